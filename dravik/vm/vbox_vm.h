// VBOX_VM: the VM controller. One object stands for the one VirtualBox VM that runs the current
// task. It reads the job's options (`VM_JOB_OPTIONS`, handed over by the start-up), keeps
// what its operations learn in `state` (`VM_RUN_STATE`), and reaches the outside through its
// seams. Every operation acts on VirtualBox only through the management tool `VBoxManage`, run
// by the command runner below.
//
// The operations are split over several source files by concern (runner, creation, probes,
// registration, run control, snapshots, logs, resources); this is their one header.
//
// Thread-safety: main thread only. Nothing here is locked.

#ifndef DRAVIK_VM_VBOX_VM_H_
#define DRAVIK_VM_VBOX_VM_H_

#include <functional>
#include <string>

#include "dravik/host.h"
#include "dravik/vm/vbm_command.h"
#include "dravik/vm/vbm_result.h"
#include "dravik/vm/vbox_runner.h"
#include "dravik/vm/vm_job_options.h"
#include "dravik/vm/vm_run_result.h"
#include "dravik/vm/vm_run_state.h"

// The slot's space reserve (see `VBOX_VM::reserve_space`).
inline constexpr const char* SPACE_RESERVE_FILE = "dravik_space_reserve";
inline constexpr std::size_t SPACE_RESERVE_BYTES = 64 * 1024;

// The small file `VBOX_VM::probe_slot` writes and removes again.
inline constexpr const char* SLOT_PROBE_FILE = "dravik_write_probe";

// Seconds a VM process may stay stopped by a signal, using no CPU, before it counts as hung.
inline constexpr double VM_HUNG_GRACE = 60;

class VBOX_VM {
 public:
  // Default options and a fresh run-time state.
  VBOX_VM();
  // Deletes the floppy channel when there is one.
  ~VBOX_VM();

  VBOX_VM(const VBOX_VM&) = delete;
  VBOX_VM& operator=(const VBOX_VM&) = delete;

  // ---------------------------------------------------------------------------------------
  // Conditions of the host (vbox_vm.cpp; `state.host_conditions`).

  // Records a write of the slot file `path` that failed with `error` (an errno). A full disk
  // (ENOSPC, EDQUOT) sets `host_conditions.disk_full` and writes the "no space left" line
  // once; any other failure is logged with its text.
  void note_write_failure(const std::string& path, int error);
  // Records VirtualBox reporting a full disk (`what` names the text it printed).
  void note_disk_full_reported(const std::string& what);
  // Writes the slot's space reserve, SPACE_RESERVE_BYTES in SPACE_RESERVE_FILE, which the
  // first full disk recorded above gives back, so that the "no space left" line and the
  // temporary-exit marker can still be written. 0, or the errno of the failed write (recorded
  // as above).
  int reserve_space();
  // True when the tool cannot be started any more: the last start failed because the program
  // is not there or may not be run (ENOENT, ENOTDIR, EACCES, ENOEXEC), or three starts in a
  // row failed.
  bool tool_unavailable() const;
  // True when every run of the tool timed out over VBM_HUNG_TOOL_GRACE seconds or more, with
  // none finishing in between: VirtualBox does not answer.
  bool tool_hung() const;

  // ---------------------------------------------------------------------------------------
  // Initialization and version (vbox_environment.cpp).

