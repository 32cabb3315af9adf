// VBOX_VM: finding the task's VM in VirtualBox's registry, registering it again from its
// machine configuration, removing stale VMs and media, and removing the VM at the end.

#include <cstdio>
#include <cstring>
#include <string>

#include "dravik/log.h"
#include "dravik/vm/vbm_command.h"
#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_vm.h"
#include "support/error_numbers.h"
#include "support/filesys.h"

namespace {

std::string medium_path(const std::string& slot, const std::string& file) {
  return slot + "/" + file;
}

}  // namespace

// Asks for the VM by job_vm_name, not by target_vm_name_, so the answer concerns this task's VM
// even while another one is targeted. Failures are not logged by vbm_popen, because an
// unregistered VM is an ordinary answer here.
int VBOX_VM::is_registered() {
  std::string output;
  VBM_COMMAND command = vbm_command("showvminfo \"{job_vm_name}\" --machinereadable ",
                                    {{"job_vm_name", options().job_vm_name}});
  int retval =
      vbm_popen(command, output,
                {.label = "registration detection", .log_errors = false, .retry_any = false});
  // A time-out says nothing about the registration, so it is told apart before the output is
  // judged; callers must not take it for ERR_NOT_FOUND.
  if (retval == ERR_TIMEOUT) return ERR_TIMEOUT;
  if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) return ERR_NOT_FOUND;
  // The quotes belong to the search: for a VM called job_1 the text is name="job_1", which the
  // line name="job_10" does not contain.
  if (retval == 0 && output.find("name=\"" + options().job_vm_name + "\"") != std::string::npos) {
    return 0;
  }
  dravik_log("Error in registration for VM: %d (%s)\nArguments:\n%s\nOutput:\n%s\n", retval,
             vbm_result_text(retval).c_str(), command.text.c_str(), output.c_str());
  return retval;
}

// Folder and file both bear the VM's name: for a VM called job_1 this is job_1/job_1.vbox in the
// slot, the file that register_vm hands to VirtualBox.
bool VBOX_VM::is_vm_machine_configuration_available() {
  std::string slot;
  get_slot_directory(slot);
  std::string path = slot + "/" + options().job_vm_name + "/" + options().job_vm_name + ".vbox";
  return os().file_exists(path);
}

// True only when the command succeeds, the disk is listed as used by a VM and the output holds
// none of the error texts below.
bool VBOX_VM::is_hdd_registered() {
  std::string slot, output;
  get_slot_directory(slot);
  VBM_COMMAND command = vbm_command("showhdinfo \"{path}\" ",
                                    {{"path", medium_path(slot, options().disk_image_filename)}});
  int retval = vbm_popen(command, output,
                         {.label = "hdd registration", .log_errors = false, .retry_any = false});
  if (retval) return false;
  // Current versions open and describe any disk file; only one that a VM uses is held by a
  // stale VM.
  if (output.find("In use by VMs:") == std::string::npos) return false;
  // An error text in the output outweighs the command's return value of 0.
  return !vbox::contains_any(
      output, {"VBOX_E_FILE_ERROR", "VBOX_E_OBJECT_NOT_FOUND", "does not match the value"});
}

// The path is built from target_vm_name_, which must hold the VM's name here and not the UUID that
// remove_stale_vm puts there for a while.
int VBOX_VM::register_vm() {
  std::string slot, output;
  get_slot_directory(slot);
  dravik_log("Register VM. (%s, slot#%d) \n", target_vm_name_.c_str(), options().slot);
  VBM_COMMAND command =
      vbm_command("registervm \"{path}\" ",
                  {{"path", slot + "/" + target_vm_name_ + "/" + target_vm_name_ + ".vbox"}});
  return vbm_popen(command, output, {.label = "register"});
}

// Finds the stale VM through the disk image it uses, not through its name. If a VM holds the disk,
// that VM is removed; otherwise just the media are closed. An error is returned only when the disk
// cannot be queried; failures of the later steps do not show in the result.
int VBOX_VM::deregister_stale_vm() {
  std::string slot, output;
  get_slot_directory(slot);
  VBM_COMMAND command = vbm_command("showhdinfo \"{path}\" ",
                                    {{"path", medium_path(slot, options().disk_image_filename)}});
  int retval = vbm_popen(command, output, {.label = "get HDD info"});
  if (retval) return retval;

  bool attached = false;
  // A VM that uses the disk is listed with its identifier in parentheses: from "(UUID: 12ab-34cd)"
  // this takes 12ab-34cd.
  std::string uuid = vbox::text_after(output, "(UUID: ", ')', &attached);
  if (attached) {
    remove_stale_vm(uuid);
    return 0;
  }

  // One medium to close. `file` points into the options, so a row copies no name, and `wanted`
  // drops the media that the options do not use.
  struct CLOSE {
    bool wanted;
    const char* tmpl;
    const std::string* file;
    const char* label;
    bool retry;
  };
  // The templates have no --delete: VirtualBox forgets the media, but their files stay in the
  // slot.
  const CLOSE closes[] = {
      {true, "closemedium disk \"{path}\" ", &options().disk_image_filename, "remove virtual disk",
       false},
      {options().enable_floppyio, "closemedium floppy \"{path}\" ",
       &options().floppy_image_filename, "remove virtual floppy disk", false},
      {options().enable_isocontextualization, "closemedium dvd \"{path}\" ",
       &options().iso_image_filename, "remove virtual ISO 9660 disk", true},
      {options().enable_isocontextualization && options().enable_cache_disk,
       "closemedium disk \"{path}\" ", &options().cache_image_filename, "remove virtual cache disk",
       true},
  };
  for (const CLOSE& c : closes) {
    if (!c.wanted) continue;
    VBM_COMMAND close = vbm_command(c.tmpl, {{"path", medium_path(slot, *c.file)}});
    // The result is dropped on purpose: a medium that VirtualBox does not know makes its command
    // fail, and the remaining ones must still be tried.
    vbm_popen(close, output, {.label = c.label, .log_errors = false, .retry_any = c.retry});
  }
  return 0;
}

