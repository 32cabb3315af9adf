// create_vm: a new VM for the task, its machine settings, storage, media and network extras.
//
// Creation is a fixed sequence of steps, each a function below over one CREATION context. A
// step returns 0 or the result that ends creation; nothing done before is undone.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "dravik/log.h"
#include "dravik/vm/floppyio.h"
#include "dravik/vm/vbox_vm.h"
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

// What every step needs: the VM, the values that nearly every command names (the VM's name
// and the slot directory), and the disk controller to add.
struct CREATION {
  VBOX_VM& vm;
  VBM_VALUE vm_name;
  VBM_VALUE slot_value;
  std::string controller_type;  // the job's, unless ISO contextualization needs another
  std::string controller_model;

  // Runs a command whose failure ends creation: errors logged, retried, 45 s, traced.
  int run(VBM_COMMAND command, const char* label) {
    std::string output;
    return vm.vbm_popen(command, output, {.label = label});
  }
  // Runs a command whose failure leaves the VM usable: neither logged nor retried.
  void try_run(VBM_COMMAND command, const char* label) {
    std::string output;
    vm.vbm_popen(command, output, {.label = label, .log_errors = false, .retry_any = false});
  }
};

int add_machine(CREATION& c) {
  VBOX_VM& vm = c.vm;
  int retval = c.run(vbm_command("createvm --name \"{target_vm_name}\" --basefolder \"{slot}\" "
                                 "--ostype \"{os_name}\" --register",
                                 {c.vm_name, c.slot_value, {"os_name", vm.options().os_name}}),
                     "create");
  if (retval) return retval;

  c.try_run(vbm_command("modifyvm \"{target_vm_name}\" --description \"{job_vm_description}\" ",
                        {c.vm_name, {"job_vm_description", vm.options().job_vm_description}}),
            "modifydescription");

  dravik_log("Setting CPU Count for VM. (%s)\n", vm.options().vm_cpus.c_str());
  retval = c.run(vbm_command("modifyvm \"{target_vm_name}\" --cpus {vm_cpus} ",
                             {c.vm_name, {"vm_cpus", vm.options().vm_cpus}}),
                 "modifycpu");
  if (retval) return retval;

  dravik_log("Setting Memory Size for VM. (%sMB)\n", vm.options().memory_size_mb.c_str());
  retval = c.run(vbm_command("modifyvm \"{target_vm_name}\" --memory {memory_size_mb} ",
                             {c.vm_name, {"memory_size_mb", vm.options().memory_size_mb}}),
                 "modifymem");
  if (retval) return retval;

  dravik_log("Setting Chipset Options for VM.\n");
  retval = c.run(vbm_command("modifyvm \"{target_vm_name}\" --acpi on --ioapic on ", {c.vm_name}),
                 "modifychipset");
  if (retval) return retval;

  dravik_log("Setting Boot Options for VM.\n");
  return c.run(vbm_command("modifyvm \"{target_vm_name}\" --boot1 disk --boot2 dvd --boot3 none "
                           "--boot4 none ",
                           {c.vm_name}),
               "modifyboot");
}

// Network adapter 1, cable disconnected; `connect_network` connects it.
int add_network_adapter(CREATION& c) {
  if (!c.vm.options().network_bridged_mode) {
    dravik_log("Setting Network Configuration for NAT.\n");
    return c.run(vbm_command("modifyvm \"{target_vm_name}\" --nic1 nat --natdnsproxy1 on "
                             "--cableconnected1 off ",
                             {c.vm_name}),
                 "modifynetwork");
  }
  dravik_log("Setting Network Configuration for Bridged Mode.\n");
  int retval = c.run(vbm_command("modifyvm \"{target_vm_name}\" --nic1 bridged "
                                 "--cableconnected1 off ",
                                 {c.vm_name}),
                     "set bridged mode");
  if (retval) return retval;

  // Without an interface the command names an empty one and VirtualBox decides.
  std::string iface;
  c.vm.get_default_network_interface(iface);
  dravik_log("Setting Bridged Interface. (%s)\n", iface.c_str());
  return c.run(vbm_command("modifyvm \"{target_vm_name}\" --bridgeadapter1 \"{iface}\" ",
                           {c.vm_name, {"iface", iface}}),
               "set bridged interface");
}

