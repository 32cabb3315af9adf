/*
 * Picks versions, VM states, time stamps, process ids, snapshot UUIDs and counter sums out of text
 * that VirtualBox prints or logs. Single values go through `text_after`, which finds a key and
 * copies up to a stop character; the caller then checks or converts that copy. Log relaying chains
 * three steps: `new_guest_log_entries` splits lines, `parse_log_timestamp` reads the stamp and
 * `timestamp_later` compares it with the caller's `last`. Nothing is remembered between calls, so
 * progress lives in the caller's arguments. The parsers that return bool write their result only
 * on success.
 */
#include "dravik/vm/vbox_helpers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace vbox {

std::string text_after(std::string_view text, std::string_view key, char stop, bool* found) {
  size_t pos = text.find(key);
  if (found) *found = pos != std::string_view::npos;
  if (pos == std::string_view::npos) return std::string();
  pos += key.size();
  // The search starts behind the key, so a key that itself holds the stop character, such as
  // `VMState="`, does not end its own value. A key at the very end of the text gives an empty
  // string with `found` true.
  size_t end = text.find(stop, pos);
  if (end == std::string_view::npos) end = text.size();
  return std::string(text.substr(pos, end - pos));
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one or more digits at text[pos].
bool skip_digits(std::string_view text, size_t& pos) {
  size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos > start;
}

// A version line: three dotted numbers at its very start, then only the characters of a
// revision mark or build suffix ("r165100", "_Ubuntu", "_BETA1"), no blank.
bool reads_as_version(std::string_view line) {
  // "7.1.4r165100" passes: 7, 1 and 4 are the three numbers and "r165100" holds only allowed
  // characters. "7.1" fails on the missing second dot, and a warning line fails at its first
  // character.
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= line.size() || line[pos] != '.') return false;
      ++pos;
    }
    if (!skip_digits(line, pos)) return false;
  }
  for (; pos < line.size(); ++pos) {
    char c = line[pos];
    bool allowed = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                   c == '-' || c == '.' || c == '+' || c == '~';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

std::string parse_version_output(std::string_view output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    // `reads_as_version` refuses blanks and carriage returns, so line ends such as "\r\n" have to
    // be stripped first or a good version would be passed over.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (reads_as_version(line)) return std::string(line);
    // Behind a last line without a line feed this is one past the size, which ends the loop.
    start = end + 1;
  }
  return std::string();
}

bool parse_vm_state(std::string_view output, std::string& state) {
  bool found = false;
  // The `="` in the key keeps longer names that begin with VMState, such as `VMStateChangeTime=`,
  // from matching.
  std::string value = text_after(output, "VMState=\"", '"', &found);
  if (!found) return false;
  state = value;
  return true;
}

VM_STATE_FLAGS vm_state_flags(std::string_view state) {
  struct ROW {
    std::string_view name;
    bool paused, saving, restoring;
  };
  // A name in this table means powered on, even while pausing, saving or restoring. Names in
  // neither this table nor the crash test below, "poweroff" for one, return with `known` false.
  static const ROW live[] = {
      {"running", false, false, false},
      {"paused", true, false, false},
      {"starting", false, false, false},
      {"stopping", false, false, false},
      {"saving", false, true, false},
      {"restoring", false, false, true},
      {"livesnapshotting", false, false, false},
      {"onlinesnapshotting", false, false, false},  // 7.0's name for a snapshot of a live VM
      {"deletingsnapshotlive", false, false, false},
      {"deletingsnapshotlivepaused", false, false, false},
  };
  VM_STATE_FLAGS flags;
  for (const ROW& row : live) {
    if (state == row.name) {
      flags.known = true;
      flags.powered_on = true;
      flags.paused = row.paused;
      flags.saving = row.saving;
      flags.restoring = row.restoring;
      return flags;
    }
  }
  // "aborted-saved" (7.0 on): a saved state whose VM process died.
  if (state == "aborted" || state == "aborted-saved" || state == "gurumeditation") {
    flags.known = true;
    flags.crashed = true;
  }
  return flags;
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%d" field at `pos`: blanks, an optional sign, at least one digit; fails on overflow.
bool read_int(std::string_view s, size_t& pos, int& out) {
  while (pos < s.size() && is_space(s[pos])) pos++;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  size_t start = pos;
  long long value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    // Checked at each digit so that `value` cannot overflow however long the number is. One above
    // INT_MAX is let through for the sake of -2147483648; without a minus sign, 2147483648 is
    // refused by the range check below.
    if (value > static_cast<long long>(INT_MAX) + 1) return false;
    pos++;
  }
  if (pos == start) return false;
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return false;
  out = static_cast<int>(value);
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  pos++;
  return true;
}

}  // namespace

bool parse_log_timestamp(std::string_view line, LOG_TIMESTAMP& ts) {
  size_t pos = 0;
  // Parsed into a local so that a line failing half-way leaves `ts` untouched. "00:01:12.345678 x"
  // gives 0, 1, 12 and 345678; whatever follows the fourth number is not looked at.
  LOG_TIMESTAMP t;
  if (!read_int(line, pos, t.hour) || !expect(line, pos, ':') || !read_int(line, pos, t.minute) ||
      !expect(line, pos, ':') || !read_int(line, pos, t.second) || !expect(line, pos, '.') ||
      !read_int(line, pos, t.fraction)) {
    return false;
  }
  ts = t;
  return true;
}

