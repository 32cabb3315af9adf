// What one run of the management tool gave, as the VM controller's result codes: the status
// code in its output, the dravik codes for what has none, and words for any result.
//
// Pure functions; any thread.

#ifndef DRAVIK_VM_VBM_RESULT_H_
#define DRAVIK_VM_VBM_RESULT_H_

#include <string>

// Result of a command or operation stopped by `VBOX_VM::stop_requested`.
inline constexpr int VBM_STOPPED = -232;

// The runner's result for a run of the tool that failed without printing a status code (a
// usage or argument error: a failing exit status, or a "VBoxManage: error:" line). The value
// is ours: every status code of COM, XPCOM and VirtualBox has 0x8 to 0xC in its top four
// bits (as an int, -805306369 or lower), and the runtime's own codes stop far above -1000.
constexpr int VBM_FAILED_WITHOUT_CODE = -1001;

// `VBOX_VM::run`'s result when VirtualBox did not answer whether the VM is registered: the
// bring-up asks for a clean VM environment.
inline constexpr int RUN_NEEDS_CLEAN_ENVIRONMENT = -1000;

// The result of a run of the tool that was started and ended, from its output and whether it
// exited with status 0: the first status code "(0x...)" of the output that is not a repeated
// exit code ("exit code 1 (0x1)"); without one, a failing exit status or a "VBoxManage:
// error:" line gives VBM_FAILED_WITHOUT_CODE, except for the answers the tool gives with a
// failing status ("does not have any snapshots"), which give 0.
int vbm_result_of_run(const std::string& output, bool exit_ok);

// Words for a result of the runner or of an operation, for log lines that show its number:
// the runtime's error text, the dravik codes above, or the status name of VirtualBox, COM or
// XPCOM with its hex form ("VBOX_E_INVALID_OBJECT_STATE, 0x80BB0007").
std::string vbm_result_text(int result);

#endif  // DRAVIK_VM_VBM_RESULT_H_
