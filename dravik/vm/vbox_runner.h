// The seam between the VM controller and the management tool: how one run of `VBoxManage`
// happens, and how a call asks for one.
//
// `VBOX_VM::vbm_popen` builds, retries, traces and reads every command; it hands each single
// run to a `VBOX_RUNNER`. The program uses `spawn_runner()`, which starts the tool over
// posix_spawn; tests may hand `VBOX_VM::runner` a fake that answers from a script and records
// the commands, so a test can state the whole list of commands an operation runs.
//
// Thread-safety: a runner is used by the main thread only.

#ifndef DRAVIK_VM_VBOX_RUNNER_H_
#define DRAVIK_VM_VBOX_RUNNER_H_

#include <string>
#include <vector>

// Seconds one run of the tool may take when the caller names no other limit.
inline constexpr unsigned int VBM_TIMEOUT = 45;

// How `VBOX_VM::vbm_popen` runs one command. Every field has the default most calls want, so
// a call names only what differs: `vbm_popen(command, output, {.label = "pause VM"})`.
struct RUN_OPTIONS {
  const char* label = "";              // names the command in the error log line
  bool log_errors = true;              // log a final failure, with the command and its output
  bool retry_any = true;               // retry every failure, not only the recoverable codes
  unsigned int timeout = VBM_TIMEOUT;  // seconds per attempt; 0 = no limit
  bool trace = true;                   // append every attempt to vbox_trace.txt and vbox_replay.txt
  bool retry_not_running = true;       // false: the answer that the VM is not running is final
};

// What one run of the tool gave.
struct TOOL_RUN {
  int spawn_error = 0;   // errno when the tool could not be started; nothing else holds then
  bool finished = true;  // false: killed (with its process group) past the time-out or on a stop
  bool exit_ok = true;   // the tool exited with status 0
  std::string output;    // standard output and standard error, interleaved as written
};

class VBOX_RUNNER {
 public:
  virtual ~VBOX_RUNNER() = default;
  // Runs `args` (args[0] is the tool's name, found through PATH) and waits for it to end.
  // A nonzero `timeout` (seconds) bounds the run; `stop_requested` (may be null) is asked
  // about once a second, and true ends the run as a time-out does.
  virtual TOOL_RUN run(const std::vector<std::string>& args, unsigned int timeout,
                       bool (*stop_requested)()) = 0;
};

// The real runner: posix_spawn without a shell, stdout and stderr on one close-on-exec pipe,
// stdin /dev/null, its own process group, the parent's signal mask, LC_ALL=C.UTF-8, and USER
// and LOGNAME of the effective user.
VBOX_RUNNER& spawn_runner();

#endif  // DRAVIK_VM_VBOX_RUNNER_H_
