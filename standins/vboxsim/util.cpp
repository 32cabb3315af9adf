/*
 * Wraps system calls and standard library parsing in small functions that report failure through a
 * bool or a reserved value, such as -1 from FileSize or 0 from ProcessStartTicks. The higher-level
 * ones build on the lower: CopyFile is ReadFile followed by WriteFileAtomic, AbsolutePath uses
 * Split, and ProcessAlive compares what ProcessStartTicks reads from /proc. The parsers store
 * their result only on success, so a caller's previous value survives bad input. The one piece of
 * lasting state is the random generator, which is separate for each thread.
 */
#include "standins/vboxsim/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

namespace vboxsim {

// Narrows [b, e) from both ends. The b < e tests stop the scans on blank input, which yields an
// empty string.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) e--;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> SplitWhitespace(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
    size_t b = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
    // Trailing whitespace leaves b equal to i, so no empty field is ever added. ProcessStartTicks
    // relies on this for its field positions.
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  // The loop runs one step past the last character so that the final piece is emitted too. Empty
  // pieces are kept: "a//b" split at '/' gives "a", "", "b", and an empty text gives one empty
  // piece.
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(b, i - b));
      b = i + 1;
    }
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8 characters
    // pass through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

bool ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports overflow through ec and stops at the first character it cannot use, so both
  // checks are needed: "12x" parses as 12 but leaves ptr short of the end.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

