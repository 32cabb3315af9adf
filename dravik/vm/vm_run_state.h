// VM_RUN_STATE: what the VM controller learns and chooses while it runs the task's VM: the
// VirtualBox environment, the address of the VM, its state flags, its process, the host ports
// chosen at creation, the readings of the loop, the caches of the polls and what the slot's
// log copies hold. Only the controller's operations and the start-up's checkpoint reader
// write it.
//
// Thread-safety: main thread only. Nothing here is locked.

#ifndef DRAVIK_VM_VM_RUN_STATE_H_
#define DRAVIK_VM_VM_RUN_STATE_H_

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/host.h"
#include "dravik/vm/vm_job_options.h"
#include "support/portable.h"
#include "support/unique_fd.h"

class FloppyIO;

// Bytes of a log copy's end kept in memory (LOG_COPY::tail).
constexpr size_t LOG_TAIL_BYTES = 16384;

// What was last made of one slot copy of a VirtualBox log ("dravik/vm/vbox_log_copy.h"). Both
// files stay open between refreshes, so a log that only grew costs one stat, one fstat, one
// read and one write.
struct LOG_COPY {
  UNIQUE_FD source;  // the source file as last copied
  UNIQUE_FD copy;    // the copy, written at explicit offsets
  KELDO_FILE_ID source_id;
  struct timespec source_mtime = {};
  off_t copied = 0;      // bytes of the source now in the copy
  std::string tail;      // the copy's last LOG_TAIL_BYTES bytes
  long state_lines = 0;  // VM state changes among the bytes copied
};
using LOG_COPIES = std::map<std::string, LOG_COPY>;

struct VM_RUN_STATE {
  // The VirtualBox environment (VBOX_VM::initialize).
  std::string vbox_user_home;       // VirtualBox user home directory
  std::string guest_additions_iso;  // path of the default Guest Additions ISO; "" = none
  std::string vbox_version;         // version text, line breaks removed, e.g. 4.3.12r93733

  // Host ports: the short-form forward's (from the checkpoint file, else chosen when the VM
  // is created) and the remote desktop server's (0 = none yet). Every forwarding rule of the
  // VM: the job's, and the short form once the VM is created.
  int pf_host_port = 0;
  int remote_desktop_port = 0;
  std::vector<PORT_FORWARD> forwarded_ports;

  std::unique_ptr<FloppyIO> floppy_channel;  // the floppy data channel (create_vm)

  // State flags, as the last poll (or an own action) found them.
  bool vm_paused = false;
  bool vm_network_blocked = false;
  bool vm_powered_on = false;  // any live VM state
  bool vm_saving = false;
  bool vm_restoring = false;
  bool vm_crashed = false;  // the VM ended in a failed state
  // `run` was asked to restore the checkpoint's snapshot and the VM had none (it was created
  // anew, or VirtualBox found no snapshot): the guest starts afresh from its disk.
  bool snapshot_missing = false;

  int vm_process_id = 0;       // process id of the VM process; 0 until found
  double peak_cpu_time = 0.0;  // highest CPU time of the VM's process tree seen, seconds
  // The VM process watched by `VBOX_VM::vm_process_just_ended`.
  struct PROCESS_WATCH {
    int pid = 0;
    UNIQUE_FD fd;
    bool ended = false;
  } vm_process_watch;
  // Guest files in "shared" refused as links or special files, by path, with the reason
  // logged for each; a path leaves when it is a regular file or gone (job_state.h).
  std::map<std::string, GUEST_FILE_READ> refused_guest_files;
  // Progress values of the guest refused (outside 0..1, not a number): the last one logged
  // and how many lines said so, so that a guest that keeps writing them cannot fill the log
  // (job_state.h).
  struct REFUSED_PROGRESS {
    std::string last_logged;
    int lines = 0;
  } refused_progress;
  // The progress file's tail as a run whose work was lost left it (the checkpoint's snapshot
  // was gone): not this run's progress until the guest writes another. Empty: none set aside.
  std::optional<std::string> stale_progress_tail;

  std::string vm_log_excerpt;  // latest tail of the VM's log, refreshed by poll
  // Time stamp of the last guest log line relayed.
  int last_guest_log_hour = 0;
  int last_guest_log_minute = 0;
  int last_guest_log_second = 0;
  int last_guest_log_millisecond = 0;

  // What the last polls saw, so that a poll asks the tool only when something may have
  // changed (vbox_run.cpp).
  struct POLL_SCHEDULE {
    bool ask_next = true;   // an own action (start, pause, ...) since the last query
    double last_query = 0;  // os().now() of the last query
    long state_lines = -1;  // state-change lines the VM log had shown then
    bool fallback_said = false;
    bool reported = false;  // a poll with log_state has asked (and reported) once
    // The events that carry the state between two queries (vbox_run.cpp): the state lines
    // read so far, the newest line's new state ("" = none yet), whether the events stopped
    // making sense (then every poll_interval asks, until the next start), and the state line
    // an own pause or resume makes due (by os().now(); < 0: none due) after `lines_at_action`.
    long parsed_lines = 0;
    std::string log_state;
    bool events_failed = false;
    double line_due_by = -1;
    long lines_at_action = 0;
  } poll_schedule;

  // The slot directory for the log readers, asked of the system on first use only.
  std::string slot_directory_cache;

  // The slot's space reserve is written and not given back yet (VBOX_VM::reserve_space).
  bool space_reserved = false;

  // The slot's copies of VirtualBox's logs, by the copy's path ("dravik/vm/vbox_log_copy.h").
  LOG_COPIES log_copies;

  // What the host showed of conditions that no run of the task can mend (the runner, the
  // slot writes, run control). The phases end the task temporarily on them, never with a
  // finish.
  struct HOST_CONDITIONS {
    // A write of the slot's files failed for want of space (ENOSPC, EDQUOT), or VirtualBox
    // said that its disk is full.
    bool disk_full = false;
    bool disk_full_said = false;  // the "no space left" line was written
    // The errno with which the slot could not be written for another reason than space
    // (EACCES, EPERM, EROFS, ...), found by VBOX_VM::probe_slot; 0 when it could.
    int slot_unwritable = 0;
    // dravik itself paused the VM (and has not resumed it since): any other pause is one
    // VirtualBox made by itself, on a runtime error of the host such as a full disk.
    bool paused_by_wrapper = false;
    // The tool could not be started: the errno of the last failed start (0 after a start that
    // worked), and how many starts in a row failed.
    int spawn_error = 0;
    int spawn_failures_in_a_row = 0;
    // The last failed start found no VBoxManage in any folder of PATH.
    bool tool_not_on_path = false;
    // The VM process was found stopped by a signal: since when (os().monotonic(); < 0: not
    // stopped) and with what CPU time; `hung` once it stayed so past the grace time.
    double stopped_since = -1;
    double stopped_cpu_time = 0;
    bool hung = false;
    // Runs of the tool that timed out one after the other (os().monotonic() at the start of
    // the first and the end of the last; since < 0: the last run finished).
    double timeouts_since = -1;
    double timeouts_until = -1;
    // The last failed start showed that VirtualBox's kernel driver is missing or unusable.
    bool kernel_driver_missing = false;
    // The last failed start's VM process ended during its start-up ("terminated unexpectedly
    // during startup"); with no VM log written, it never got to the VM.
    bool vm_process_died_early = false;
  } host_conditions;
};

#endif  // DRAVIK_VM_VM_RUN_STATE_H_
