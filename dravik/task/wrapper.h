// The wrapper program: what `main` does with one task, from the command line to the task's end.
//
// Three phases over one state record, `WRAPPER`, each returning an `OUTCOME`
// ("dravik/task/outcome.h"):
//   - `wrapper_startup`: command line, runtime, checks, job file, shared directory, names,
//     checkpoint file;
//   - `wrapper_bringup`: `VBOX_VM::run` and what its result means, the wait for the VM to come
//     online, the hand-off to the guest, the first checkpoint file;
//   - `wrapper_monitor`: the once-a-second loop that keeps the VM under the client's control
//     until the task ends.
// A phase that ends the task returns how; `main` alone cleans up and ends the process
// (`prepare_ending` here, then the finish or the temporary exit in dravik/main.cpp). A quit or
// an abort is acted on in every phase, within about a second.
//
// The pure decisions (command line, version check, failure table, throttles, pacing) are
// separate functions, so they can be tested without a VM or a client; the names and the CPU
// count are in "dravik/task/startup.h". The phases ask the operating system (clock, sleeps,
// the VM process, the slot's files) only through `vm.os()` ("dravik/host.h") and run the tool
// only through `vm.runner`, so bring-up and the loop run in tests on a fake host and runner.
//
// Thread-safety: main thread only.

#ifndef DRAVIK_TASK_WRAPPER_H_
#define DRAVIK_TASK_WRAPPER_H_

#include <string>

#include "dravik/task/outcome.h"
#include "dravik/vm/vbox_vm.h"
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

// Options of the command line. Each is checked: an unknown argument, an option without its
// value or with a bad one refuses the whole command line, and the task does not start.
struct COMMAND_LINE {
  double trickle = 0;   // "--trickle": seconds between periodic trickle-ups; 0 = off
  double nthreads = 0;  // "--nthreads": requested CPU count; 0 = not given
  int vmimage = 0;      // "--vmimage": disk image number; 0 = not given
  bool register_only = false;  // "--register_only"
  // "--help" / "-h" or "--version" as the only argument: a person at a terminal asks (the
  // client never passes them); the text is printed and nothing else is done. REFUSED: the
  // command line is wrong, `error` says how in one line.
  enum { RUN, HELP, VERSION, REFUSED } asks = RUN;
  std::string error;
};

// Exit status of `main` for a refused command line (nothing was done, nothing written).
inline constexpr int COMMAND_LINE_REFUSED_STATUS = 2;

// Prints the help or version text `cl.asks` names on standard output; for a refused command
// line, its error and the help text on standard error.
void print_help_or_version(const COMMAND_LINE& cl);

// Reads the options from argv[1] on. A value is never read as an option. A "--trickle" or
// "--nthreads" value must be a number of 0 or more (not NaN, not infinite, nothing after it);
// "--vmimage" a whole number within int's range (an optional sign and decimal digits only).
// The first fault makes the result REFUSED.
COMMAND_LINE parse_command_line(int argc, const char* const* argv);

// The checkpoint interval offset (0 to 599 seconds) drawn from a random number r of 0 to
// 2147483647.
int checkpoint_offset_from_random(long r);

// True for the VirtualBox versions the wrapper refuses: texts containing "4.2.6", "4.2.18" or
// "4.3.0" anywhere.
bool is_excluded_vbox_version(const std::string& version);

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

// Limits from the user's preferences.
struct THROTTLES {
  int cpu_percent = 100;  // execution cap, 1 to 100
  int network_kb = 0;     // KB/s; 0 = no limit
};

// CPU: `cpu_usage_limit` (0 means 100) truncated to 1..100; NaN means 100. Network: the
// smaller of the nonzero download and upload limits (NaN counts as not set), in whole KB/s,
// at least 1 (0 would mean no limit) and at most 1024 GB/s (the value that means no limit);
// 0 when neither is set.
THROTTLES throttles_from_prefs(const GLOBAL_PREFS& prefs);

