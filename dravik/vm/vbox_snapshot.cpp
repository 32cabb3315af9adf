// VBOX_VM: checkpoints as VirtualBox snapshots. At most one snapshot is kept: each new one is
// followed by the deletion of the older ones.

#include <cstdio>
#include <string>

#include "dravik/log.h"
#include "dravik/vm/vbm_command.h"
#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_vm.h"

int VBOX_VM::create_snapshot(double elapsed_time) {
  state.poll_schedule.ask_next = true;  // the state changes meanwhile: the next poll asks
  dravik_log("Creating new snapshot for VM.\n");
  pause();
  VBM_COMMAND command = vbm_command(
      "snapshot \"{target_vm_name}\" take keldo_{seconds}",
      {{"target_vm_name", target_vm_name_}, {"seconds", vbox::snapshot_seconds(elapsed_time)}});
  std::string output;
  int retval =
      vbm_popen(command, output, {.label = "create new snapshot", .timeout = VBM_SNAPSHOT_TIMEOUT});
  if (retval) return retval;
  resume();
  poll(false);
  retval = cleanup_snapshots(false);
  if (retval) return retval;
  dravik_log("Checkpoint completed.\n");
  return 0;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
  // While the VM is being removed, failures are expected and not worth a log entry.
  bool report_errors = !delete_active;
  VBM_COMMAND command =
      vbm_command("snapshot \"{target_vm_name}\" list ", {{"target_vm_name", target_vm_name_}});
  std::string output;
  int retval = vbm_popen(
      command, output,
      {.label = "enumerate snapshot(s)", .log_errors = report_errors, .retry_any = false});
  if (retval) return retval;

  for (const std::string& uuid : vbox::stale_snapshot_uuids(output, delete_active)) {
    dravik_log("Deleting stale snapshot.\n");
    VBM_COMMAND del = vbm_command("snapshot \"{target_vm_name}\" delete \"{uuid}\" ",
                                  {{"target_vm_name", target_vm_name_}, {"uuid", uuid}});
    std::string del_output;
    retval = vbm_popen(del, del_output,
                       {.label = "delete stale snapshot",
                        .log_errors = report_errors,
                        .retry_any = false,
                        .timeout = VBM_SNAPSHOT_TIMEOUT});
    if (retval) return retval;
  }
  return 0;
}

int VBOX_VM::restore_snapshot() {
  dravik_log("Restore from previously saved snapshot.\n");
  VBM_COMMAND command = vbm_command("snapshot \"{target_vm_name}\" restorecurrent ",
                                    {{"target_vm_name", target_vm_name_}});
  std::string output;
  int retval = vbm_popen(
      command, output,
      {.label = "restore current snapshot", .retry_any = false, .timeout = VBM_SNAPSHOT_TIMEOUT});
  // The tool answers a machine without snapshots on stdout with a failing exit status and no
  // code (which the runner takes as an answer, 0); a version that adds a code means the same.
  // Either way nothing was restored, and the guest can only start from its disk.
  if (output.find("does not have any snapshots") != std::string::npos) {
    dravik_log("The VM has no snapshot to restore.\n");
    state.snapshot_missing = true;
    return 0;
  }
  if (retval == 0) dravik_log("Restore completed.\n");
  return retval;
}