  // Prepares the VirtualBox home ("VBOX_USER_HOME"; else "~/.VirtualBox" when it exists, else
  // "~/.config/VirtualBox"; with `options().using_sandbox`, or without a HOME, the project's
  // "../virtualbox" from `options().project_dir`, made and exported), reads the version and the
  // Guest Additions path. Returns 0, or the first failing step's code. A host without a Guest
  // Additions image is not a failure: `guest_additions_iso` stays empty and only jobs that
  // attach it fail (create_vm).
  int initialize();
  // Runs "VBoxManage -q --version"; stores the first output line that reads as a version in
  // `version` whatever the result ("" when none does). Returns the runner's result.
  int get_version_information(std::string& version);
  // Reads "Default Guest Additions ISO:" from "list systemproperties". Returns the runner's
  // failure, or -161 when the key is missing (path unchanged) or its value empty, else 0.
  int get_guest_additions(std::string& path);
  // True when `vbox_version` starts with three dotted numbers that are strictly greater than
  // major.minor.release.
  bool is_virtualbox_version_newer(int major, int minor, int release);
  // The slot directory (the working directory; "" when it cannot be read or is longer than 255
  // bytes). Returns whether it is non-empty. Runs no command.
  bool get_slot_directory(std::string& dir);
  // Learns whether the slot can be written before anything is built in it: writes
  // SLOT_PROBE_FILE through the host (a temporary file, flushed to disk and renamed) and
  // removes it. 0, or the errno of the failure: a full disk is recorded as by
  // `note_write_failure`; any other failure (a read-only slot, one the user may not write)
  // sets `host_conditions.slot_unwritable` and is logged with the slot's path and the error.
  // Runs no command.
  int probe_slot();

  // ---------------------------------------------------------------------------------------
  // Command runner (vbox_command.cpp).
  //
  // The tool runs from an argument vector, found through PATH, without a shell: stdout and
  // stderr on one pipe, stdin /dev/null, its own process group, LC_ALL=C.UTF-8, and USER and
  // LOGNAME set to the effective user's name (HOME and the rest inherited). A run's result is
  // the status code "(0x...)" in its output; without one, a failing exit status or a
  // "VBoxManage: error:" line gives VBM_FAILED_WITHOUT_CODE, except for the answers the tool
  // gives with a failing status ("does not have any snapshots"), which give 0. Every run has a
  // time-out (the VBM_*_TIMEOUT constants of "dravik/vm/vbox_runner.h"); one that passes it is
  // logged with the command's label and not retried.

  // Runs `command` (built by `vbm_command`), retrying failures, as `options` say. On return
  // `command` holds the full command ("VBoxManage -q " + arguments), `output` the output of the
  // last attempt, plus "\nNotes:\n\n" and the notes when the call failed, `log_errors` is set
  // and notes exist. A failure is retried up to five times when `retry_any` is set or its
  // result is 0x80BB0007 (session locked) or a service failure: 0x80080005, or on Linux
  // 0x80004004 (NS_ERROR_ABORT) and 0x80040154 (NS_ERROR_FACTORY_NOT_REGISTERED); delays 1 s,
  // for those codes doubling from the second retry on; with `retry_not_running` off, the answer
  // that the VM is not running is not retried. With `log_errors` a final failure is
  // logged with `label`. With `trace` each attempt is appended to "vbox_trace.txt" and
  // "vbox_replay.txt". `timeout` (seconds) bounds each attempt: past it the tool's process
  // group is killed, a line says so, and the call yields -182 without a retry. A stop request
  // (`stop_requested`) ends the call with VBM_STOPPED, a line saying so when it cut a run
  // short.
  // Returns 0, the status code read from the output, VBM_FAILED_WITHOUT_CODE, 0x800706BA,
  // -108, -182 or VBM_STOPPED.
  int vbm_popen(VBM_COMMAND& command, std::string& output, const RUN_OPTIONS& options = {});
  // One run of a full command (`args` start with the tool's name) by `runner`. Clears
  // `output` first. `direct`: args[0] is the runner's direct_tool, whose failure to start is
  // said once and ends the direct calls, without counting as the tool's.
  // Returns the result derived from the output and exit status, -108 when the tool cannot be
  // started, or -182 past a nonzero `timeout`.
  int vbm_popen_raw(const VBM_COMMAND& command, std::string& output, unsigned int timeout,
                    bool direct = false);
  // Appends one record to "vbox_trace.txt" (and the command line to "vbox_replay.txt").
  // Failures to write are ignored.
  void vbm_trace(const std::string& command, const std::string& output, int result);
  // Appends `command` and a line feed to "vbox_replay.txt". Failures are ignored.
  void vbm_replay(const std::string& command);
  // Hook for starting VirtualBox's service before a command; does nothing here, returns -148.
  int launch_vboxsvc();
  // True only for 0x80BB0007 (the session is locked by another process).
  bool is_virtualbox_error_recoverable(int result);

