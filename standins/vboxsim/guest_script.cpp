/*
 * Turns the text of a guest script into commands, and a guest's progress into text and back. The
 * parser works line by line: it cuts the comment, splits the words, fills one command, and files
 * the line under either commands or errors, so one bad line does not stop the rest. A saved
 * progress names its command by index, so it fits the script it was taken from.
 */
#include "standins/vboxsim/guest_script.h"

#include <algorithm>
#include <cstdio>

#include "standins/vboxsim/util.h"

namespace vboxsim {

bool IsGuestScript(std::string_view head) {
  // Without a newline the whole head counts as the first line.
  size_t nl = head.find('\n');
  std::string first = Trim(head.substr(0, nl));
  return first == kGuestScriptMagic;
}

namespace {

// The line without its comment: '#' at the start or after a blank.
std::string StripComment(std::string_view line) {
  for (size_t i = 0; i < line.size(); i++) {
    // There is no quoting: "log a#b" keeps its '#', while "log a # b" becomes "log a".
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return Trim(line.substr(0, i));
    }
  }
  return Trim(line);
}

// The rest of the line after `n` words, with the blank that separates them removed.
std::string RestAfterWords(std::string_view line, int n) {
  size_t i = 0;
  for (int w = 0; w < n; w++) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
  }
  // Skips one blank only, so further blanks belong to the text: for "write f  two" and n = 2 the
  // rest is " two". A line that ends with its last counted word gives "".
  if (i < line.size()) i++;
  return std::string(line.substr(std::min(i, line.size())));
}

bool ParseSeconds(const std::string& s, double* out) {
  // A NaN fails both comparisons and is refused. *out may be overwritten even when this returns
  // false; the caller then drops the command.
  return ParseDouble(s, out) && *out >= 0 && *out < 1e9;
}

}  // namespace

GuestScript ParseGuestScript(std::string_view text) {
  GuestScript script;
  int line_no = 0;
  // The magic first line needs no case of its own: it starts with '#' and is stripped to nothing
  // like a comment. line_no still counts it, so errors show the line as an editor does.
  for (const std::string& raw : Split(text, '\n')) {
    line_no++;
    std::string line = StripComment(raw);
    if (line.empty()) continue;
    std::vector<std::string> w = SplitWhitespace(line);
    GuestCommand c;
    c.line = line_no;
    std::string error;
    const std::string& op = w[0];
    if (op == "log" || op == "vmlog") {
      c.kind = op == "log" ? GuestCommand::kLog : GuestCommand::kVmLog;
      c.text = RestAfterWords(line, 1);
    } else if (op == "work") {
      c.kind = GuestCommand::kWork;
      if (w.size() < 2 || !ParseSeconds(w[1], &c.seconds)) {
        error = "work needs SECONDS";
      }
      for (size_t i = 2; i < w.size() && error.empty(); i++) {
        // "progress=" is 9 characters long; without a file name after it the option falls through
        // to the unknown-option error.
        if (w[i].rfind("progress=", 0) == 0 && w[i].size() > 9) {
          c.file = w[i].substr(9);
        } else if (w[i].rfind("every=", 0) == 0) {
          // An interval of 0 is refused here although ParseSeconds allows it, since progress would
          // never get past the next due point.
          if (!ParseSeconds(w[i].substr(6), &c.every) || c.every <= 0) error = "bad every=";
        } else {
          error = "unknown work option '" + w[i] + "'";
        }
      }
    } else if (op == "sleep") {
      c.kind = GuestCommand::kSleep;
      if (w.size() != 2 || !ParseSeconds(w[1], &c.seconds)) error = "sleep needs SECONDS";
    } else if (op == "write" || op == "append") {
      c.kind = op == "write" ? GuestCommand::kWrite : GuestCommand::kAppend;
      if (w.size() < 2) {
        error = op + " needs FILE";
      } else {
        c.file = w[1];
        c.text = RestAfterWords(line, 2);
      }
    } else if (op == "net") {
      c.kind = GuestCommand::kNet;
      if (w.size() != 3 || !ParseUint64(w[1], &c.sent) || !ParseUint64(w[2], &c.received)) {
        error = "net needs SENT RECEIVED";
      }
    } else if (op == "floppy") {
      c.kind = GuestCommand::kFloppy;
      // The default time-out; ParseSeconds replaces it when the line gives one.
      c.seconds = 60;
      if (w.size() > 2 || (w.size() == 2 && !ParseSeconds(w[1], &c.seconds))) {
        error = "floppy takes an optional TIMEOUT";
      }
    } else if (op == "poweroff" || op == "abort" || op == "guru" || op == "idle") {
      c.kind = op == "poweroff" ? GuestCommand::kPowerOff
               : op == "abort"  ? GuestCommand::kAbort
               : op == "guru"   ? GuestCommand::kGuru
                                : GuestCommand::kIdle;
      if (w.size() != 1) error = op + " takes no arguments";
    } else {
      error = "unknown command '" + op + "'";
    }
    if (!error.empty()) {
      script.errors.push_back("line " + std::to_string(line_no) + ": " + error);
      continue;
    }
    // Added after the error check, so total_work matches the commands that are kept.
    if (c.kind == GuestCommand::kWork) script.total_work += c.seconds;
    script.commands.push_back(std::move(c));
  }
  return script;
}

std::string SerializeGuestState(const GuestState& s) {
  char buf[512];
  // The keys must stay those ParseGuestState looks for. A remaining of -1 is written as
  // -1.000000000 and so comes back as "not begun".
  std::snprintf(buf, sizeof buf,
                "vboxsim-saved-state 1\npc=%zu\nremaining=%.9f\nwork_done=%.9f\n"
                "next_progress=%.9f\ntx=%llu\nrx=%llu\nfinished=%d\n",
                s.pc, s.remaining, s.work_done, s.next_progress,
                static_cast<unsigned long long>(s.tx_bytes),
                static_cast<unsigned long long>(s.rx_bytes), s.finished ? 1 : 0);
  return buf;
}

bool ParseGuestState(std::string_view text, GuestState* out) {
  std::vector<std::string> lines = Split(text, '\n');
  // The first line is the one hard requirement. Below it, unknown keys and values that do not
  // parse are skipped and leave the field's default, so "remaining=abc" yields -1.
  if (lines.empty() || lines[0] != "vboxsim-saved-state 1") return false;
  GuestState s;
  for (size_t i = 1; i < lines.size(); i++) {
    size_t eq = lines[i].find('=');
    if (eq == std::string::npos) continue;
    std::string k = lines[i].substr(0, eq), v = lines[i].substr(eq + 1);
    uint64_t u = 0;
    double d = 0;
    if (k == "pc" && ParseUint64(v, &u)) {
      s.pc = static_cast<size_t>(u);
    } else if (k == "remaining" && ParseDouble(v, &d)) {
      s.remaining = d;
    } else if (k == "work_done" && ParseDouble(v, &d)) {
      s.work_done = d;
    } else if (k == "next_progress" && ParseDouble(v, &d)) {
      s.next_progress = d;
    } else if (k == "tx" && ParseUint64(v, &u)) {
      s.tx_bytes = u;
    } else if (k == "rx" && ParseUint64(v, &u)) {
      s.rx_bytes = u;
    } else if (k == "finished") {
      s.finished = v == "1";
    }
  }
  *out = s;
  return true;
}

}  // namespace vboxsim
