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
// Thread-safety: main thread only; the globals below are not locked.

#ifndef DRAVIK_TASK_JOB_STATE_H_
#define DRAVIK_TASK_JOB_STATE_H_

#include <cstddef>
#include <string>

#include "dravik/host.h"
#include "dravik/vm/vbox_vm.h"

struct APP_INIT_DATA;

// Seconds of wall-clock run time of the task while not suspended, over all runs; restored from
// the checkpoint file at start-up and advanced by the monitoring loop.
extern double elapsed_time;
// Seconds between two periodic trickle-ups of the elapsed time; 0 = off ("--trickle").
extern double trickle_period;
// `elapsed_time` at the last periodic trickle-up; 0 when the process starts.
extern double last_trickle_report_time;

// Name of the checkpoint file in the slot directory.
inline constexpr const char* CHECKPOINT_FILENAME = "vbox_checkpoint.txt";
// Largest guest-written file the wrapper reads whole (completion file, trickle trigger files).
inline constexpr std::size_t MAX_GUEST_FILE_SIZE = 1 << 20;

// Replaces "vbox_checkpoint.txt" with the line "%f %f %d %d\n" (elapsed, cpu, `pf_host_port`,
// `remote_desktop_port`). The line goes to a temporary file in the slot that is flushed to disk
// and renamed over the old one, so the file is either the old or the new line, never torn.
// Failures leave the old file and are not reported.
void write_checkpoint(double elapsed, double cpu, VBOX_VM& vm);

// Sets elapsed, cpu, `vm.state.pf_host_port` and `vm.state.remote_desktop_port` from
// "vbox_checkpoint.txt", or all four to 0 when the file is missing or does not start with four
// numbers.
void read_checkpoint(double& elapsed, double& cpu, VBOX_VM& vm);

// Updates `fraction` from "shared/{fraction_done_filename}": among the lines in the file's last
// 32 bytes, the last one that starts with a number, clamped to 0..1 (0 when none does).
// `fraction` is unchanged when the file cannot be opened or is not a regular file.
void read_fraction_done(double& fraction, VBOX_VM& vm);

// Reads "shared/{completion_trigger_file}": `status` from its first line (text-to-int rules;
// 0 when there is no number), `message` the following lines. Both 0 and "" when the file cannot
// be opened or is not a regular file.
void read_completion_file_info(unsigned long& status, std::string& message, VBOX_VM& vm);

// Sends the trickle-up "cpu_time" with the elapsed time when `trickle_period` seconds of
// elapsed time have passed since the last one.
void check_trickle_period();

// Sends a trickle-up for each of `vm.options().trickle_triggers` the guest wrote into "shared"
// (its name the variety, its text the body), then deletes the file. A link is deleted, never
// followed.
void check_trickle_triggers(VBOX_VM& vm);

// True when the client's version in `aid` is strictly newer than major.minor.release.
bool is_keldo_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release);

// True when the client reports an earlier acceleration failure in its init data: from 7.2.16
// on. The legacy note tells users that 7.2.16 or better may re-enable acceleration, so 7.2.16
// itself counts.
bool client_reports_acceleration_failures(APP_INIT_DATA& aid);

#endif  // DRAVIK_TASK_JOB_STATE_H_