  // ---------------------------------------------------------------------------------------
  // Creation: machine settings, storage, media and network extras (vbox_create.cpp).

  // Creates and registers the task's VM in the slot directory and configures it. Returns 0;
  // the first stopping command's result; -178 when a 64-bit guest needs hardware acceleration
  // that must be off; -105 when the floppy image cannot be created; or an error of the host's
  // port search (`HOST::free_port`); -163 (nothing created) when an ISO job needs the Guest
  // Additions ISO and VirtualBox reports none.
  int create_vm();

  // ---------------------------------------------------------------------------------------
  // Environment probes (vbox_probes.cpp).

  // True when "list hostinfo " answers with "Processor count:" and without the vboxdrv
  // warning; otherwise false with the reason in `message`.
  bool is_system_ready(std::string& message);
  // The first bridgeable host interface ("Name:" of "list bridgedifs"). Returns the runner's
  // result, or -161 when there is none or it is blank (`iface` unchanged when absent).
  int get_default_network_interface(std::string& iface);
  // True when the extension pack with the remote desktop server is installed.
  bool is_extpack_installed();

  // ---------------------------------------------------------------------------------------
  // Registration and stale-VM clean-up (vbox_register.cpp).

  // 0 when VirtualBox knows the VM (or gave no clear answer), -161 when it does not, -182 on a
  // time-out of the tool, otherwise the runner's error code.
  int is_registered();
  // True when the machine configuration "{slot}/{job_vm_name}/{job_vm_name}.vbox" exists.
  bool is_vm_machine_configuration_available();
  // True when VirtualBox knows the task's disk image as a medium that a VM uses ("In use by
  // VMs:"); a disk file that current versions merely open and describe does not count.
  bool is_hdd_registered();
  // Registers the machine configuration from the slot; the runner's result.
  int register_vm();
  // Removes the stale VM that holds the disk image (addressed by its UUID for the removal
  // only), or closes the stale media. 0, or the runner's code when the disk query fails.
  int deregister_stale_vm();
  // Removes snapshots, bandwidth group, controllers and the VM; closes the media, deleting
  // their files when `delete_media`. Always 0.
  int deregister_vm(bool delete_media);

  // ---------------------------------------------------------------------------------------
  // Run control and state polling (vbox_run.cpp; `run` and `cleanup` in vbox_lifecycle.cpp).

  // Finds, registers or creates the VM, powers off a leftover, restores the current snapshot
  // when `from_snapshot`, and starts it. A VM created here has no snapshot to restore, and
  // one whose restore finds none starts from its disk; either sets `state.snapshot_missing`.
  // STARTED; REGISTER_ONLY with `register_only` once the VM is registered;
  // NEEDS_CLEAN_ENVIRONMENT when VirtualBox did not answer whether the VM is registered;
  // LEFTOVER_NOT_STOPPED when a leftover VM did not power off; TOOL_TIMED_OUT when a later
  // step's tool run timed out; otherwise FAILED with the first failing step's code.
  RUN_RESULT run(bool from_snapshot);
  // Starts the VM (headless when `run_headless`) and waits for its process id. 0, the runner's
  // code, or -182.
  int start();
  // Powers the VM off, killing its process when it does not stop (or at once, without a
  // command, when the process is known to be hung), then waits a moment for it to go and polls
  // again. 0, or -164 (also when it would have to be killed but its process id is not known:
  // no signal is sent then).
  int poweroff();
  // Pauses the VM; 0 sets `vm_paused`. Returns the runner's result.
  int pause();
  // Resumes the VM; 0 clears `vm_paused`. Returns the runner's result.
  int resume();
  // Polls the VM's state, powers it off, and removes it with its snapshots and media.
  void cleanup();
  // Reads the VM state into the state flags and refreshes `vm_log_excerpt`; reports state
  // changes when `log_state`.
  void poll(bool log_state);
  // Reads "Process ID: " from the VM log into `vm_process_id`. 0 when found, -161 otherwise
  // (also for an id that is not a positive number: it would address a process group).
  int get_vm_process_id();
  // True once, within a call, when the VM process `vm_process_id` has ended (watched through a
  // pidfd, else by its id); false before and on every later call for the same process. Cheap
  // enough to ask every tick.
  bool vm_process_just_ended();
  // For a VM that VirtualBox reports live while no VM process of this run is known (left by
  // an earlier run): reads its process id from the VM log, and marks it hung when it is
  // stopped by a signal, so `poweroff` ends it at once instead of waiting on it.
  void find_leftover_vm_process();
  // True once the VM process is hung: stopped by a signal and without CPU time gained for
  // VM_HUNG_GRACE seconds (asked at most every few seconds by the loop). Sets
  // `host_conditions.hung`.
  bool vm_process_hung();
  // Sets the VM process's nice value to 10 (lower) or 0 (reset) when its id is known.
  void lower_vm_process_priority();
  void reset_vm_process_priority();

