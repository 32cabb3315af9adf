// VBOX_VM: the task's VM as a whole. `run` finds, registers or creates it and starts it;
// `cleanup` removes it. These are the operations that use all the others (registration,
// creation, snapshots, run control); none of those calls back into this file.

#include <functional>
#include <utility>

#include "dravik/log.h"
#include "dravik/vm/vbox_vm.h"
#include "support/error_numbers.h"

RUN_RESULT VBOX_VM::run(bool from_snapshot) {
  state.snapshot_missing = false;
  bool created = false;
  int retval = is_registered();
  if (retval == ERR_TIMEOUT) return RUN_RESULT::needs_clean_environment();
  if (retval == ERR_NOT_FOUND) {
    if (is_vm_machine_configuration_available()) {
      retval = register_vm();
    } else {
      if (is_hdd_registered()) {
        retval = deregister_stale_vm();
        if (retval) return RUN_RESULT::of_step(retval);
      }
      retval = create_vm();
      created = true;
      // A creation that stopped half-way leaves no half-made VM behind for the next start;
      // the media files stay.
      if (retval) {
        std::function<bool()> stop = std::move(stop_requested);
        // The removal must run to its end; stopped by the client, within the stop's budget.
        if (stop && stop()) limit_tool_time(VBM_STOP_BUDGET);
        stop_requested = nullptr;
        deregister_vm(false);
        stop_requested = std::move(stop);
      }
    }
    if (retval) return RUN_RESULT::of_step(retval);
  }

  if (options().register_only) return RUN_RESULT::register_only();

  poll(false);
  find_leftover_vm_process();
  if (state.vm_powered_on && poweroff()) return RUN_RESULT::leftover_not_stopped();
  if (stop_requested && stop_requested()) return RUN_RESULT::of_step(VBM_STOPPED);

  if (from_snapshot && created) {
    // The checkpoint's VM is gone (removed by hand, or with the VirtualBox home): a new VM has
    // no snapshot, and its guest starts from the disk.
    dravik_log("The VM of the checkpoint was not found; the new VM has no snapshot to restore.\n");
    state.snapshot_missing = true;
  } else if (from_snapshot) {
    retval = restore_snapshot();
    if (retval) return RUN_RESULT::of_step(retval);
  }
  return RUN_RESULT::of_step(start());
}

void VBOX_VM::cleanup() {
  // The flags may be older than the VM's state (a start that found no process id never
  // polled): a VM left running could be neither powered off nor unregistered.
  poll(false);
  poweroff();
  deregister_vm(true);
  os().sleep(5.0);
}