// Applies `throttles_from_prefs` of the init data's preferences to the VM. Without a network
// limit the VM's bandwidth group is made unlimited again, so a limit the user removed (in this
// run or an earlier one) does not stay in force.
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
  double last_checkpoint_mark = 0;      // elapsed time of the last checkpoint (interval base)
  double last_checkpoint_cpu_time = 0;  // CPU time stored with the last checkpoint
  double last_status_report_time = 0;
  double bytes_sent = 0;
  double bytes_received = 0;
  // Iterations until the network counters are read: the first running iteration reads them,
  // so a short task reports its traffic too, then every 600th.
  double network_poll_countdown = 1;
  bool report_pending = false;
  bool monitoring = false;  // the loop has started: its readings are worth a final report
};

// Start-up. GO_ON when the bring-up may follow; otherwise how the task ends (a temporary exit,
// a finish, or RETURN_STATUS 197 when the job time is already used up).
OUTCOME wrapper_startup(WRAPPER& w, int argc, const char* const* argv);

// Bring-up: GO_ON when the VM is online and the guest has its data; otherwise the ending.
OUTCOME wrapper_bringup(WRAPPER& w);
// The monitoring loop; returns only with an ending.
OUTCOME wrapper_monitor(WRAPPER& w);

// The ending when the guest's completion file is in the shared directory: finish with its
// status (BAD_COMPLETION_STATUS, "job_state.h", when its first line is no status), the VM
// removed. GO_ON when there is no completion file to act on: none, or a link or special file
// in its place (logged once, never a success).
OUTCOME completion_outcome(VBOX_VM& vm);

// The client's quit (or a lost heartbeat) or abort as an ending: quit powers the VM off and
// keeps it; abort removes it and finishes with 194. GO_ON when neither was asked for.
OUTCOME client_request_outcome();

// True while the client asks the task to stop (quit, abort, or the client found dead): the
// hook that lets the commands and waits of the bring-up and the loop give way within a second.
bool client_asks_to_stop();

// Refreshes the fraction done from the job duration or the guest's progress file.
void update_fraction_done(WRAPPER& w);
// Reads both network counters; a changed total sets `report_pending`. A failed read (a VM no
// longer running among them) keeps the old totals.
void read_network_counters(WRAPPER& w);

// The ending for a condition of the host that the VM controller found (`host_conditions`: a
// full disk, a slot that cannot be written, a hung VM process, a management tool that cannot
// be started or that has timed out for VBM_HUNG_TOOL_GRACE seconds in a row): a temporary exit
// whose reason names it, the VM treated as `cleanup` says. Never a finish: the task is not at
// fault, and a restart on a mended host goes on from the last checkpoint. GO_ON when there is
// none.
OUTCOME host_condition_outcome(VBOX_VM& vm, OUTCOME::CLEANUP cleanup);

// Reasons shown to the client for those endings.
inline constexpr const char* DISK_FULL_REASON = "No space left in the slot directory.";
inline constexpr const char* VM_HUNG_REASON = "VM process hung, restarting later.";
inline constexpr const char* SLOT_UNWRITABLE_REASON =
    "The slot directory cannot be written, restarting later.";
inline constexpr const char* TOOL_UNAVAILABLE_REASON =
    "VirtualBox's VBoxManage cannot be started, restarting later.";
inline constexpr const char* TOOL_HUNG_REASON =
    "VirtualBox's VBoxManage does not answer, restarting later.";

// The reason of a standalone run whose 64-bit guest cannot run without acceleration.
inline constexpr const char* STANDALONE_64_BIT_REASON =
    "Running standalone (no client, no init_data.xml): a 64-bit guest needs the client's init "
    "data, which tells the processor's features; run the job under the client or with "
    "clientsim run JOBDIR.";

// Everything of an ending but the end of the process: the final readings and report, the VM's
// clean-up, the files and log lines, in the one order every ending shares. Called by `main`.
// A finish whose VM could not be removed because the tool cannot be started becomes a
// temporary exit (`o` is changed), unless the client aborted the task: a VM left registered
// must be removed by a later run, which finds the guest's completion file again. So does a
// finish in a slot that cannot be written (`VBOX_VM::probe_slot`), where its file could not be
// recorded.
void prepare_ending(WRAPPER& w, OUTCOME& o);

// Writes the temporary-exit marker "keldo_temporary_exit" of `o` (delay, reason, notice) whole
// or not at all, through the VM's host. 0, or the errno of the failure (noted on the VM).
int write_temporary_exit_marker(VBOX_VM& vm, const OUTCOME& o);

#endif  // DRAVIK_TASK_WRAPPER_H_
