// What every ending does before the process ends: the final readings and report, the VM's
// clean-up, the files and log lines, in one order. `main` calls it, then ends the process.
//
// Thread-safety: main thread only.

#ifndef DRAVIK_TASK_ENDING_H_
#define DRAVIK_TASK_ENDING_H_

#include "dravik/task/outcome.h"
#include "dravik/task/wrapper.h"
#include "dravik/vm/vbox_vm.h"

// Everything of an ending but the end of the process: the final readings and report, the VM's
// clean-up, the files and log lines, in the one order every ending shares. Called by `main`.
// A finish whose VM could not be removed because the tool cannot be started becomes a
// temporary exit (`o` is changed), unless the client aborted the task: a VM left registered
// must be removed by a later run, which finds the guest's completion file again. So does a
// finish in a slot that cannot be written (`VBOX_VM::probe_slot`), where its file could not be
// recorded, and one after a full disk was seen (`host_conditions.disk_full`).
void prepare_ending(WRAPPER& w, OUTCOME& o);

// Writes the temporary-exit marker "keldo_temporary_exit" of `o` (delay, reason, notice) whole
// or not at all, through the VM's host. 0, or the errno of the failure (noted on the VM).
int write_temporary_exit_marker(VBOX_VM& vm, const OUTCOME& o);

#endif  // DRAVIK_TASK_ENDING_H_
