// The wrapper program: what `main` does with one task, from the command line to the task's end.
//
// Three phases over one state record, `WRAPPER`:
//   - `wrapper_startup`: command line, runtime, checks, job file, shared directory, names,
//     checkpoint file; may end the process (temporary exit or finish) or ask `main` to return
//     197 (the job time is already used up);
//   - `wrapper_bringup`: `VBOX_VM::run` and what its result means, the wait for the VM to come
//     online, the hand-off to the guest, the first checkpoint file;
//   - `wrapper_monitor`: the once-a-second loop that keeps the VM under the client's control
//     until the task ends.
// Every end of the task goes through `keldo_finish` or a temporary exit; a temporary exit whose
// marker file cannot be written still ends the process (exit code 0, no finish file), so no
// step ever runs as if an exit had happened when it had not.
//
// The pure decisions (command line, version check, failure table, throttles, pacing; the names
// and the CPU count are in "dravik/startup.h")
// are separate functions so they can be tested without a VM or a client.
//
// Thread-safety: main thread only.

#ifndef DRAVIK_WRAPPER_H_
#define DRAVIK_WRAPPER_H_

#include <string>

#include "dravik/vbox_vm.h"
#include "runtime/app_ipc.h"

// Version of the wrapper, printed in the start banner.
inline constexpr int DRAVIK_MAJOR_VERSION = 7;
inline constexpr int DRAVIK_MINOR_VERSION = 5;
inline constexpr int DRAVIK_RELEASE = 26108;

// Delay before the client restarts a task after a temporary exit, seconds.
inline constexpr int TEMPORARY_EXIT_DELAY = 86400;
// Exit status of `main` when the job time was already used up at start-up.
inline constexpr int JOB_TIME_USED_UP_STATUS = 197;

// Public article on x86 hardware virtualization named in the note for a processor whose
// virtualization extensions are switched off in the firmware.
inline constexpr const char* HW_VIRTUALIZATION_INFO_URL =
    "https://en.wikipedia.org/wiki/X86_virtualization";

// Options of the command line. Unknown arguments are ignored; an option that needs a value but
// is the last argument is ignored too.
struct COMMAND_LINE {
  double trickle = 0;          // "--trickle": seconds between periodic trickle-ups; 0 = off
  double nthreads = 0;         // "--nthreads": requested CPU count; 0 = not given
  int vmimage = 0;             // "--vmimage": disk image number; 0 = not given
  bool register_only = false;  // "--register_only"
};

// Reads the options from argv[1] on. A value is never read as an option.
COMMAND_LINE parse_command_line(int argc, const char* const* argv);

// The checkpoint interval offset (0 to 599 seconds) drawn from a random number r of 0 to
// 2147483647.
int checkpoint_offset_from_random(long r);

// True for the VirtualBox versions the wrapper refuses: texts containing "4.2.6", "4.2.18" or
// "4.3.0" anywhere.
bool is_excluded_vbox_version(const std::string& version);

// What a failed `VBOX_VM::run` means.
struct RUN_FAILURE {
  int row = 0;                  // the deciding row of the table, 1 to 10
  std::string note;             // explanation for the log; may be empty
  bool temporary = false;       // true: temporary exit with `reason`; false: finish
  std::string reason;           // temporary exit: the text shown to the client
  int status = 0;               // finish: the status for `keldo_finish`
  bool cleanup = false;         // finish: remove the VM first
  bool dump_logs = false;       // finish: dump the hypervisor logs
};

// Classifies the result `r` (not 0) of `run`: the fixed codes first, then the failure texts of
// `vm.vm_log_excerpt`, then the session-lock code. Runs no command.
RUN_FAILURE classify_run_failure(int r, VBOX_VM& vm);

// Limits from the user's preferences.
struct THROTTLES {
  int cpu_percent = 100;  // execution cap, 1 to 100
  int network_kb = 0;     // KB/s; 0 = leave the network limit unchanged
};

// CPU: `cpu_usage_limit` (0 means 100) truncated, at least 1. Network: the smaller of the
// nonzero download and upload limits, in whole KB/s but at least 1 (0 would mean no limit).
THROTTLES throttles_from_prefs(const GLOBAL_PREFS& prefs);

// Applies `throttles_from_prefs` of the init data's preferences to the VM.
void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm);

// Pacing of one loop iteration that took `d` seconds (wall clock, may be negative).
struct PACE {
  double sleep = 0;         // seconds to sleep; positive only when the iteration took < 1 s
  double elapsed_step = 0;  // seconds the iteration adds to the elapsed time while running
};
// An iteration counts as one second; one that alone took longer counts as its length, unless
// it took more than 60 seconds (then it counts as one second again and a full second follows).
PACE pace_iteration(double d);

// The state of one wrapper process.
struct WRAPPER {
  VBOX_VM vm;
  APP_INIT_DATA aid;
  COMMAND_LINE command_line;
  int checkpoint_offset = 0;       // seconds added once to the first checkpoint interval
  double checkpoint_cpu_time = 0;  // CPU time from the checkpoint file: base of the VM's own
  std::string system_message;      // reason given by `is_system_ready`
  double fraction_done = 0;

  // Monitoring loop.
  int iteration = 1;
  double current_cpu_time = 0;
  double last_checkpoint_mark = 0;
  double last_status_report_time = 0;
  double bytes_sent = 0;
  double bytes_received = 0;
  double network_poll_countdown = 600;
  bool report_pending = false;
};

// Start-up. Returns 0 when the bring-up may follow, or `JOB_TIME_USED_UP_STATUS`; every other
// outcome ends the process.
int wrapper_startup(WRAPPER& w, int argc, const char* const* argv);

// Bring-up and the monitoring loop; never returns.
[[noreturn]] void wrapper_bringup(WRAPPER& w);
[[noreturn]] void wrapper_monitor(WRAPPER& w);

// Ends the task with the guest's status when its completion file is in the shared directory:
// the VM is removed first. Returns when there is no completion file to act on.
void finish_if_completed(VBOX_VM& vm);

// A temporary exit: the client restarts the task after `delay` seconds. Ends the process
// even when the marker file cannot be written (then with exit code 0 after a log line).
[[noreturn]] void temporary_exit(int delay, const char* reason, bool is_notice);

#endif  // DRAVIK_WRAPPER_H_
