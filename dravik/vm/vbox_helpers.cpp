#include "dravik/vm/vbox_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "support/error_numbers.h"
#include "support/unique_fd.h"

namespace vbox {

std::string text_after(std::string_view text, std::string_view key, char stop, bool* found) {
  size_t pos = text.find(key);
  if (found) *found = pos != std::string_view::npos;
  if (pos == std::string_view::npos) return std::string();
  pos += key.size();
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
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (reads_as_version(line)) return std::string(line);
    start = end + 1;
  }
  return std::string();
}

std::string default_vbox_user_home(const std::string& home) {
  std::string legacy = home + "/.VirtualBox";
  struct stat st;
  if (stat(legacy.c_str(), &st) == 0) return legacy;
  return home + "/.config/VirtualBox";
}

bool parse_vm_state(std::string_view output, std::string& state) {
  bool found = false;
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
  if (ec != std::errc() || ptr != digits.data() + digits.size() || parsed <= 0) return false;
  pid = parsed;
  return true;
}

void trim_tail_to_line(std::string& text, unsigned int buffer_size) {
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
  for (size_t lf = text.find('\n'); lf != std::string_view::npos;
       start = lf + 1, lf = text.find('\n', start)) {
    std::string_view line = text.substr(start, lf - start);
    size_t key = line.find("Guest Log:");
    if (key == std::string_view::npos) continue;
    LOG_TIMESTAMP ts;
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
    if (ec == std::errc() && std::isfinite(value)) sum += value;
    pos = end;
  }
  return sum;
}

bool says_vm_not_running(std::string_view output) {
  return output.find("' is not currently running") != std::string_view::npos;
}

// ---- Incremental log copies ---------------------------------------------------------------