// Devices the task does not need; a failure leaves the VM usable.
int switch_off_devices(CREATION& c) {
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
      {"Disabling Audio Support for VM.\n", nullptr, "modifyaudio"},
      {"Disabling Clipboard Support for VM.\n",
       "modifyvm \"{target_vm_name}\" --clipboard disabled ", "modifyclipboard"},
      {"Disabling Drag and Drop Support for VM.\n",
       "modifyvm \"{target_vm_name}\" --draganddrop disabled ", "modifydragdrop"},
  };
  // 7.0 deprecated `--audio` (a warning on every use); its "none" is now `--audio-enabled off`
  // (`--audio-driver none` would keep the device, with the null driver). Older versions know
  // only `--audio`.
  const char* audio_off = c.vm.is_virtualbox_version_newer(6, 99, 99)
                              ? "modifyvm \"{target_vm_name}\" --audio-enabled off "
                              : "modifyvm \"{target_vm_name}\" --audio none ";
  for (const auto& device : kDevicesOff) {
    dravik_log("%s", device.log_line);
    const char* command = device.command != nullptr ? device.command : audio_off;
    c.try_run(vbm_command(command, {c.vm_name}), device.label);
  }
  return 0;
}

// True when hardware acceleration must be off; each reason is logged.
bool acceleration_must_be_off(const CREATION& c) {
  if (c.vm.options().standalone) {
    dravik_log(
        "Standalone run: without the client's init data the processor's features are not "
        "known. Disabling VirtualBox hardware acceleration support.\n");
    return true;
  }
  bool off = false;
  const char* features = c.vm.options().processor_features.c_str();
  if (!contains(features, "vmx") && !contains(features, "svm")) {
    dravik_log(
        "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
        "acceleration support.\n");
    off = true;
  }
  if (contains(features, "hypervisor")) {
    dravik_log("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n");
    off = true;
  }
  if (c.vm.options().client_reports_acceleration_failures) {
    if (c.vm.options().vm_extensions_disabled) {
      dravik_log(
          "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
          "acceleration support.\n");
      off = true;
    }
  } else if (c.vm.options().vm_cpus == "1") {
    dravik_log(
        "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
        "support.\n");
    dravik_log("NOTE: Upgrading to KELDO 7.2.16 or better may re-enable hardware acceleration.\n");
    off = true;
  }
  return off;
}

// Switches acceleration off when it must be; a 64-bit guest cannot run without it (-178).
// Otherwise the VM keeps VirtualBox's default.
int set_hardware_acceleration(CREATION& c) {
  if (!acceleration_must_be_off(c)) return 0;
  if (c.vm.options().os_name.find("_64") != std::string::npos) {
    if (c.vm.options().standalone) {
      dravik_log(
          "ERROR: Standalone run: the 64-bit guest type %s needs hardware acceleration, which "
          "a run without the client's init data leaves off.\n",
          c.vm.options().os_name.c_str());
    } else {
      dravik_log(
          "ERROR: Invalid configuration.  VM type requires acceleration but the current "
          "configuration cannot support it.\n");
    }
    return ERR_INVALID_PARAM;
  }
  dravik_log("Disabling hardware acceleration support for virtualization.\n");
  return c.run(vbm_command("modifyvm \"{target_vm_name}\" --hwvirtex off ", {c.vm_name}),
               "VT-x/AMD-V support");
}