  // ---------------------------------------------------------------------------------------
  // Snapshots (vbox_snapshot.cpp).

  // Takes snapshot "keldo_{whole seconds}" and deletes the older ones. 0, or the first
  // failing runner code.
  int create_snapshot(double elapsed_time);
  // Deletes every snapshot except the current one (all when `delete_active`). 0 or the first
  // failing runner code.
  int cleanup_snapshots(bool delete_active);
  // Restores the current snapshot; the runner's result. A VM without snapshots (the tool
  // says "does not have any snapshots", with or without a status code) is no failure: 0 with
  // `state.snapshot_missing` set.
  int restore_snapshot();

  // ---------------------------------------------------------------------------------------
  // Logs and failure detection (vbox_logs.cpp).

  // Refresh the slot's copy of a log and read it (the tail of at most `buffer_size` bytes,
  // starting at a line boundary, when `tail_only`). 0, or -161 when no copy exists. The copy
  // gets only what the source gained since the last refresh; a rotated or shrunk source is
  // copied whole. A missing source leaves the copy as it is ("Stale ... Log used").
  int get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size);
  int get_system_log(std::string& log, bool tail_only, unsigned int buffer_size);
  int get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size);
  // Writes the tails of the three logs (with `include_logs`) and the VM's exit status.
  void dump_hypervisor_logs(bool include_logs);
  // Relays "Guest Log:" lines newer than the last one relayed.
  void dump_vmguestlog_entries();
  // Hook called with every periodic status report; does nothing.
  void dump_hypervisor_status_reports();
  // The VM process's wait status (0 unless it is an ended child). Always 0.
  int get_vm_exit_code(unsigned long& exit_code);
  bool is_logged_failure_vm_extensions_disabled();
  bool is_logged_failure_vm_extensions_in_use();
  bool is_logged_failure_vm_extensions_not_supported();
  bool is_logged_failure_host_out_of_memory();
  bool is_logged_failure_guest_job_out_of_memory();
  // VirtualBox could not write a medium or its log for want of space (VERR_DISK_FULL, or the
  // block cache's BLKCACHE_IOERR runtime error that pauses the VM).
  bool is_logged_failure_disk_full();
  // The slot directory for the log readers, asked of the system on first use only.
  const std::string& log_slot_directory();

  // True when a poll must ask the tool for the VM's state: something may have changed since
  // the last query (vbox_run.cpp).
  bool poll_must_ask(bool log_state, bool process_gone);

  // ---------------------------------------------------------------------------------------
  // Resource controls and statistics (vbox_resources.cpp).

  // CPU execution cap in percent; the runner's result.
  int set_cpu_usage(int percentage);
  // Network limit in KB/s, 0 for none; the runner's result.
  int set_network_usage(int kilobytes);
  // Plugs or pulls the cable of adapter 1; sets `vm_network_blocked`. The runner's result.
  int set_network_access(bool enabled);
  // Sum of the VM's network counters. 0, or the runner's code (`bytes` unchanged). The
  // answer that the VM is not running is taken at the first attempt, never retried.
  int get_vm_network_bytes_sent(double& bytes);
  int get_vm_network_bytes_received(double& bytes);
  // CPU time of the VM's process tree in seconds; never less than an earlier result.
  double get_vm_cpu_time();
  // Hands `data` to the floppy channel. 0, 1 when there is no channel, or the channel's
  // negative error code (a failed write noted with `note_write_failure`).
  int write_floppy(std::string& data);
  // Opens `floppy_channel` on the image, writing through `os()`: with `fresh` a new image of
  // zeros (owner-only) replaces any old one; otherwise an existing image is cleared in place
  // (a running VM holds it open) and a missing one made. 0, or -105 (a failed write noted).
  int open_floppy_channel(bool fresh);

  // ---------------------------------------------------------------------------------------
  // Seams and hooks.

  // Runs each single command; null means `spawn_runner()`. Not owned; must outlive its use.
  VBOX_RUNNER* runner = nullptr;

  // What the controller and the wrapper's phases ask of the operating system (the clock and
  // sleeps, the VM process, the slot's files); null means `real_host()`. Not owned; must
  // outlive its use.
  HOST* host = nullptr;
  HOST& os() const { return host ? *host : real_host(); }

  // Sleep between the runner's retries, in seconds; null means `os().sleep`. Lets tests check
  // the retry delays without waiting for them.
  void (*vbm_retry_sleep)(double seconds) = nullptr;
  // Asked before a command runs, about once a second while it runs, before a retry and in the
  // start's wait: true stops the command (its process group is killed; a command not started
  // yet is not started) and the operation, which then returns VBM_STOPPED. Null means never.
  // The wrapper sets it from the bring-up until the ending, so that a quit or abort of the
  // client (or its death) is acted on within a second even while the tool hangs.
  std::function<bool()> stop_requested;

  // Bounds the tool calls from now on to `seconds` in all, on os().monotonic(): each attempt's
  // time-out is cut to what is left, no retry waits past it, and once it is spent a call runs
  // nothing and yields -182 (said once). For the ending after a stop request, whose own calls
  // must not wait out the full limits of a hanging tool. A later call only shortens it.
  void limit_tool_time(double seconds);

  // ---------------------------------------------------------------------------------------
  // The job's options and the run-time state.

  // How the VM is built and run; read-only for the controller.
  const VM_JOB_OPTIONS& options() const { return options_; }
  // Hands the job's options over: the start-up's two calls, with the host facts before
  // `initialize`, and complete once the job file is read and the names are derived. Seeds the
  // run-time forwarding rules and the short-form forward's host port from the job's (a port
  // from the checkpoint file replaces the latter afterwards), and points the commands at the
  // job's VM.
  void set_options(VM_JOB_OPTIONS options);
  // The VM every command addresses: `job_vm_name`, except while `deregister_stale_vm` removes
  // a stale VM by its UUID.
  const std::string& target_vm_name() const { return target_vm_name_; }

  // What the controller learns and chooses while running.
  VM_RUN_STATE state;

 private:
  // Sets `host_conditions.disk_full` and gives the space reserve back; true the first time,
  // when the caller writes the "no space left" line.
  bool declare_disk_full();
  // "controlvm pause" or "resume"; on success the paused flags follow. The runner's result.
  int set_paused(bool paused);
  // Powers off and removes the stale VM `uuid` (media kept), then addresses the job's VM
  // again.
  void remove_stale_vm(const std::string& uuid);

  VM_JOB_OPTIONS options_;
  std::string target_vm_name_;
  // limit_tool_time's deadline on os().monotonic(); < 0: none. Whether its end was said.
  double tool_deadline_ = -1;
  bool tool_deadline_said_ = false;
  // Whether the last run of the tool succeeded (the direct calls need it), and whether the
  // runner's direct tool could not be started (then no call goes direct any more).
  bool last_call_ok_ = false;
  bool direct_unusable_ = false;
};

#endif  // DRAVIK_VM_VBOX_VM_H_
