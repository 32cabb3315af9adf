/*
 * Follows a growing log file and sorts its lines by what they tell. The tail keeps a byte offset
 * and an unfinished last line between polls, and hands new bytes to the line splitter, which
 * releases complete lines. The other functions keep no state and take one line or text at a time:
 * they strip the prefix, derive a VM state, or decide by case-sensitive substring search whether a
 * line is notable, expected noise or a likely cause of failure.
 */
#include "standins/clientsim/task_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

// The file is opened anew on each call, so a log that does not exist yet just yields no lines and
// is picked up once it appears.
void TASK_LOG_TAIL::poll(std::vector<std::string>& lines, size_t max_bytes) {
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  // A size below the offset means the content was replaced. The partial line belonged to the old
  // content and would be glued to the new first line if it were kept.
  if (st.st_size < offset_) {
    offset_ = 0;
    partial_.clear();
  }
  std::string chunk;
  if (st.st_size > offset_) {
    size_t want = static_cast<size_t>(st.st_size - offset_);
    if (want > max_bytes) want = max_bytes;
    chunk.resize(want);
    ssize_t n = pread(fd, chunk.data(), want, offset_);
    // Only bytes really read move the offset, so a failed or short read is made up for by the next
    // poll.
    chunk.resize(n > 0 ? static_cast<size_t>(n) : 0);
    offset_ += static_cast<long long>(chunk.size());
  }
  close(fd);
  partial_ += chunk;
  take_lines(partial_, lines);
}

void take_lines(std::string& buffer, std::vector<std::string>& lines, bool flush) {
  size_t start = 0;
  while (true) {
    size_t eol = buffer.find('\n', start);
    if (eol == std::string::npos) break;
    lines.push_back(buffer.substr(start, eol - start));
    start = eol + 1;
  }
  // Consumed lines are erased in one go after the loop, as start already points past them;
  // "a\nb\nc" yields a and b and leaves "c".
  buffer.erase(0, start);
  if ((flush && !buffer.empty()) || buffer.size() > 4096) {
    lines.push_back(buffer);
    buffer.clear();
  }
}

std::string strip_log_prefix(const std::string& line) {
  // In "2024-01-02 03:04:05 (123): Starting VM." close is 24 and open is 19, so the result starts
  // at 27, with "Starting VM.". A "): " found beyond position 40 is taken as part of the message.
  size_t close = line.find("): ");
  if (close == std::string::npos || close > 40) return line;
  size_t open = line.rfind(" (", close);
  if (open == std::string::npos) return line;
  // Everything before the parenthesis must look like a date and time; otherwise a message that
  // merely contains "): " would lose its beginning.
  for (size_t i = 0; i < open; i++) {
    char c = line[i];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == ' ')) {
      return line;
    }
  }
  return line.substr(close + 3);
}

void TASK_LOG_TAIL::skip_to_end() {
  struct stat st;
  // If the file is missing, the offset stays as it was, so on a new tail whatever is written later
  // is reported from its first byte.
  if (stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) offset_ = st.st_size;
  partial_.clear();
}

namespace {

struct STATE_RULE {
  const char* text;
  const char* state;
};

// Later rules in a line do not override earlier ones: the first match wins.
const STATE_RULE kRules[] = {
    {"Create VM.", "creating"},
    {"Register VM.", "registering"},
    {"Restore from previously saved snapshot.", "restoring"},
    {"Restore completed.", "restored"},
    {"Starting VM.", "starting"},
    {"Successfully started VM.", "running"},
    {"VM failed to start.", "failed to start"},
    {"Creating new snapshot for VM.", "checkpointing"},
    {"Checkpoint completed.", "running"},
    {"Powering off VM.", "powering off"},
    {"Successfully powered off VM.", "powered off"},
    {"VM Completion File Detected.", "completed"},
    {"Virtual machine exited.", "exited"},
    {"VM Premature Shutdown Detected.", "stopped early"},
    {"Removing VM from VirtualBox.", "removing"},
    {"Deregistering VM.", "removing"},
};

}  // namespace

