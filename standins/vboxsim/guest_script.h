// The guest of a vboxsim VM: a script on the boot medium, and the state of its progress
// through it (which snapshots save and restores bring back).
//
// A medium is a guest script when its first line is "#vboxsim-guest". One command a line;
// '#' at the start of a line or after a blank starts a comment:
//   log TEXT | vmlog TEXT | work SECONDS [progress=FILE] [every=SECONDS] | sleep SECONDS
//   write FILE TEXT | append FILE TEXT | net SENT RECEIVED | floppy [TIMEOUT]
//   poweroff | abort | guru | idle
#ifndef STANDINS_VBOXSIM_GUEST_SCRIPT_H_
#define STANDINS_VBOXSIM_GUEST_SCRIPT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vboxsim {

constexpr std::string_view kGuestScriptMagic = "#vboxsim-guest";

struct GuestCommand {
  enum Kind { kLog, kVmLog, kWork, kSleep, kWrite, kAppend, kNet, kFloppy, kPowerOff, kAbort,
              kGuru, kIdle };
  Kind kind = kIdle;
  int line = 0;          // 1-based line in the script
  std::string text;      // log, vmlog, write, append
  std::string file;      // write, append, work's progress file
  double seconds = 0;    // work, sleep, floppy's time-out
  double every = 1.0;    // work: progress interval in seconds of work
  uint64_t sent = 0;     // net
  uint64_t received = 0;
};

struct GuestScript {
  std::vector<GuestCommand> commands;
  double total_work = 0;            // sum of every `work`
  std::vector<std::string> errors;  // "line N: ..." for each line that could not be parsed
};

bool IsGuestScript(std::string_view head);
// Parses the whole script; lines with errors are reported in `errors` and left out.
GuestScript ParseGuestScript(std::string_view text);

// Where the guest is: the command it is at, how much of it is left, and its counters.
struct GuestState {
  size_t pc = 0;             // index into GuestScript::commands
  double remaining = -1;     // seconds left of the current work/sleep/floppy; -1: not begun
  double work_done = 0;      // seconds of work done by the whole script so far
  double next_progress = 0;  // work_done at which the next progress line is due
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  bool finished = false;     // ran past the last command
};

std::string SerializeGuestState(const GuestState& s);
bool ParseGuestState(std::string_view text, GuestState* s);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_GUEST_SCRIPT_H_
