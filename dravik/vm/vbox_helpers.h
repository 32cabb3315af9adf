// The VM controller's readers of VirtualBox's texts: parsers for `VBoxManage` output and VM
// log lines. (The slot's copies of VirtualBox's logs are "dravik/vm/vbox_log_copy.h".)
//
// Every text handed to these functions comes from VirtualBox or from its logs and is treated
// as untrusted: any byte sequence is accepted, nothing is read past the text, and numbers that
// do not fit are refused rather than wrapped.
//
// Every function here is pure (no file, no process, no state) and may be called from any
// thread.

#ifndef DRAVIK_VM_VBOX_HELPERS_H_
#define DRAVIK_VM_VBOX_HELPERS_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vbox {

// The text behind the first `key` in `text` up to (not including) the next `stop` character,
// or to the end of `text` when there is none. Empty when `key` is absent; `found` (when given)
// tells the two cases apart.
std::string text_after(std::string_view text, std::string_view key, char stop,
                       bool* found = nullptr);

// ---- Installation ----------------------------------------------------------------------

// The version in a `--version` output: the first line that reads as one (three dotted
// numbers at the line's start, then at most a revision mark and build suffix without blanks,
// e.g. "7.1.4r165100" or "6.1.50_Ubuntur161033"), without its line end. Lines before it
// (the launcher's warnings) are ignored. Empty when no line reads as a version.
std::string parse_version_output(std::string_view output);

// ---- VM state ---------------------------------------------------------------------------

// The flags that one VM state name stands for.
struct VM_STATE_FLAGS {
  bool powered_on = false;
  bool paused = false;
  bool saving = false;
  bool restoring = false;
  bool crashed = false;
  bool known = false;  // the name is one of VirtualBox's states listed for the poll
};

// The state name of a `showvminfo --machinereadable` output: the text behind `VMState="` up
// to the next double quote. False when the key is absent.
bool parse_vm_state(std::string_view output, std::string& state);

// The flags for a state name (exact, case-sensitive). Unknown names give all flags clear and
// `known` false.
VM_STATE_FLAGS vm_state_flags(std::string_view state);

// ---- VM log ---------------------------------------------------------------------------------

// A VM log time stamp "H:M:S.F" at the start of a line, compared field by field.
struct LOG_TIMESTAMP {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int fraction = 0;
};

// Reads the four decimal fields at the start of `line` (each may be preceded by blanks, as
// "%d" allows, and may carry a sign). False when any is missing or does not fit in an int.
bool parse_log_timestamp(std::string_view line, LOG_TIMESTAMP& ts);

// True when `a` is strictly later than `b`.
bool timestamp_later(const LOG_TIMESTAMP& a, const LOG_TIMESTAMP& b);

// The VM process id in a VM log: the text behind the first "Process ID: " up to the line
// feed, stripped. False when absent, empty, not a decimal number, or not a positive int
// (0 or a negative id would address process groups or every process when signalled).
bool parse_process_id(std::string_view log, int& pid);

// Cuts a tail read of `buffer_size` bytes to a line boundary: when `text` is at least
// buffer_size - 115 bytes long, everything up to and including its first line feed goes (all
// of it when there is none).
void trim_tail_to_line(std::string& text, unsigned int buffer_size);

// The lines of `text` that end in a line feed, contain "Guest Log:" and have a readable time
// stamp later than `last`, in order; `last` advances to each relayed line's stamp. Each entry
// is the line from "Guest Log:" to its end.
std::vector<std::string> new_guest_log_entries(std::string_view text, LOG_TIMESTAMP& last);

// True when `text` contains any of `needles`.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);

// True when `text` shows that VirtualBox's kernel driver is missing or unusable: either wording
// of the launcher's warning ("The vboxdrv kernel module is not loaded.", the distributions'
// "The character device /dev/vboxdrv does not exist."), or the VM process's own error
// ("Kernel driver not installed", VERR_VM_DRIVER_*).
bool mentions_missing_kernel_driver(std::string_view text);

// What the volunteer is told then: the driver and the fix, in one sentence.
inline constexpr const char* KERNEL_DRIVER_MISSING_MESSAGE =
    "VirtualBox's kernel driver (vboxdrv) is not installed or not loaded: rebuild and load it "
    "(sudo /sbin/vboxconfig, or the distribution's virtualbox-dkms package), and the task "
    "goes on by itself.";
// A VM process that died before it wrote its log (a distribution's VM process says why only on
// a console nobody reads): a host problem, most often that driver.
inline constexpr const char* VM_PROCESS_DIED_EARLY_MESSAGE =
    "VirtualBox's VM process ended before it wrote its log, most often because its kernel "
    "driver (vboxdrv) is not loaded: rebuild and load it (sudo /sbin/vboxconfig, or the "
    "distribution's virtualbox-dkms package), and the task goes on by itself.";

// ---- Snapshots -------------------------------------------------------------------------------

// The UUIDs that a clean-up of the snapshot listing deletes, in the order they are deleted:
// lines walked from the one that ends at the last line feed up to the first; the walk ends
// at a line with "does not have any snapshots"; with `delete_active` false a line with "*"
// is kept; a line without "(UUID: " is skipped.
std::vector<std::string> stale_snapshot_uuids(std::string_view listing, bool delete_active);

// The whole seconds of `elapsed_time` (truncated toward zero), as a decimal text without sign;
// "0" for negative or non-finite values.
std::string snapshot_seconds(double elapsed_time);

// ---- Statistics -------------------------------------------------------------------------

// The sum of every counter value `c="..."` of a `debugvm statistics` output. A value that is
// not a finite decimal number counts as 0.
double sum_statistics_counters(std::string_view output);

// True when `output` is the tool's answer that the VM has no running session ("Machine 'N' is
// not currently running", with or without the full stop the real tool ends it with): no retry
// of a command that needs a running VM can change it.
bool says_vm_not_running(std::string_view output);

}  // namespace vbox

#endif  // DRAVIK_VM_VBOX_HELPERS_H_