namespace {

// What this process last made of one copy. Both files stay open between refreshes, so a log
// that only grew costs one stat, one fstat, one read and one write.
struct COPY_RECORD {
  UNIQUE_FD source;  // the source file as last copied
  UNIQUE_FD copy;    // the copy, written at explicit offsets
  dev_t source_dev = 0;
  ino_t source_ino = 0;
  struct timespec source_mtime = {};
  off_t copied = 0;      // bytes of the source now in the copy
  std::string tail;      // the copy's last kTailBytes bytes
  long state_lines = 0;  // VM state changes among the bytes copied
};

std::map<std::string, COPY_RECORD>& copy_records() {
  static std::map<std::string, COPY_RECORD> records;
  return records;
}

// Bytes compared at the end of what was copied, to notice a source rewritten in place.
constexpr size_t kSeamBytes = 64;
constexpr size_t kChunk = 65536;

constexpr std::string_view kStateLine = "Changing the VM state from '";

// Counts the state-change lines in n new bytes, also one that straddles the previous bytes
// (still at the end of the tail).
long count_state_lines(const std::string& tail, const char* p, size_t n) {
  long count = 0;
  std::string_view text(p, n);
  for (size_t at = text.find(kStateLine); at != std::string_view::npos;
       at = text.find(kStateLine, at + 1)) {
    count++;
  }
  size_t keep = std::min(tail.size(), kStateLine.size() - 1);
  std::string seam = tail.substr(tail.size() - keep);
  seam.append(p, std::min(n, kStateLine.size() - 1));
  size_t at = seam.find(kStateLine);
  if (at != std::string::npos && at < keep) count++;
  return count;
}

void keep_tail(std::string& tail, const char* p, size_t n) {
  if (n >= LOG_TAIL_BYTES) {
    tail.assign(p + n - LOG_TAIL_BYTES, LOG_TAIL_BYTES);
    return;
  }
  tail.append(p, n);
  if (tail.size() > LOG_TAIL_BYTES) tail.erase(0, tail.size() - LOG_TAIL_BYTES);
}

ssize_t pread_some(int fd, char* buf, size_t n, off_t offset) {
  for (;;) {
    ssize_t r = pread(fd, buf, n, offset);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Copies the source from `from` up to `size` (or its end, if sooner) into the copy at the same
// offsets, keeping the tail. The bytes copied, or a negative error code.
long long copy_range(COPY_RECORD& rec, off_t from, off_t size, HOST& host, const std::string& copy,
                     int& write_error) {
  static char buf[kChunk];
  long long total = 0;
  while (from < size) {
    size_t want =
        static_cast<size_t>(size - from) < kChunk ? static_cast<size_t>(size - from) : kChunk;
    ssize_t r = pread_some(rec.source.get(), buf, want, from);
    if (r < 0) return ERR_FREAD;
    if (r == 0) break;
    write_error = host.write_file_data(copy, rec.copy.get(), buf, static_cast<size_t>(r), from);
    if (write_error) return ERR_FWRITE;
    rec.state_lines += count_state_lines(rec.tail, buf, static_cast<size_t>(r));
    keep_tail(rec.tail, buf, static_cast<size_t>(r));
    from += r;
    total += r;
  }
  return total;
}

// Appends what the source gained, after checking that the seam still matches. False when the
// source was rewritten in place (the caller copies it whole).
bool append_growth(COPY_RECORD& rec, const struct stat& ss, int& error, HOST& host,
                   const std::string& copy, int& write_error) {
  static char buf[kChunk];
  size_t seam =
      rec.copied < static_cast<off_t>(kSeamBytes) ? static_cast<size_t>(rec.copied) : kSeamBytes;
  off_t at = rec.copied - static_cast<off_t>(seam);
  off_t gained = ss.st_size - rec.copied;
  size_t want = seam + static_cast<size_t>(gained < static_cast<off_t>(kChunk - seam)
                                               ? gained
                                               : static_cast<off_t>(kChunk - seam));
  // One read: the seam and the first of the new bytes.
  ssize_t r = pread_some(rec.source.get(), buf, want, at);
  if (r < static_cast<ssize_t>(seam) || rec.tail.size() < seam ||
      memcmp(buf, rec.tail.data() + rec.tail.size() - seam, seam) != 0) {
    return false;
  }
  size_t fresh = static_cast<size_t>(r) - seam;
  if (fresh)
    write_error = host.write_file_data(copy, rec.copy.get(), buf + seam, fresh, rec.copied);
  if (write_error) {
    error = ERR_FWRITE;
    return true;
  }
  rec.state_lines += count_state_lines(rec.tail, buf + seam, fresh);
  keep_tail(rec.tail, buf + seam, fresh);
  rec.copied += static_cast<off_t>(fresh);
  if (rec.copied < ss.st_size) {
    long long n = copy_range(rec, rec.copied, ss.st_size, host, copy, write_error);
    if (n < 0) {
      error = static_cast<int>(n);
      return true;
    }
    rec.copied += n;
  }
  rec.source_mtime = ss.st_mtim;
  return true;
}

}  // namespace

int refresh_log_copy(const std::string& source, const std::string& copy, HOST& host,
                     int* write_error) {
  int ignored_error = 0;
  int& werr = write_error ? *write_error : ignored_error;
  werr = 0;
  auto& records = copy_records();
  struct stat ss;
  if (stat(source.c_str(), &ss) != 0) {
    records.erase(copy);
    return errno == ENOENT ? ERR_NOT_FOUND : ERR_FOPEN;
  }
  auto it = records.find(copy);
  long state_lines = 0;
  if (it != records.end()) {
    COPY_RECORD& rec = it->second;
    state_lines = rec.state_lines;
    struct stat ds;
    if (fstat(rec.copy.get(), &ds) == 0 && ds.st_nlink > 0 && ds.st_size == rec.copied &&
        ss.st_dev == rec.source_dev && ss.st_ino == rec.source_ino && ss.st_size >= rec.copied) {
      if (ss.st_size == rec.copied && same_time(ss.st_mtim, rec.source_mtime)) return 0;
      int error = 0;
      if (append_growth(rec, ss, error, host, copy, werr)) {
        if (error) {
          // The copy keeps what it had before this refresh, never a half-written tail.
          if (ftruncate(rec.copy.get(), rec.copied) != 0) unlink(copy.c_str());
          records.erase(it);
        }
        return error;
      }
    }
    records.erase(it);
  }

  COPY_RECORD rec;
  rec.state_lines = state_lines;
  rec.source.reset(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (rec.source.get() < 0 || fstat(rec.source.get(), &ss) != 0) return ERR_FOPEN;
  // A whole copy is made beside the old one and renamed over it once complete: a copy cut
  // short would pass for the whole log, while the old one is at least a whole earlier log.
  std::string fresh = copy + ".new";
  rec.copy.reset(open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (rec.copy.get() < 0) return ERR_FOPEN;
  // Owner and permissions as the source's, like any copy in the slot; failures don't matter.
  int ignored = fchown(rec.copy.get(), ss.st_uid, ss.st_gid);
  ignored = fchmod(rec.copy.get(), ss.st_mode & 07777);
  (void)ignored;
  long long n = copy_range(rec, 0, ss.st_size, host, copy, werr);
  if (n < 0 || rename(fresh.c_str(), copy.c_str()) != 0) {
    unlink(fresh.c_str());
    return n < 0 ? static_cast<int>(n) : ERR_FWRITE;
  }
  rec.source_dev = ss.st_dev;
  rec.source_ino = ss.st_ino;
  rec.source_mtime = ss.st_mtim;
  rec.copied = n;
  records[copy] = std::move(rec);
  return 0;
}

long log_copy_state_lines(const std::string& copy) {
  auto& records = copy_records();
  auto it = records.find(copy);
  return it == records.end() ? -1 : it->second.state_lines;
}

const std::string* log_copy_tail(const std::string& copy) {
  auto& records = copy_records();
  auto it = records.find(copy);
  return it == records.end() ? nullptr : &it->second.tail;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace vbox
