// The seam between the VM controller and the management tool: how one run of `VBoxManage`
// happens, and how a call asks for one.
//
// `VBOX_VM::vbm_popen` builds, retries, traces and reads every command; it hands each single
// run to a `VBOX_RUNNER`. The program uses `spawn_runner()`, which starts the tool over
// posix_spawn (spawn_runner_posix.cpp), on Windows over CreateProcessW
// (spawn_runner_windows.cpp); tests may hand `VBOX_VM::runner` a fake that answers from a
// script and records the commands, so a test can state the whole list of commands an operation
// runs.
//
// Thread-safety: a runner is used by the main thread only.

#ifndef DRAVIK_VM_VBOX_RUNNER_H_
#define DRAVIK_VM_VBOX_RUNNER_H_

#include <functional>
#include <string>
#include <vector>

// Time-outs of one run of the tool, seconds. Every call has one: past it the tool's whole
// process group is killed and the attempt yields -182 (logged as it happens). The values are
// far above what a slow but healthy VirtualBox needs, so only a tool that hangs meets them.
//
// A call the caller names no other limit for: a healthy VBoxManage answers in well under a
// second, a few seconds when its service has to start first or the host is loaded.
inline constexpr unsigned int VBM_TIMEOUT = 45;
// The state query of the polls (once a second in the loop): it only reads the service's
// state, so a quarter of a minute without an answer already means the service is stuck, and a
// hung query must not stall the loop (and the client's requests) for the default time.
inline constexpr unsigned int VBM_POLL_TIMEOUT = 15;
// `startvm`: returns once the VM process has powered the machine up, which after a snapshot
// means loading the saved memory (several GB from a slow disk: minutes).
inline constexpr unsigned int VBM_START_TIMEOUT = 600;
// `snapshot take`, `delete` and `restorecurrent`: a take writes the VM's memory and creates
// new differencing disks, a delete merges a differencing disk into its parent (gigabytes on a
// slow or busy disk), a restore reads the saved state back: tens of minutes at worst.
inline constexpr unsigned int VBM_SNAPSHOT_TIMEOUT = 1800;

// Once the client has asked the task to stop (quit, abort, or the client is gone), what
// follows (power-off, and for an abort the removal of the VM) shares this budget of seconds
// for all its tool calls (`VBOX_VM::limit_tool_time`): each attempt is cut to what is left,
// and once it is spent no more calls run. A healthy VirtualBox powers a VM off and removes it
// in a few seconds. With every call hanging, a quit or abort is carried out within
// VBM_STOP_BUDGET plus the fixed waits of the ending (about 15 s) of the request.
inline constexpr unsigned int VBM_STOP_BUDGET = 60;

// Seconds over which every run of the tool timed out, one after the other, before the tool
// counts as hung (`VBOX_VM::tool_hung`) and the task ends for a restart later: long enough for
// a service that is only slow for a while (a host swapping hard) to answer again.
inline constexpr double VBM_HUNG_TOOL_GRACE = 300;

// How `VBOX_VM::vbm_popen` runs one command. Every field has the default most calls want, so
// a call names only what differs: `vbm_popen(command, output, {.label = "pause VM"})`.
struct RUN_OPTIONS {
  const char* label = "";              // names the command in the error log line
  bool log_errors = true;              // log a final failure, with the command and its output
  bool retry_any = true;               // retry every failure, not only the recoverable codes
  unsigned int timeout = VBM_TIMEOUT;  // seconds per attempt (see the constants above)
  bool trace = true;                   // append every attempt to vbox_trace.txt and vbox_replay.txt
  bool retry_not_running = true;       // false: the answer that the VM is not running is final
  // A periodic call of the steady state (the poll's state query, the traffic counters): run
  // by the installation's binary directly when the runner knows it (`direct_tool`) and the
  // previous call of the tool succeeded; a direct run that fails is run again at once through
  // PATH's VBoxManage, within the same attempt.
  bool direct = false;
};

// What one run of the tool gave.
struct TOOL_RUN {
  int spawn_error = 0;  // errno when the tool could not be started; only the two below hold then
  // With spawn_error ENOENT: true when no folder of PATH holds the tool at all (a tool that is
  // there but cannot start, for want of a link or an interpreter, fails with ENOENT too);
  // `searched` is then that PATH as a log may show it. On Windows: found in none of the places
  // searched (the installer's folder, its registry value, PATH), which `searched` names.
  bool not_on_path = false;
  std::string searched;
  bool finished = true;  // false: killed (with its process group) past the time-out or on a stop
  bool exit_ok = true;   // the tool exited with status 0
  std::string output;    // standard output and standard error, interleaved as written
};