bool vm_state_from_log_line(const std::string& line, std::string& state) {
  // The new state is passed on as the log spells it: "(old = 'PoweredOff', new = 'Running')" gives
  // "Running", not a word from the table. An empty name is rejected and the search goes on below.
  static const std::string change = "VM state change detected. (old = '";
  size_t p = line.find(change);
  if (p != std::string::npos) {
    size_t n = line.find("new = '", p);
    if (n != std::string::npos) {
      n += 7;
      size_t e = line.find('\'', n);
      if (e != std::string::npos && e > n) {
        state = line.substr(n, e - n);
        return true;
      }
    }
  }
  static const std::string no_longer = "It is in '";
  p = line.find(no_longer);
  if (p != std::string::npos && line.find("VM is no longer") != std::string::npos) {
    p += no_longer.size();
    size_t e = line.find('\'', p);
    if (e != std::string::npos && e > p) {
      state = line.substr(p, e - p);
      return true;
    }
  }
  // The fixed phrases are tried last, so a line that quotes a state itself takes precedence over
  // them.
  for (const auto& r : kRules) {
    if (line.find(r.text) != std::string::npos) {
      state = r.state;
      return true;
    }
  }
  return false;
}

bool is_notable_log_line(const std::string& line) {
  static const char* const kMarks[] = {
      "ERROR",           "NOTE:",         "WARNING:",       "Checkpoint completed.",
      "Premature",       "Completion File", "Virtual machine exited.", "client dead",
      "No heartbeat",    "no longer exists", "Preference change detected",
      "Checkpoint Interval is now", "Successfully started VM.", "Restore completed.",
      "called keldo_finish", "SIGSEGV", "SIGABRT", "SIGBUS", "SIGILL", "Exiting...",
      "Can't acquire lockfile", "standalone mode", "AddressSanitizer", "runtime error:",
      "Rescheduling", "Error in ", "Could not", "can't ", "Detected: VirtualBox", "): starting",
      "Trickle-Up Event", "sent trickle-up",
  };
  for (const char* m : kMarks) {
    if (line.find(m) != std::string::npos) return true;
  }
  return false;
}

bool is_expected_noise(const std::string& line) {
  static const char* const kNoise[] = {
      "Stale VirtualBox VM Log",  "VBOX_E_OBJECT_NOT_FOUND", "Could not find a registered machine",
      "Could not find file for the medium", "Could not find a snapshot",
  };
  for (const char* m : kNoise) {
    if (line.find(m) != std::string::npos) return true;
  }
  return false;
}

bool is_cause_line(const std::string& line) {
  // This test has to come first: "Could not find a registered machine" also contains the mark
  // "Could not" and would otherwise be quoted as a cause.
  if (is_expected_noise(line)) return false;
  // The wrapper's specific lines come before its summaries ("can't parse job file: -112"):
  // the job file's reader names the tag and the value or the file, a check names what is
  // missing. The first of them in a run is the one worth quoting.
  static const char* const kMarks[] = {"NOTE:",       "ERROR",        "Error in ",
                                       "can't ",      "Could not",    "Premature",
                                       "client dead", "No heartbeat", "bad value '",
                                       "has no value", "job file ",   "does not start with <",
                                       "not found",   "does not exist", "is missing"};
  for (const char* m : kMarks) {
    if (line.find(m) != std::string::npos) return true;
  }
  return false;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty string is found at every position, so the loop below would insert text without end.
    if (s.empty()) continue;
    size_t p = 0;
    while ((p = text.find(s, p)) != std::string::npos) {
      text.replace(p, s.size(), "(hidden)");
      // Skips the 8 characters of "(hidden)", so that a secret such as "hid" is not found again
      // inside its own replacement.
      p += 8;
    }
  }
  return text;
}