// poll, poweroff and deregister_vm address the VM by target_vm_name_, so the UUID stands there
// during the removal. The task's own name must be put back at the end, or later commands would go
// to the removed VM.
void VBOX_VM::remove_stale_vm(const std::string& uuid) {
  target_vm_name_ = uuid;
  // A running machine cannot be changed: every removal step would fail with the session
  // lock. Power it off first.
  poll(false);
  // poll(false) never skips the query, so an answer from VirtualBox makes this flag that of the
  // stale VM.
  if (state.vm_powered_on) poweroff();
  // The media files are kept; only their registration goes.
  deregister_vm(false);
  target_vm_name_ = options().job_vm_name;
}

// Runs every step even after one has failed and always returns 0, so the log is the only place
// that tells of a failed step. The order matters: snapshots, controllers, the VM itself, then its
// media.
int VBOX_VM::deregister_vm(bool delete_media) {
  std::string slot, output;
  get_slot_directory(slot);

  // A step that failed is said, so the log never reads as if the VM were gone when it is not.
  auto run = [&](const char* tmpl, std::initializer_list<VBM_VALUE> values, const char* label) {
    VBM_COMMAND command = vbm_command(tmpl, values);
    int retval =
        vbm_popen(command, output, {.label = label, .log_errors = false, .retry_any = false});
    if (retval)
      dravik_log("Clean-up step failed: %s (%d: %s).\n", label, retval,
                 vbm_result_text(retval).c_str());
  };

  // Without a tool that starts, each step below would fail the same way, so the reason is said
  // once and the rest is skipped.
  if (tool_unavailable()) {
    dravik_log(
        "ERROR: Cannot deregister the VM: VBoxManage cannot be started (%s); the VM "
        "stays registered.\n",
        strerror(state.host_conditions.spawn_error));
    return 0;
  }
  dravik_log("Deregistering VM.\n");
  // Comes before the media are closed: a snapshot's differencing image is a child of the disk, and
  // VirtualBox does not close a medium that still has children.
  cleanup_snapshots(true);

  if (is_virtualbox_version_newer(4, 2, 0)) {
    dravik_log("Removing network bandwidth throttle group from VM.\n");
    // VirtualBox refuses to remove a group that an adapter still uses.
    run("modifyvm \"{target_vm_name}\" --nicbandwidthgroup1 none ",
        {{"target_vm_name", target_vm_name_}}, "network throttle group (detach)");
    run("bandwidthctl \"{target_vm_name}\" remove \"{group}\" ",
        {{"target_vm_name", target_vm_name_}, {"group", target_vm_name_ + "_net"}},
        "network throttle group (remove)");
  }

  dravik_log("Removing storage controller(s) from VM.\n");
  // Removing the controller detaches its media. It must precede the unregistering, whose --delete
  // would also delete the files of hard disks still attached, whatever delete_media says.
  run("storagectl \"{target_vm_name}\" --name \"Hard Disk Controller\" --remove ",
      {{"target_vm_name", target_vm_name_}}, "deregister storage controller (fixed disk)");
  if (options().enable_floppyio) {
    run("storagectl \"{target_vm_name}\" --name \"Floppy Controller\" --remove ",
        {{"target_vm_name", target_vm_name_}}, "deregister storage controller (floppy disk)");
  }

  dravik_log("Removing VM from VirtualBox.\n");
  run("unregistervm \"{target_vm_name}\" --delete ", {{"target_vm_name", target_vm_name_}},
      "delete VM");

  // Each medium is closed; with delete_media VirtualBox deletes its file too.
  auto close_medium = [&](const char* message, const char* kind, const std::string& file,
                          const char* label) {
    dravik_log("%s", message);
    std::string tmpl = std::string("closemedium ") + kind + " \"{path}\" ";
    if (delete_media) tmpl += "--delete ";
    run(tmpl.c_str(), {{"path", medium_path(slot, file)}}, label);
  };
  // The options decide which media are closed: the ISO and, only together with it, the cache disk;
  // without the ISO, the disk image. The floppy is handled separately because it can accompany
  // either.
  if (options().enable_isocontextualization) {
    close_medium("Removing virtual ISO 9660 disk from VirtualBox.\n", "dvd",
                 options().iso_image_filename, "remove virtual ISO 9660 disk");
    if (options().enable_cache_disk) {
      close_medium("Removing virtual cache disk from VirtualBox.\n", "disk",
                   options().cache_image_filename, "remove virtual cache disk");
    }
  } else {
    close_medium("Removing virtual disk drive from VirtualBox.\n", "disk",
                 options().disk_image_filename, "remove virtual disk");
  }
  if (options().enable_floppyio) {
    close_medium("Removing virtual floppy disk from VirtualBox.\n", "floppy",
                 options().floppy_image_filename, "remove virtual floppy disk");
  }
  return 0;
}