// The installation's binary behind PATH's VBoxManage launcher (find_direct_tool).
struct DIRECT_TOOL {
  std::string path;  // the binary to run directly; empty: none
  // Without a path, why a launcher script on PATH was not taken (for the log); empty when
  // PATH's VBoxManage is no script at all (a binary, or none).
  std::string why_not;
};

class VBOX_RUNNER {
 public:
  virtual ~VBOX_RUNNER() = default;
  // Runs `args` (args[0] is the tool's name, found through PATH) and waits for it to end.
  // A nonzero `timeout` (seconds) bounds the run (0, for tests only, means none);
  // `stop_requested` (may be null) is asked about once a second, and true ends the run as a
  // time-out does. A run that does not end in time is killed with its whole process group and
  // reaped; the wait also ends at the deadline when something the tool left behind still holds
  // its output open.
  virtual TOOL_RUN run(const std::vector<std::string>& args, unsigned int timeout,
                       const std::function<bool()>& stop_requested) = 0;
  // The installation's binary behind PATH's VBoxManage, for the calls that may skip the
  // launcher (RUN_OPTIONS::direct): `run` is then given its path as args[0]. No path: every
  // call goes through PATH's VBoxManage.
  virtual const DIRECT_TOOL& direct_tool();
};

// The binary a distribution's VBoxManage launcher runs, found as the launcher finds it (no
// path when there is none to call directly). `path` is the PATH to search as posix_spawnp does
// (null: not set). The first VBoxManage found must be, after its links, a launcher script: a text
// starting with "#!" that execs "$INSTALL_DIR/VBoxManage". INSTALL_DIR is the one `vbox_cfg`
// sets when the script reads that file (the vendor's packages) and it sets one, else the
// script's own `INSTALL_DIR="..."` line (a distribution's). The result, INSTALL_DIR/VBoxManage,
// must be a regular executable ELF file. Anything else (a binary on PATH, as with the stand-in,
// a script of another form, a value that is not a plain absolute path) gives no path, and a
// reason when a script was there.
DIRECT_TOOL find_direct_tool(const char* path, const std::string& vbox_cfg = "/etc/vbox/vbox.cfg");

// The real runner: posix_spawn without a shell, stdout and stderr on one close-on-exec pipe,
// stdin /dev/null, its own process group, the parent's signal mask, and the inherited
// environment with LC_ALL=C.UTF-8 and USER and LOGNAME of the effective user, each name once.
// While a run goes on, its process group is known to `kill_running_tool`.
//
// On Windows: CreateProcessW without a shell, of the tool's full path (VBoxManage is
// VBoxManage.exe in VBOX_MSI_INSTALL_PATH's folder, else in the folder of the registry's
// HKLM\SOFTWARE\Oracle\VirtualBox InstallDir, else on PATH; never the working folder), from one
// command line its C runtime splits back into exactly `args`; stdout and stderr on one pipe,
// stdin NUL, only those handles inherited, no window, the process's environment with
// LC_ALL=C.UTF-8, each name once, sorted. The tool runs in a job object: a time-out or a stop
// terminates the job (the tool's whole tree), and the job's kill-on-close ends it with the
// wrapper however that ends; what a tool that ended by itself left running is left alone.
VBOX_RUNNER& spawn_runner();

// Kills the process group of the tool the spawn runner is running, if any. Async-signal-safe:
// the fatal-signal handlers call it, so no tool outlives the wrapper. On Windows it terminates
// the running tool's job, lock-free (a console control handler's thread and the
// unhandled-exception filter call it).
void kill_running_tool();
// Installs handlers for SIGTERM, SIGINT, SIGHUP and SIGQUIT, and wraps those already set for
// the crash signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS): each kills the running
// tool's group first, then goes on as before (the old handler, or the signal's default).
// On Windows: a console control handler (Ctrl+C, Ctrl+Break, close, log-off, shut-down) and an
// unhandled-exception filter, each over the runtime's, and the C library's handlers already set
// for SIGTERM, SIGABRT, SIGSEGV, SIGILL and SIGFPE wrapped.
void kill_running_tool_on_fatal_signals();

#endif  // DRAVIK_VM_VBOX_RUNNER_H_