// The disk controller, and the floppy controller when the job uses the floppy channel.
int add_storage_controllers(CREATION& c) {
  VBOX_VM& vm = c.vm;
  dravik_log("Adding storage controller to VM.\n");
  std::string controller =
      "storagectl \"{target_vm_name}\" --name \"Hard Disk Controller\" "
      "--add \"{vm_disk_controller_type}\" --controller \"{vm_disk_controller_model}\" ";
  if (is_one_of(c.controller_type, {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"})) {
    controller += "--hostiocache off ";
  }
  if (is_one_of(c.controller_type, {"sata", "SATA"})) {
    controller += vm.is_virtualbox_version_newer(4, 3, 0) ? "--portcount 3" : "--sataportcount 3";
  }
  int retval = c.run(vbm_command(controller, {c.vm_name,
                                              {"vm_disk_controller_type", c.controller_type},
                                              {"vm_disk_controller_model", c.controller_model}}),
                     "add storage controller (fixed disk)");
  if (retval || !vm.options().enable_floppyio) return retval;

  return c.run(vbm_command("storagectl \"{target_vm_name}\" --name \"Floppy Controller\" "
                           "--add floppy ",
                           {c.vm_name}),
               "add storage controller (floppy)");
}

// Attaches the slot's hard disk image `file` at `port` of the disk controller. The empty
// --setuuid gives the medium a new UUID, so the same image can be attached again later.
int attach_hard_disk(CREATION& c, const char* port, const std::string& file, const char* label) {
  return c.run(vbm_command("storageattach \"{target_vm_name}\" --storagectl \"Hard Disk "
                           "Controller\" --port {port} --device 0 --type hdd --setuuid \"\" "
                           "--medium \"{slot}/{file}\" ",
                           {c.vm_name, c.slot_value, {"port", port}, {"file", file}}),
               label);
}

// ISO contextualization: the ISO image at port 0, the Guest Additions at port 2, the cache
// disk at port 1.
int attach_iso_media(CREATION& c) {
  VBOX_VM& vm = c.vm;
  dravik_log("Adding virtual ISO 9660 disk drive to VM. (%s)\n",
             vm.options().iso_image_filename.c_str());
  int retval =
      c.run(vbm_command(
                "storageattach \"{target_vm_name}\" --storagectl \"Hard Disk "
                "Controller\" --port 0 --device 0 --type dvddrive --medium "
                "\"{slot}/{iso_image_filename}\" ",
                {c.vm_name, c.slot_value, {"iso_image_filename", vm.options().iso_image_filename}}),
            "storage attach (ISO 9660 image)");
  if (retval) return retval;

  dravik_log("Adding VirtualBox Guest Additions to VM.\n");
  retval = c.run(vbm_command("storageattach \"{target_vm_name}\" --storagectl \"Hard Disk "
                             "Controller\" --port 2 --device 0 --type dvddrive --medium "
                             "\"{guest_additions_iso}\" ",
                             {c.vm_name, {"guest_additions_iso", vm.state.guest_additions_iso}}),
                 "storage attach (guest additions image)");
  if (retval || !vm.options().enable_cache_disk) return retval;

  dravik_log("Adding virtual cache disk drive to VM. (%s)\n",
             vm.options().cache_image_filename.c_str());
  return attach_hard_disk(c, "1", vm.options().cache_image_filename,
                          "storage attach (cached disk)");
}

// The task's media: the ISO set, or the disk image at port 0.
int attach_media(CREATION& c) {
  VBOX_VM& vm = c.vm;
  if (vm.options().enable_isocontextualization) return attach_iso_media(c);
  dravik_log("Adding virtual disk drive to VM. (%s)\n", vm.options().disk_image_filename.c_str());
  return attach_hard_disk(c, "0", vm.options().disk_image_filename, "storage attach (fixed disk)");
}

// The bandwidth group that the network throttle adjusts later.
int add_bandwidth_group(CREATION& c) {
  if (!c.vm.is_virtualbox_version_newer(4, 2, 0)) return 0;
  dravik_log("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n");
  int retval = c.run(vbm_command("bandwidthctl \"{target_vm_name}\" add \"{target_vm_name}_net\" "
                                 "--type network --limit 1024G ",
                                 {c.vm_name}),
                     "network throttle group (add)");
  if (retval) return retval;
  // The group throttles only the adapters attached to it.
  return c.run(vbm_command("modifyvm \"{target_vm_name}\" --nicbandwidthgroup1 "
                           "\"{target_vm_name}_net\" ",
                           {c.vm_name}),
               "network throttle group (attach)");
}

// Creates the floppy data channel's image and attaches it; -105 when the image cannot be
// created (the channel is kept in the VM either way).
int attach_floppy(CREATION& c) {
  VBOX_VM& vm = c.vm;
  if (!vm.options().enable_floppyio) return 0;
  if (vm.open_floppy_channel(true)) {
    dravik_log("Creating virtual floppy image failed.\n");
    if (vm.state.floppy_channel) {
      dravik_log("Error Code '%d' Error Message '%s'\n", vm.state.floppy_channel->error_code,
                 vm.state.floppy_channel->error_text.c_str());
    }
    return ERR_FWRITE;
  }
  dravik_log("Adding virtual floppy disk drive to VM.\n");
  return c.run(
      vbm_command(
          "storageattach \"{target_vm_name}\" --storagectl \"Floppy "
          "Controller\" --port 0 --device 0 --medium "
          "\"{slot}/{floppy_image_filename}\" ",
          {c.vm_name, c.slot_value, {"floppy_image_filename", vm.options().floppy_image_filename}}),
      "storage attach (floppy disk)");
}

// Appends the job file's short form of a forward (`pf_guest_port`), choosing its host port
// when none is set yet (kept in `pf_host_port`). 0 or the error of `HOST::free_port`.
int add_short_form_forward(VBOX_VM& vm) {
  if (!vm.options().pf_guest_port) return 0;
  PORT_FORWARD pf;
  pf.host_port = vm.state.pf_host_port;
  pf.guest_port = vm.options().pf_guest_port;
  pf.is_remote = false;
  if (!vm.state.pf_host_port) {
    int port = 0;
    int retval = vm.os().free_port(false, port);
    if (retval) return retval;
    pf.host_port = port;
    vm.state.pf_host_port = port;
  }
  vm.state.forwarded_ports.push_back(pf);
  return 0;
}

// A free port that no rule of `vm` uses yet: the system may hand out a port it just gave, as
// the probe's socket is closed at once. 0 or the error of `HOST::free_port`.
int choose_unused_port(VBOX_VM& vm, bool any_address, int& port) {
  for (int attempt = 0;; ++attempt) {
    int retval = vm.os().free_port(any_address, port);
    if (retval) return retval;
    bool used = false;
    for (const PORT_FORWARD& pf : vm.state.forwarded_ports) used = used || pf.host_port == port;
    if (!used || attempt == 10) return 0;
  }
}

// Connects the cable, then installs every port forward in order. A rule of the job file with
// host port 0 gets a free port of the addresses it listens on (0 or the error of
// `HOST::free_port`).
int connect_network(CREATION& c) {
  VBOX_VM& vm = c.vm;
  if (!vm.options().enable_network) return 0;
  vm.set_network_access(true);
  int retval = add_short_form_forward(vm);
  if (retval) return retval;

  for (PORT_FORWARD& pf : vm.state.forwarded_ports) {
    if (!pf.host_port) {
      int port = 0;
      retval = choose_unused_port(vm, pf.is_remote, port);
      if (retval) return retval;
      pf.host_port = port;
      dravik_log("chose free host port %d for guest port %d\n", port, pf.guest_port);
    }
    dravik_log("forwarding host port %d to guest port %d\n", pf.host_port, pf.guest_port);
    char rule[256];
    snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1", pf.host_port,
             pf.guest_port);
    retval = c.run(vbm_command("modifyvm \"{target_vm_name}\" --natpf1 \"{rule}\" ",
                               {c.vm_name, {"rule", rule}}),
                   "add updated port forwarding rule");
    if (retval) return retval;
  }
  return 0;
}

// The remote desktop server, listening on the loopback address only: it has no
// authentication. Without the extension pack the VM goes without it.
int enable_remote_desktop(CREATION& c) {
  VBOX_VM& vm = c.vm;
  if (!vm.options().enable_remotedesktop) return 0;
  dravik_log("Enabling remote desktop for VM.\n");
  if (!vm.is_extpack_installed()) {
    dravik_log("Required extension pack not installed, remote desktop not enabled.\n");
    return 0;
  }
  int port = 0;
  int retval = vm.os().free_port(false, port);
  if (retval) return retval;
  vm.state.remote_desktop_port = port;
  return c.run(vbm_command("modifyvm \"{target_vm_name}\" --vrde on --vrdeextpack default "
                           "--vrdeauthlibrary default --vrdeauthtype null "
                           "--vrdeport {remote_desktop_port} --vrdeaddress 127.0.0.1 ",
                           {c.vm_name, {"remote_desktop_port", std::to_string(port)}}),
               "remote desktop");
}

int share_directory(CREATION& c) {
  if (!c.vm.options().enable_shared_directory) return 0;
  dravik_log("Enabling shared directory for VM.\n");
  return c.run(vbm_command("sharedfolder add \"{target_vm_name}\" --name \"shared\" "
                           "--hostpath \"{slot}/shared\"",
                           {c.vm_name, c.slot_value}),
               "enable shared dir");
}

// The steps of creation, in order.
constexpr int (*kCreationSteps[])(CREATION&) = {
    add_machine,
    add_network_adapter,
    switch_off_devices,
    set_hardware_acceleration,
    add_storage_controllers,
    attach_media,
    add_bandwidth_group,
    attach_floppy,
    connect_network,
    enable_remote_desktop,
    share_directory,
};

}  // namespace

int VBOX_VM::create_vm() {
  std::string slot;
  get_slot_directory(slot);

  dravik_log("Create VM. (%s, slot#%d) \n", target_vm_name_.c_str(), options().slot);

  // Distribution packages of VirtualBox come without the Guest Additions ISO; a job that
  // attaches it cannot run on such a host. Nothing is created then.
  if (options().enable_isocontextualization && state.guest_additions_iso.empty()) {
    dravik_log(
        "ERROR: This job attaches the Guest Additions ISO image (VBoxGuestAdditions.iso), "
        "but VirtualBox reports none.\n");
    return ERR_FILE_MISSING;
  }

  CREATION c{*this,
             {"target_vm_name", target_vm_name_},
             {"slot", slot},
             options().vm_disk_controller_type,
             options().vm_disk_controller_model};
  if (options().enable_isocontextualization && c.controller_model == "PIIX4") {
    dravik_log("Updating drive controller type and model for desired configuration.\n");
    c.controller_type = "sata";
    c.controller_model = "IntelAHCI";
  }

  for (auto step : kCreationSteps) {
    if (int retval = step(c)) return retval;
  }
  return 0;
}
