// Job state files: the wrapper's own record in the slot ("vbox_checkpoint.txt"), and the files
// through which the guest reports progress, completion and trickle-up messages in the shared
// directory ("shared/").
//
// The shared directory is written by the guest, so every file read from it is opened without
// following a symbolic link, without blocking on a FIFO, and only read when it is a regular
// file, with a bounded read. A link or a special file counts as a missing file.
//
// Every file is reached through the VM's host (`VBOX_VM::os()`), so a test can run these on a
// fake one; `read_guest_file` is in "dravik/host.h".
//
// Thread-safety: main thread only.

#ifndef DRAVIK_TASK_JOB_STATE_H_
#define DRAVIK_TASK_JOB_STATE_H_

#include <cstddef>
#include <string>

#include "dravik/client.h"
#include "dravik/host.h"
#include "dravik/task/task_options.h"
#include "dravik/vm/vbox_vm.h"
#include "support/error_numbers.h"

struct APP_INIT_DATA;

// Name of the checkpoint file in the slot directory.
inline constexpr const char* CHECKPOINT_FILENAME = "vbox_checkpoint.txt";
// Largest guest-written file the wrapper reads whole (completion file, trickle trigger files).
inline constexpr std::size_t MAX_GUEST_FILE_SIZE = 1 << 20;
// Longest first line of a completion file that can hold an exit status.
inline constexpr std::size_t MAX_STATUS_LINE = 1023;
// The status a task ends with when its completion file's first line is not an exit status:
// the runtime's "bad file format". Never 0: the guest did not say it succeeded.
inline constexpr int BAD_COMPLETION_STATUS = ERR_BAD_FORMAT;

// Replaces "vbox_checkpoint.txt" with the line "%f %f %d %d\n" (elapsed, cpu, `pf_host_port`,
// `remote_desktop_port`). The line goes to a temporary file in the slot that is flushed to disk
// and renamed over the old one, so the file is either the old or the new line, never torn.
// A failure leaves the old file and is noted on `vm` (`VBOX_VM::note_write_failure`).
void write_checkpoint(double elapsed, double cpu, VBOX_VM& vm);

// Sets elapsed, cpu, `vm.state.pf_host_port` and `vm.state.remote_desktop_port` from
// "vbox_checkpoint.txt", or all four to 0 when the file is missing or does not start with four
// numbers.
void read_checkpoint(double& elapsed, double& cpu, VBOX_VM& vm);

// Updates `fraction` from "shared/{task.fraction_done_filename}": among the whole lines in the
// file's last 32 bytes, the last one that starts with a number. A value outside 0..1 or not a
// number (NaN, an infinity), and text without any number, are ignored and logged, once per
// value in a row and at most ten times a run (`vm.state.refused_progress`). `fraction` is
// unchanged then, when no line holds anything (an empty file), and when the file cannot be
// opened or is not a regular file.
// The tail that `vm.state.stale_progress_tail` names is no progress (see there).
void read_fraction_done(double& fraction, const TASK_OPTIONS& task, VBOX_VM& vm);

// Sets the progress file as it is now aside (`vm.state.stale_progress_tail`): the guest starts
// afresh, and what the lost run wrote there is not its progress.
void set_aside_stale_progress(const TASK_OPTIONS& task, VBOX_VM& vm);

// True when "shared/{task.completion_trigger_file}" exists.
bool completion_file_exists(const TASK_OPTIONS& task, VBOX_VM& vm);

// Reads "shared/{task.completion_trigger_file}": `status` from its first line, `message` the
// following lines. The first line holds a decimal int, an optional sign and blanks around it;
// an empty or blank line means 0. Both 0 and "" when the file cannot be opened or is not a
// regular file. False, `status` BAD_COMPLETION_STATUS and a log line that shows the line
// (escaped, cut), when the first line holds anything else, a number out of int's range, or
// more than MAX_STATUS_LINE characters.
bool read_completion_file_info(unsigned long& status, std::string& message,
                               const TASK_OPTIONS& task, VBOX_VM& vm);

// True when the guest file "shared/{name}" is a symbolic link or not a regular file (a
// directory, FIFO, socket or device): such a file is never taken for the guest's word. Says so
// in one line, naming `role` ("completion trigger file", ...), the first time a path is
// refused for its reason; false (and forgotten) once the path is a regular file or gone.
bool guest_file_refused(VBOX_VM& vm, const std::string& name, const char* role);

// Sends the trickle-up "cpu_time" with the elapsed time `elapsed` to `client` when `period`
// seconds of elapsed time have passed since `last_report_time`, which it then becomes.
void check_trickle_period(CLIENT& client, double elapsed, double period, double& last_report_time);

// Sends `client` a trickle-up for each of `task.trickle_triggers` the guest wrote into "shared"
// (its name the variety, its text the body), then deletes the file. A link or a file too large
// to read is deleted, never followed or sent. A directory or special file cannot be read: that
// is logged once and it is left where it is (deleting a directory would not work) until the
// guest replaces it.
void check_trickle_triggers(const TASK_OPTIONS& task, CLIENT& client, VBOX_VM& vm);

// True when the client's version in `aid` is strictly newer than major.minor.release.
bool is_keldo_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release);

// True when the client reports an earlier acceleration failure in its init data: from 7.2.16
// on. The legacy note tells users that 7.2.16 or better may re-enable acceleration, so 7.2.16
// itself counts.
bool client_reports_acceleration_failures(APP_INIT_DATA& aid);

#endif  // DRAVIK_TASK_JOB_STATE_H_