bool ParseUint64(std::string_view s, uint64_t* out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

bool ParseDouble(std::string_view s, double* out) {
  if (s.empty()) return false;
  std::string tmp(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(tmp.c_str(), &end);
  // The end pointer is compared with the whole length, so trailing text or an embedded NUL is
  // rejected. The isfinite test is needed because strtod accepts "inf" and "nan" without setting
  // errno.
  if (errno != 0 || end != tmp.c_str() + tmp.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool ParseHex32(std::string_view s, uint32_t* out) {
  // from_chars does not accept a "0x" prefix itself, so it is cut here. A bare "0x" keeps its
  // prefix and then fails, because parsing stops at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string FormatDouble(double v, int precision) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  return buf;
}

bool GlobMatch(std::string_view p, std::string_view t) {
  // star is the position of the last '*' seen, and mark is where the text it has not yet absorbed
  // begins. Remembering only the latest '*' is enough, so no recursion is needed.
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      pi++;
      ti++;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' absorbs one more character and matching resumes right after it.
      // With "a*c" and "abcc", the '*' first takes "b", the 'c' matches too early, and the retry
      // makes it take "bc" so that the final 'c' ends both strings.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  return pi == p.size();
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // This bound must come before the loop, which reads s[i + 1] up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects encodings longer than necessary, surrogates and values above U+10FFFF. The bytes C0
  // 80, for example, decode to 0 with n == 2 and are refused because 0 is below 0x80.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string JsonStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t k = 0; k < items.size(); k++) {
    if (k) out += ',';
    out += '"';
    const std::string& s = items[k];
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
        i++;
      } else if (c < 0x20 || c == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
        i++;
      } else {
        size_t n = Utf8SequenceLength(s, i);
        if (n == 0) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
          i++;
        } else {
          out.append(s, i, n);
          i += n;
        }
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

// A file longer than max_bytes is cut there and still counts as success. If opening fails, *out is
// untouched; if a later read fails, it holds the part already read.
bool ReadFile(const std::string& path, std::string* out, size_t max_bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[16384];
  bool ok = true;
  while (out->size() < max_bytes) {
    // Capping each request at the remaining allowance keeps *out from ever exceeding max_bytes.
    ssize_t n = read(fd, buf, std::min(sizeof buf, max_bytes - out->size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

bool ReadFileHead(const std::string& path, size_t max_bytes, std::string* out) {
  return ReadFile(path, out, max_bytes);
}

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  // write() may accept only part of the data, so the loop advances by what was taken. An
  // interrupted call is retried with the same position.
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const std::string& data, int mode) {
  // One fixed name: writers of a file are serialised (the home lock, or a single writer), so a
  // temporary left by a killed writer is simply replaced by the next write.
  std::string tmp = path + "-tmp";
  // O_TRUNC discards what an earlier writer may have left in the temporary. The mode applies only
  // when the file is created, and the umask still reduces it.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data.data(), data.size());
  // The data must reach the disk before the rename. Otherwise a crash could leave the new name
  // pointing at incomplete contents.
  if (ok && fdatasync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    int saved = errno;  // callers tell a full disk from other failures
    unlink(tmp.c_str());
    errno = saved;
  }
  return ok;
}

bool AppendFile(const std::string& path, std::string_view data, int mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data.data(), data.size());
  close(fd);
  return ok;
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing. The directory,
  // file and size checks below use stat and look at the link's target.
  return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

bool MakeDirs(const std::string& path, int mode) {
  if (path.empty()) return false;
  if (IsDirectory(path)) return true;
  std::string parent = DirName(path);
  // Recursion creates missing parents first and ends at an existing directory, at the latest "/"
  // or ".", which DirName returns for paths with nothing further above them.
  if (parent != path && !parent.empty() && !IsDirectory(parent)) {
    if (!MakeDirs(parent, mode)) return false;
  }
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  // EEXIST is a success if a directory is there now. This covers another process creating it in
  // between, and also "a/b/", where the recursion on "a/b" has already made it.
  return errno == EEXIST && IsDirectory(path);
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool RemoveDirIfEmpty(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool CopyFile(const std::string& from, const std::string& to) {
  std::string data;
  // SIZE_MAX lifts the default read limit, so the whole file is held in memory. The copy is
  // created with mode 0600 whatever the source's permissions are.
  if (!ReadFile(from, &data, SIZE_MAX)) return false;
  return WriteFileAtomic(to, data, 0600);
}

bool GetFileIdentity(const std::string& path, FileIdentity* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  id->inode = static_cast<int64_t>(st.st_ino);
  id->size = st.st_size;
  // Seconds and nanoseconds are merged into one integer, so two changes within the same second can
  // still differ.
  id->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

std::string AbsolutePath(std::string_view path) {
  std::string full;
  if (!path.empty() && path[0] == '/') {
    full = std::string(path);
  } else {
    char cwd[PATH_MAX];
    // If the current directory cannot be determined, the relative path is resolved from the root.
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    full = std::string(cwd) + "/" + std::string(path);
  }
  std::vector<std::string> parts;
  for (const std::string& part : Split(full, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a" and
      // "/a/./b/../c" gives "/a/c".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string DirName(std::string_view path) {
  size_t p = path.rfind('/');
  // A path without a slash lies in the current directory, hence "."; "/x" gives "/" rather than an
  // empty string.
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

std::string BaseName(std::string_view path) {
  size_t p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string SanitizeFileName(std::string_view name) {
  std::string out;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|' || u < 0x20) {
      out += '_';
    } else {
      out += c;
    }
  }
  // The empty name and the two special directory names contain no replaced character, so they get
  // a prefix instead: ".." becomes "_..".
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  // readlink does not terminate its result, so one byte is held back for the NUL written below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return DirName(buf);
}

uint64_t RandomU64() {
  // The lambda runs once per thread, on its first call. A generator per thread needs no lock.
  static thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    seed ^= static_cast<uint64_t>(getpid()) << 16;
    seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed;
  }());
  return gen();
}

std::string NewUuid() {
  uint64_t a = RandomU64(), b = RandomU64();
  // The masks clear the bits before setting them. The third group therefore starts with 4, and the
  // fourth with 8, 9, a or b.
  a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

bool NormalizeUuid(std::string_view text, std::string* uuid) {
  // 38 characters are the 36 of the UUID plus two braces. A single unmatched brace fails the
  // length check below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  for (size_t i = 0; i < 36; i++) {
    char c = text[i];
    bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  *uuid = ToLower(text);
  return true;
}

double WallSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double MonotonicSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

std::string IsoTime(double wall_seconds, bool with_z) {
  // floor, unlike a plain cast, keeps the fraction non-negative before the epoch: -0.25 gives
  // second -1 and 750000000 nanoseconds.
  time_t secs = static_cast<time_t>(std::floor(wall_seconds));
  long nanos = static_cast<long>((wall_seconds - static_cast<double>(secs)) * 1e9);
  // The clamps keep the fraction at nine digits even if floating-point arithmetic lands just
  // outside the range.
  if (nanos < 0) nanos = 0;
  if (nanos > 999999999) nanos = 999999999;
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld%s", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos,
                with_z ? "Z" : "");
  return buf;
}

std::string TimeOfDay(double wall_seconds) {
  time_t secs = static_cast<time_t>(std::floor(wall_seconds));
  long micros = static_cast<long>((wall_seconds - static_cast<double>(secs)) * 1e6);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                micros);
  return buf;
}

void SleepSeconds(double seconds) {
  if (seconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

uint64_t ProcessStartTicks(int pid) {
  if (pid <= 0) return 0;
  std::string stat;
  if (!ReadFile("/proc/" + std::to_string(pid) + "/stat", &stat, 4096)) return 0;
  // The process name stands in parentheses and may itself contain spaces or ')', so fields are
  // counted only after the last ')'.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::vector<std::string> fields = SplitWhitespace(std::string_view(stat).substr(close_paren + 1));
  // fields[0] is the state (field 3), fields[19] the start time (field 22).
  if (fields.size() < 20) return 0;
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return 0;
  uint64_t ticks = 0;
  if (!ParseUint64(fields[19], &ticks)) return 0;
  // Zero means "no such process" to callers, so a real start time of 0 is reported as 1.
  return ticks == 0 ? 1 : ticks;
}

bool ProcessAlive(int pid, uint64_t start_ticks) {
  uint64_t now = ProcessStartTicks(pid);
  if (now == 0) return false;
  // A start_ticks of 0 means the caller has no recorded start time, and then any live process with
  // this pid is accepted.
  return start_ticks == 0 || now == start_ticks;
}

void CloseDescriptorsFrom(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
#endif
  // Reached when close_range is unavailable or fails. The cap bounds the loop when the descriptor
  // limit is unknown or huge.
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; fd++) close(fd);
}

}  // namespace vboxsim