bool timestamp_later(const LOG_TIMESTAMP& a, const LOG_TIMESTAMP& b) {
  if (a.hour != b.hour) return a.hour > b.hour;
  if (a.minute != b.minute) return a.minute > b.minute;
  if (a.second != b.second) return a.second > b.second;
  return a.fraction > b.fraction;
}

bool parse_process_id(std::string_view log, int& pid) {
  bool found = false;
  std::string value = text_after(log, "Process ID: ", '\n', &found);
  if (!found) return false;
  size_t start = 0;
  while (start < value.size() && is_space(value[start])) start++;
  size_t end = value.size();
  while (end > start && is_space(value[end - 1])) end--;
  if (start == end) return false;
  std::string_view digits(value.data() + start, end - start);
  int parsed = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // `from_chars` stops at the first character that is no digit, so the end pointer must be checked
  // too: "1234x" would otherwise pass as 1234.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || parsed <= 0) return false;
  pid = parsed;
  return true;
}

void trim_tail_to_line(std::string& text, unsigned int buffer_size) {
  // The first test keeps the unsigned subtraction from wrapping; a buffer of 115 or less always
  // gets cut. With a buffer of 8000, a text of 7884 bytes stays whole and one of 7885 loses its
  // first line.
  if (buffer_size > 115 && text.size() < buffer_size - 115) return;
  size_t lf = text.find('\n');
  if (lf == std::string::npos) {
    text.clear();
  } else {
    text.erase(0, lf + 1);
  }
}

std::vector<std::string> new_guest_log_entries(std::string_view text, LOG_TIMESTAMP& last) {
  std::vector<std::string> entries;
  size_t start = 0;
  // The step runs on `continue` as well, so skipped lines still move `start` on. Text behind the
  // last line feed is left out; a later read can deliver it once its line is complete.
  for (size_t lf = text.find('\n'); lf != std::string_view::npos;
       start = lf + 1, lf = text.find('\n', start)) {
    std::string_view line = text.substr(start, lf - start);
    size_t key = line.find("Guest Log:");
    if (key == std::string_view::npos) continue;
    LOG_TIMESTAMP ts;
    // A stamp equal to `last` is refused too, so reading the same tail again relays nothing twice.
    if (!parse_log_timestamp(line, ts) || !timestamp_later(ts, last)) continue;
    last = ts;
    entries.emplace_back(line.substr(key));
  }
  return entries;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool mentions_missing_kernel_driver(std::string_view text) {
  return contains_any(text, {"WARNING: The vboxdrv kernel module is not loaded.",
                             "WARNING: The character device /dev/vboxdrv does not exist.",
                             "Kernel driver not installed", "VERR_VM_DRIVER_"});
}

std::vector<std::string> stale_snapshot_uuids(std::string_view listing, bool delete_active) {
  // The added first line gives the listing's own first line a line feed before it, which the
  // backward walk needs to find where that line begins. For "A\nB\n" the walk yields B, then A,
  // and stops at the added line.
  std::string text = " \n";
  text.append(listing);
  std::vector<std::string> uuids;
  size_t end = text.rfind('\n');
  while (end != std::string::npos && end > 0) {
    size_t begin = text.rfind('\n', end - 1);
    if (begin == std::string::npos) break;
    std::string_view line(text.data() + begin + 1, end - begin - 1);
    end = begin;
    if (line.find("does not have any snapshots") != std::string_view::npos) break;
    if (!delete_active && line.find('*') != std::string_view::npos) continue;
    bool found = false;
    std::string uuid = text_after(line, "(UUID: ", ')', &found);
    if (!found) continue;
    uuids.push_back(uuid);
  }
  return uuids;
}

std::string snapshot_seconds(double elapsed_time) {
  if (!std::isfinite(elapsed_time) || elapsed_time < 0) return "0";
  char buf[512];
  // `%.0f` alone would round 12.9 to 13; `floor` first makes it 12. The largest finite double has
  // 309 digits, so the buffer holds any value.
  snprintf(buf, sizeof(buf), "%.0f", std::floor(elapsed_time));
  return buf;
}

double sum_statistics_counters(std::string_view output) {
  static constexpr std::string_view key = "c=\"";
  double sum = 0;
  for (size_t pos = output.find(key); pos != std::string_view::npos; pos = output.find(key, pos)) {
    pos += key.size();
    size_t end = output.find('"', pos);
    if (end == std::string_view::npos) end = output.size();
    double value = 0;
    auto [ptr, ec] = std::from_chars(output.data() + pos, output.data() + end, value,
                                     std::chars_format::general);
    (void)ptr;
    // `from_chars` also accepts "inf" and "nan", and one such value would spoil the whole sum.
    if (ec == std::errc() && std::isfinite(value)) sum += value;
    pos = end;
  }
  return sum;
}

bool says_vm_not_running(std::string_view output) {
  // The needle starts at the quote that closes the machine name, so it matches whatever the VM is
  // called.
  return output.find("' is not currently running") != std::string_view::npos;
}

}  // namespace vbox
