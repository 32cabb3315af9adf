// create_vm: a new VM for the task, its machine settings, storage, media and network extras.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "dravik/log.h"
#include "dravik/vm/floppyio.h"
#include "dravik/vm/vbox_vm.h"
#include "runtime/app_ipc.h"
#include "runtime/keldo_api.h"
#include "support/error_numbers.h"
#include "support/network.h"

namespace {

bool contains(const char* text, const char* needle) { return strstr(text, needle) != nullptr; }

bool is_one_of(const std::string& value, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (value == name) return true;
  }
  return false;
}

}  // namespace

int VBOX_VM::create_vm() {
  APP_INIT_DATA aid;
  keldo_get_init_data_p(&aid);
  std::string slot;
  get_slot_directory(slot);

  // Runs one creation command: errors logged and retried as asked, time-out 45 s, traced.
  auto run = [this](VBM_COMMAND command, const char* label, bool report_errors, bool retry_any) {
    std::string output;
    return vbm_popen(command, output,
                     {.label = label, .log_errors = report_errors, .retry_any = retry_any});
  };
  int retval;

  target_vm_name = job_vm_name;
  dravik_log("Create VM. (%s, slot#%d) \n", target_vm_name.c_str(), aid.slot);

  // Distribution packages of VirtualBox come without the Guest Additions ISO; a job that
  // attaches it cannot run on such a host. Nothing is created then.
  if (enable_isocontextualization && guest_additions_iso.empty()) {
    dravik_log(
        "ERROR: This job attaches the Guest Additions ISO image (VBoxGuestAdditions.iso), "
        "but VirtualBox reports none.\n");
    return ERR_FILE_MISSING;
  }

  if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
    dravik_log("Updating drive controller type and model for desired configuration.\n");
    vm_disk_controller_type = "sata";
    vm_disk_controller_model = "IntelAHCI";
  }

  const VBM_VALUE vm_name{"target_vm_name", target_vm_name};

  // Machine settings.
  retval = run(vbm_command("createvm --name \"{target_vm_name}\" --basefolder \"{slot}\" "
                           "--ostype \"{os_name}\" --register",
                           {vm_name, {"slot", slot}, {"os_name", os_name}}),
               "create", true, true);
  if (retval) return retval;

  run(vbm_command("modifyvm \"{target_vm_name}\" --description \"{job_vm_description}\" ",
                  {vm_name, {"job_vm_description", job_vm_description}}),
      "modifydescription", false, false);

  dravik_log("Setting CPU Count for VM. (%s)\n", vm_cpus.c_str());
  retval = run(vbm_command("modifyvm \"{target_vm_name}\" --cpus {vm_cpus} ",
                           {vm_name, {"vm_cpus", vm_cpus}}),
               "modifycpu", true, true);
  if (retval) return retval;

  dravik_log("Setting Memory Size for VM. (%sMB)\n", memory_size_mb.c_str());
  retval = run(vbm_command("modifyvm \"{target_vm_name}\" --memory {memory_size_mb} ",
                           {vm_name, {"memory_size_mb", memory_size_mb}}),
               "modifymem", true, true);
  if (retval) return retval;

  dravik_log("Setting Chipset Options for VM.\n");
  retval = run(vbm_command("modifyvm \"{target_vm_name}\" --acpi on --ioapic on ", {vm_name}),
               "modifychipset", true, true);
  if (retval) return retval;

  dravik_log("Setting Boot Options for VM.\n");
  retval = run(vbm_command("modifyvm \"{target_vm_name}\" --boot1 disk --boot2 dvd --boot3 none "
                           "--boot4 none ",
                           {vm_name}),
               "modifyboot", true, true);
  if (retval) return retval;

  // Network adapter 1, cable disconnected; the network step below connects it.
  if (network_bridged_mode) {
    dravik_log("Setting Network Configuration for Bridged Mode.\n");
    retval = run(vbm_command("modifyvm \"{target_vm_name}\" --nic1 bridged --cableconnected1 off ",
                             {vm_name}),
                 "set bridged mode", true, true);
    if (retval) return retval;

    std::string iface;
    get_default_network_interface(iface);
    dravik_log("Setting Bridged Interface. (%s)\n", iface.c_str());
    retval = run(vbm_command("modifyvm \"{target_vm_name}\" --bridgeadapter1 \"{iface}\" ",
                             {vm_name, {"iface", iface}}),
                 "set bridged interface", true, true);
    if (retval) return retval;
  } else {
    dravik_log("Setting Network Configuration for NAT.\n");
    retval = run(vbm_command("modifyvm \"{target_vm_name}\" --nic1 nat --natdnsproxy1 on "
                             "--cableconnected1 off ",
                             {vm_name}),
                 "modifynetwork", true, true);
    if (retval) return retval;
  }

  // Devices the task does not need; a failure leaves the VM usable.
  static const struct {
    const char* log_line;
    const char* command;
    const char* label;
  } kDevicesOff[] = {
      {"Disabling USB Support for VM.\n", "modifyvm \"{target_vm_name}\" --usb off ", "modifyusb"},
      {"Disabling COM Port Support for VM.\n",
       "modifyvm \"{target_vm_name}\" --uart1 off --uart2 off ", "modifycom"},
      {"Disabling LPT Port Support for VM.\n",
       "modifyvm \"{target_vm_name}\" --lpt1 off --lpt2 off ", "modifylpt"},
      {"Disabling Audio Support for VM.\n", "modifyvm \"{target_vm_name}\" --audio none ",
       "modifyaudio"},
      {"Disabling Clipboard Support for VM.\n",
       "modifyvm \"{target_vm_name}\" --clipboard disabled ", "modifyclipboard"},
      {"Disabling Drag and Drop Support for VM.\n",
       "modifyvm \"{target_vm_name}\" --draganddrop disabled ", "modifydragdrop"},
  };
  for (const auto& device : kDevicesOff) {
    dravik_log("%s", device.log_line);
    run(vbm_command(device.command, {vm_name}), device.label, false, false);
  }

  // Hardware acceleration.
  bool disable_acceleration = false;
  const char* features = aid.host_info.p_features;
  if (!contains(features, "vmx") && !contains(features, "svm")) {
    dravik_log(
        "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
        "acceleration support.\n");
    disable_acceleration = true;
  }
  if (contains(features, "hypervisor")) {
    dravik_log(
        "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n");
    disable_acceleration = true;
  }
  if (client_reports_acceleration_failures) {
    if (aid.vm_extensions_disabled) {
      dravik_log(
          "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
          "acceleration support.\n");
      disable_acceleration = true;
    }
  } else if (vm_cpus == "1") {
    dravik_log(
        "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
        "support.\n");
    dravik_log("NOTE: Upgrading to KELDO 7.2.16 or better may re-enable hardware acceleration.\n");
    disable_acceleration = true;
  }
  bool guest_64bit = os_name.find("_64") != std::string::npos;
  if (!guest_64bit && disable_acceleration) {
    dravik_log("Disabling hardware acceleration support for virtualization.\n");
    retval = run(vbm_command("modifyvm \"{target_vm_name}\" --hwvirtex off ", {vm_name}),
                 "VT-x/AMD-V support", true, true);
    if (retval) return retval;
  }
  if (guest_64bit && disable_acceleration) {
    dravik_log(
        "ERROR: Invalid configuration.  VM type requires acceleration but the current "
        "configuration cannot support it.\n");
    return ERR_INVALID_PARAM;
  }

  // Disk controller.
  dravik_log("Adding storage controller to VM.\n");
  std::string controller =
      "storagectl \"{target_vm_name}\" --name \"Hard Disk Controller\" "
      "--add \"{vm_disk_controller_type}\" --controller \"{vm_disk_controller_model}\" ";
  if (is_one_of(vm_disk_controller_type, {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"})) {
    controller += "--hostiocache off ";
  }
  if (is_one_of(vm_disk_controller_type, {"sata", "SATA"})) {
    controller += is_virtualbox_version_newer(4, 3, 0) ? "--portcount 3" : "--sataportcount 3";
  }
  retval = run(vbm_command(controller,
                           {vm_name,
                            {"vm_disk_controller_type", vm_disk_controller_type},
                            {"vm_disk_controller_model", vm_disk_controller_model}}),
               "add storage controller (fixed disk)", true, true);
  if (retval) return retval;

  if (enable_floppyio) {
    retval = run(vbm_command("storagectl \"{target_vm_name}\" --name \"Floppy Controller\" "
                             "--add floppy ",
                             {vm_name}),
                 "add storage controller (floppy)", true, true);
    if (retval) return retval;
  }

  // Media.
  const VBM_VALUE slot_value{"slot", slot};
  if (enable_isocontextualization) {
    dravik_log("Adding virtual ISO 9660 disk drive to VM. (%s)\n", iso_image_filename.c_str());
    retval = run(vbm_command("storageattach \"{target_vm_name}\" --storagectl \"Hard Disk "
                             "Controller\" --port 0 --device 0 --type dvddrive --medium "
                             "\"{slot}/{iso_image_filename}\" ",
                             {vm_name, slot_value, {"iso_image_filename", iso_image_filename}}),
                 "storage attach (ISO 9660 image)", true, true);
    if (retval) return retval;

    dravik_log("Adding VirtualBox Guest Additions to VM.\n");
    retval = run(vbm_command("storageattach \"{target_vm_name}\" --storagectl \"Hard Disk "
                             "Controller\" --port 2 --device 0 --type dvddrive --medium "
                             "\"{guest_additions_iso}\" ",
                             {vm_name, {"guest_additions_iso", guest_additions_iso}}),
                 "storage attach (guest additions image)", true, true);
    if (retval) return retval;

    if (enable_cache_disk) {
      dravik_log("Adding virtual cache disk drive to VM. (%s)\n", cache_image_filename.c_str());
      retval = run(vbm_command("storageattach \"{target_vm_name}\" --storagectl \"Hard Disk "
                               "Controller\" --port 1 --device 0 --type hdd --setuuid \"\" "
                               "--medium \"{slot}/{cache_image_filename}\" ",
                               {vm_name, slot_value,
                                {"cache_image_filename", cache_image_filename}}),
                   "storage attach (cached disk)", true, true);
      if (retval) return retval;
    }
  } else {
    dravik_log("Adding virtual disk drive to VM. (%s)\n", disk_image_filename.c_str());
    retval = run(vbm_command("storageattach \"{target_vm_name}\" --storagectl \"Hard Disk "
                             "Controller\" --port 0 --device 0 --type hdd --setuuid \"\" "
                             "--medium \"{slot}/{disk_image_filename}\" ",
                             {vm_name, slot_value, {"disk_image_filename", disk_image_filename}}),
                 "storage attach (fixed disk)", true, true);
    if (retval) return retval;
  }

  // Bandwidth group that the network throttle adjusts later.
  if (is_virtualbox_version_newer(4, 2, 0)) {
    dravik_log("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n");
    retval = run(vbm_command("bandwidthctl \"{target_vm_name}\" add \"{target_vm_name}_net\" "
                             "--type network --limit 1024G ",
                             {vm_name}),
                 "network throttle group (add)", true, true);
    if (retval) return retval;
    // The group throttles only the adapters attached to it.
    retval = run(vbm_command("modifyvm \"{target_vm_name}\" --nicbandwidthgroup1 "
                             "\"{target_vm_name}_net\" ",
                             {vm_name}),
                 "network throttle group (attach)", true, true);
    if (retval) return retval;
  }

  // Floppy data channel.
  if (enable_floppyio) {
    floppy_channel = std::make_unique<FloppyIO>(floppy_image_filename.c_str(), 0);
    if (!floppy_channel->ready()) {
      dravik_log("Creating virtual floppy image failed.\n");
      dravik_log("Error Code '%d' Error Message '%s'\n", floppy_channel->error_code,
                 floppy_channel->error_text.c_str());
      return ERR_FWRITE;
    }
    dravik_log("Adding virtual floppy disk drive to VM.\n");
    retval = run(vbm_command("storageattach \"{target_vm_name}\" --storagectl \"Floppy "
                             "Controller\" --port 0 --device 0 --medium "
                             "\"{slot}/{floppy_image_filename}\" ",
                             {vm_name, slot_value, {"floppy_image_filename", floppy_image_filename}}),
                 "storage attach (floppy disk)", true, true);
    if (retval) return retval;
  }

  // Network: connect the cable, then the port forwards.
  if (enable_network) {
    set_network_access(true);

    if (pf_guest_port) {
      PORT_FORWARD pf;
      pf.host_port = pf_host_port;
      pf.guest_port = pf_guest_port;
      pf.is_remote = false;
      if (!pf_host_port) {
        int port = 0;
        retval = keldo_get_port(false, port);
        if (retval) return retval;
        pf.host_port = port;
        pf_host_port = port;
      }
      forwarded_ports.push_back(pf);
    }

    for (const PORT_FORWARD& pf : forwarded_ports) {
      dravik_log("forwarding host port %d to guest port %d\n", pf.host_port, pf.guest_port);
      char rule[256];
      snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1",
               pf.host_port, pf.guest_port);
      retval = run(vbm_command("modifyvm \"{target_vm_name}\" --natpf1 \"{rule}\" ",
                               {vm_name, {"rule", rule}}),
                   "add updated port forwarding rule", true, true);
      if (retval) return retval;
    }
  }

  // Remote desktop, listening on the loopback address only: it has no authentication.
  if (enable_remotedesktop) {
    dravik_log("Enabling remote desktop for VM.\n");
    if (!is_extpack_installed()) {
      dravik_log("Required extension pack not installed, remote desktop not enabled.\n");
    } else {
      int port = 0;
      retval = keldo_get_port(false, port);
      if (retval) return retval;
      remote_desktop_port = port;
      retval = run(vbm_command("modifyvm \"{target_vm_name}\" --vrde on --vrdeextpack default "
                               "--vrdeauthlibrary default --vrdeauthtype null "
                               "--vrdeport {remote_desktop_port} --vrdeaddress 127.0.0.1 ",
                               {vm_name, {"remote_desktop_port", std::to_string(port)}}),
                   "remote desktop", true, true);
      if (retval) return retval;
    }
  }

  if (enable_shared_directory) {
    dravik_log("Enabling shared directory for VM.\n");
    retval = run(vbm_command("sharedfolder add \"{target_vm_name}\" --name \"shared\" "
                             "--hostpath \"{slot}/shared\"",
                             {vm_name, slot_value}),
                 "enable shared dir", true, true);
    if (retval) return retval;
  }

  return 0;
}
