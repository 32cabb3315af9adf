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

// Why a start did not come to a running VM: the case of the table that decided, in the order
// the table asks (the fixed results first, then the log's failure texts, then the session lock).
enum class RUN_FAILURE_CAUSE {
  SERVICE_CRASHED,             // VirtualBox's service went away (restoring the snapshot)
  NEEDS_CLEAN_ENVIRONMENT,     // VirtualBox did not say whether the VM is registered
  GUEST_NEEDS_ACCELERATION,    // a 64-bit guest, and acceleration must stay off
  LEFTOVER_VM_RUNNING,         // a VM of an earlier run did not power off
  TOOL_TIMED_OUT,              // the tool did not answer in time
  REGISTERED_ONLY,             // "--register_only": the VM is registered, not started
  NO_GUEST_ADDITIONS_ISO,      // the job attaches the Guest Additions ISO; the host has none
  KERNEL_DRIVER_MISSING,       // VirtualBox's kernel driver is not loaded
  VM_PROCESS_DIED_EARLY,       // the VM process ended before it wrote its log
  ACCELERATION_DISABLED,       // the firmware switched the processor's extensions off
  ACCELERATION_NOT_SUPPORTED,  // the VM needs extensions the processor lacks
  ACCELERATION_IN_USE,         // another hypervisor holds the extensions
  HOST_OUT_OF_MEMORY,          // VirtualBox could not allocate the VM's memory
  SESSION_LOCKED,              // the VM's session is locked by another process
  OTHER,                       // anything else: the task fails with `run`'s code
};

// Words for `cause`, for the log line that tells why the VM was not started.
const char* run_failure_cause_text(RUN_FAILURE_CAUSE cause);

// What a failed `VBOX_VM::run` means.
struct RUN_FAILURE {
  RUN_FAILURE_CAUSE cause = RUN_FAILURE_CAUSE::OTHER;
  std::string note{};      // explanation for the log; may be empty
  bool temporary = false;  // true: temporary exit with `reason`; false: finish
  std::string reason{};    // temporary exit: the text shown to the client
  int status = 0;          // finish: the status for `keldo_finish`
  bool cleanup = false;    // finish: remove the VM first
  bool dump_logs = false;  // finish: dump the hypervisor logs
};

// Classifies the result `r` (not STARTED) of `run`: the fixed results first, then the failure
// texts of `vm.state.vm_log_excerpt`, then the session-lock code. Runs no command.
RUN_FAILURE classify_run_failure(const RUN_RESULT& r, VBOX_VM& vm);

// Bring-up: GO_ON when the VM is online and the guest has its data; otherwise the ending.
OUTCOME wrapper_bringup(WRAPPER& w);

#endif  // DRAVIK_TASK_BRINGUP_H_
