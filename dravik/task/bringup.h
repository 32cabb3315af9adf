// The bring-up phase: `VBOX_VM::run` and what its result means, the wait for the VM to come
// online, the hand-off to the guest, the first checkpoint file.
//
// Thread-safety: main thread only.

#ifndef DRAVIK_TASK_BRINGUP_H_
#define DRAVIK_TASK_BRINGUP_H_

#include <string>

#include "dravik/task/outcome.h"
#include "dravik/task/wrapper.h"
#include "dravik/vm/vbox_vm.h"

// Public article on x86 hardware virtualization named in the note for a processor whose
// virtualization extensions are switched off in the firmware.
inline constexpr const char* HW_VIRTUALIZATION_INFO_URL =
    "https://en.wikipedia.org/wiki/X86_virtualization";

// The reason of a standalone run whose 64-bit guest cannot run without acceleration.
inline constexpr const char* STANDALONE_64_BIT_REASON =
    "Running standalone (no client, no init_data.xml): a 64-bit guest needs the client's init "
    "data, which tells the processor's features; run the job under the client or with "
    "clientsim run JOBDIR.";

// What a failed `VBOX_VM::run` means.
struct RUN_FAILURE {
  int row = 0;             // the deciding row of the table, 1 to 14 (11: the tool timed out)
  std::string note;        // explanation for the log; may be empty
  bool temporary = false;  // true: temporary exit with `reason`; false: finish
  std::string reason;      // temporary exit: the text shown to the client
  int status = 0;          // finish: the status for `keldo_finish`
  bool cleanup = false;    // finish: remove the VM first
  bool dump_logs = false;  // finish: dump the hypervisor logs
};

// Classifies the result `r` (not 0) of `run`: the fixed codes first, then the failure texts of
// `vm.state.vm_log_excerpt`, then the session-lock code. Runs no command.
RUN_FAILURE classify_run_failure(int r, VBOX_VM& vm);

// Bring-up: GO_ON when the VM is online and the guest has its data; otherwise the ending.
OUTCOME wrapper_bringup(WRAPPER& w);

#endif  // DRAVIK_TASK_BRINGUP_H_
