// Diagnostics on Linux: redirecting the standard streams, the bound of the standard-error
// log, fatal-signal handlers and the crash report.
//
// The crash report keeps the lines of the original platform's report and adapts only what is
// platform-specific: the executable comes from /proc/self/exe, the machine from uname, the
// system version from /etc/os-release, the backtrace from glibc, source lines from addr2line
// and names from c++filt when they are installed.

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "support/diagnostics.h"
#include "support/diagnostics_platform.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/mapped_file.h"
#include "support/unique_fd.h"

extern char** environ;

using namespace diag;

namespace {

constexpr int kMaxFrames = 128;
constexpr const char* kLibraryVersion = KELDO_LIBRARY_VERSION;
constexpr const char* kAddrResolver = "/usr/bin/addr2line";
constexpr const char* kDemangler = "/usr/bin/c++filt";

// Points fd (1 or 2) at path. The standard stream stays usable when the log cannot be opened.
bool redirect_fd(int fd, const char* path, bool truncate) {
  int flags_ = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int log = open(path, flags_, 0666);
  if (log < 0) return false;
  int r = dup2(log, fd);
  close(log);
  return r >= 0;
}

}  // namespace

namespace diag {

bool redirect_stderr(bool truncate) {
  fflush(stderr);
  if (!redirect_fd(STDERR_FILENO, stderr_log, truncate)) return false;
  clearerr(stderr);
  setvbuf(stderr, nullptr, _IONBF, 0);
  stderr_file = stderr;
  return true;
}

bool redirect_stdout(bool truncate) {
  fflush(stdout);
  if (!redirect_fd(STDOUT_FILENO, stdout_log, truncate)) return false;
  clearerr(stdout);
  stdout_file = stdout;
  return true;
}

double size_of(const char* path) {
  struct stat sb;
  return stat(path, &sb) ? 0 : static_cast<double>(sb.st_size);
}

void prepare_crash_report() {
  // The first backtrace loads the unwinder, allocating; do it now, not inside a signal
  // handler or on the timer thread's small stack.
  void* frame[1];
  backtrace(frame, 1);
  // The same for the time zone, which the report's time line needs.
  tzset();
}

}  // namespace diag

namespace {

// ---- Crash report helpers ----
//
// The report runs inside a fatal-signal handler, perhaps after a fault in the heap, so it
// allocates nothing: fixed buffers, and a bare fork for the helper tools.

char frame_text[kMaxFrames][768];
char filter_input[kMaxFrames * 320];
char filter_output[kMaxFrames * 1024];

// Runs a tool with the input given all at once and reads its whole output (NUL-terminated)
// into out. The resolver and the demangler buffer their output when it goes to a pipe, so
// they are not driven line by line.
bool run_filter(const char* const argv[], const char* input, char* out, size_t out_size) {
  out[0] = '\0';
  int in[2], from[2];
  if (pipe2(in, O_CLOEXEC)) return false;
  if (pipe2(from, O_CLOEXEC)) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  // The fork that runs no fork handlers (those take the heap's locks).
  pid_t pid = _Fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(from[1], STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    execve(argv[0], const_cast<char* const*>(argv), environ);
    _exit(127);
  }
  close(in[0]);
  close(from[1]);
  if (pid < 0) {
    close(in[1]);
    close(from[0]);
    return false;
  }
  // A report of at most 128 frames fits in the pipe, so writing it all first cannot block.
  write_all(in[1], input, strlen(input));
  close(in[1]);
  size_t used = 0;
  bool timed_out = false;
  for (;;) {
    struct pollfd pfd = {from[0], POLLIN, 0};
    int pr = poll(&pfd, 1, 10000);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = true;
      break;
    }
    if (used + 1 >= out_size) break;
    ssize_t n = read(from[0], out + used, out_size - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  out[used] = '\0';
  close(from[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !timed_out;
}

// The next line of text at *p (without its line end) into line; false at the end.
bool next_line(const char*& p, char* line, size_t size) {
  if (!*p) return false;
  size_t n = strcspn(p, "\n");
  size_t k = n < size - 1 ? n : size - 1;
  memcpy(line, p, k);
  line[k] = '\0';
  p += n;
  if (*p == '\n') p++;
  return true;
}

int main_program_phdr(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  return 1;  // the first entry is the main program
}

// The value of KEY="value" or KEY=value in an os-release text, into out.
void os_release_value(const char* text, const char* key, char* out, size_t size) {
  out[0] = '\0';
  size_t klen = strlen(key);
  for (const char* p = text; *p;) {
    if (!strncmp(p, key, klen) && p[klen] == '=') {
      const char* v = p + klen + 1;
      size_t n = strcspn(v, "\n");
      if (n >= 2 && (v[0] == '"' || v[0] == '\'') && v[n - 1] == v[0]) {
        v++;
        n -= 2;
      }
      if (n > size - 1) n = size - 1;
      memcpy(out, v, n);
      out[n] = '\0';
      return;
    }
    p += strcspn(p, "\n");
    if (*p) p++;
  }
}

void print_system_version() {
  char buf[1024] = "";
  int fd = open("/etc/os-release", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    buf[n > 0 ? n : 0] = '\0';
  }
  char name[256], version[256];
  os_release_value(buf, "NAME", name, sizeof(name));
  os_release_value(buf, "VERSION_ID", version, sizeof(version));
  if (name[0]) {
    struct utsname u;
    fprintf(stderr, "System version: %s %s", name, version);
    if (uname(&u) == 0) fprintf(stderr, " build %s", u.release);
  }
  fputs("\n", stderr);
}

// The frame's text as the system library's backtrace_symbols gives it:
// "file(symbol+0xoff) [0xaddr]", "file(+0xoff) [0xaddr]" or "[0xaddr]".
void describe_frame(void* addr, char* out, size_t size) {
  Dl_info info;
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  if (!dladdr(addr, &info) || !info.dli_fname) {
    snprintf(out, size, "[%p]", addr);
  } else if (info.dli_sname) {
    snprintf(out, size, "%s(%s+%#lx) [%p]", info.dli_fname, info.dli_sname,
             static_cast<unsigned long>(a - reinterpret_cast<uintptr_t>(info.dli_saddr)), addr);
  } else {
    snprintf(out, size, "%s(+%#lx) [%p]", info.dli_fname,
             static_cast<unsigned long>(a - reinterpret_cast<uintptr_t>(info.dli_fbase)), addr);
  }
}

// The mangled name inside a frame text "file(name+0x1a) [0x...]".
bool find_mangled(const char* frame, size_t& begin, size_t& end) {
  const char* open = strchr(frame, '(');
  if (!open || strncmp(open + 1, "_Z", 2)) return false;
  begin = static_cast<size_t>(open + 1 - frame);
  end = begin + strcspn(frame + begin, "+)");
  return frame[end] != '\0';
}

// Replaces frame[begin, end) by text.
void splice(char* frame, size_t size, size_t begin, size_t end, const char* text) {
  char rest[768];
  snprintf(rest, sizeof(rest), "%s", frame + end);
  snprintf(frame + begin, size - begin, "%s%s", text, rest);
}

void print_frames() {
  void* addrs[kMaxFrames];
  int n = backtrace(addrs, kMaxFrames);
  for (int i = 0; i < n; i++) describe_frame(addrs[i], frame_text[i], sizeof(frame_text[i]));

  // Demangle every mangled name in one run of the demangler.
  if (access(kDemangler, X_OK) == 0) {
    filter_input[0] = '\0';
    size_t used = 0;
    int which[kMaxFrames], count = 0;
    for (int i = 0; i < n; i++) {
      size_t b, e;
      if (!find_mangled(frame_text[i], b, e)) continue;
      int k = snprintf(filter_input + used, sizeof(filter_input) - used, "%.*s\n",
                       static_cast<int>(e - b), frame_text[i] + b);
      if (k < 0 || used + k >= sizeof(filter_input)) break;
      used += static_cast<size_t>(k);
      which[count++] = i;
    }
    const char* const argv[] = {kDemangler, "-s", "gnu-v3", "-n", nullptr};
    if (count && run_filter(argv, filter_input, filter_output, sizeof(filter_output))) {
      const char* p = filter_output;
      char name[768];
      for (int k = 0; k < count && next_line(p, name, sizeof(name)); k++) {
        size_t b, e;
        char* f = frame_text[which[k]];
        if (find_mangled(f, b, e)) splice(f, sizeof(frame_text[0]), b, e, name);
      }
    }
  }

  // Source locations of the frames inside the executable.
  char exe[1024];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (len > 0 && access(kAddrResolver, X_OK) == 0) {
    exe[len] = '\0';
    uintptr_t base = 0;
    dl_iterate_phdr(main_program_phdr, &base);
    filter_input[0] = '\0';
    size_t used = 0;
    int which[kMaxFrames], count = 0;
    for (int i = 0; i < n; i++) {
      Dl_info info;
      if (!dladdr(addrs[i], &info)) continue;
      bool in_main = base ? reinterpret_cast<uintptr_t>(info.dli_fbase) == base
                          : !info.dli_fname || !info.dli_fname[0] || !strcmp(info.dli_fname, exe);
      if (!in_main) continue;
      // A return address points after the call; one byte back is the call itself.
      int k = snprintf(
          filter_input + used, sizeof(filter_input) - used, "%#llx\n",
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addrs[i]) - base - 1));
      if (k < 0 || used + k >= sizeof(filter_input)) break;
      used += static_cast<size_t>(k);
      which[count++] = i;
    }
    // Two lines per address: the function, demangled, and the source location.
    const char* const argv[] = {kAddrResolver, "-f", "-C", "-e", exe, nullptr};
    if (count && run_filter(argv, filter_input, filter_output, sizeof(filter_output))) {
      const char* p = filter_output;
      char function[512], where[512];
      for (int k = 0; k < count && next_line(p, function, sizeof(function)) &&
                      next_line(p, where, sizeof(where));
           k++) {
        if (!strncmp(where, "??", 2)) continue;
        char* f = frame_text[which[k]];
        size_t flen = strlen(f);
        snprintf(f + flen, sizeof(frame_text[0]) - flen, " %s (%s)", function, where);
      }
    }
  }

  for (int i = 0; i < n; i++) fprintf(stderr, "%s\n", frame_text[i]);
}

}  // namespace

namespace {

// After a rewrite of the log failed (a full disk, say), the next try waits for this much more.
constexpr off_t kBoundRetryBytes = 64 * 1024;

std::mutex bound_mutex;
off_t bound_retry_size = 0;  // guarded by bound_mutex

bool read_from(int fd, off_t offset, std::string& text) {
  char buf[65536];
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof(buf), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

// Rewrites the log that standard error (`err`, its status) appends to within `bound`.
int rewrite_stderr_log(const struct stat& err, const LOG_BOUND& bound) {
  UNIQUE_FD old_log(open(stderr_log, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (old_log.get() < 0 || fstat(old_log.get(), &st) != 0 || st.st_dev != err.st_dev ||
      st.st_ino != err.st_ino) {
    return 0;  // standard error no longer goes to the log under its name: not ours to cut
  }
  // Mapped, not read: a cut of a few megabytes leaves the heap as it was.
  MAPPED_FILE content(old_log.get(), static_cast<size_t>(st.st_size));
  if (!content.ok()) return ERR_FOPEN;
  std::string_view text = content.text();
  LOG_CUT cut;
  if (!plan_log_cut(text, bound, cut)) return 0;
  std::string_view head = text.substr(0, cut.head_end), tail = text.substr(cut.tail_start);
  std::string fresh = std::string(stderr_log) + ".new";
  UNIQUE_FD log(open(fresh.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                     st.st_mode & 0777));
  if (log.get() < 0) return ERR_FOPEN;
  fchmod(log.get(), st.st_mode & 0777);
  if (!write_all(log.get(), head.data(), head.size()) ||
      !write_all(log.get(), cut.marker.data(), cut.marker.size()) ||
      !write_all(log.get(), tail.data(), tail.size()) || fsync(log.get()) != 0 ||
      rename(fresh.c_str(), stderr_log) != 0) {
    unlink(fresh.c_str());
    return ERR_FOPEN;
  }
  fflush(stderr);
  if (dup2(log.get(), STDERR_FILENO) < 0) return ERR_FOPEN;
  // What other threads wrote between the read and the switch.
  std::string late;
  if (read_from(old_log.get(), static_cast<off_t>(text.size()), late) && !late.empty()) {
    write_all(STDERR_FILENO, late.data(), late.size());
  }
  stderr_file_size =
      static_cast<double>(head.size() + cut.marker.size() + tail.size() + late.size());
  return 0;
}

}  // namespace

int diagnostics_bound_stderr(const LOG_BOUND& bound) {
  std::lock_guard<std::mutex> lock(bound_mutex);
  if (!(flags & (KELDO_DIAG_REDIRECTSTDERR | KELDO_DIAG_REDIRECTSTDERROVERWRITE)) || !stderr_file) {
    return 0;
  }
  struct stat err;
  if (fstat(STDERR_FILENO, &err) != 0 || !S_ISREG(err.st_mode)) return 0;
  if (static_cast<unsigned long long>(err.st_size) <= log_bound_limit(bound) ||
      err.st_size <= bound_retry_size) {
    return 0;
  }
  int retval = rewrite_stderr_log(err, bound);
  bound_retry_size = retval ? err.st_size + kBoundRetryBytes : 0;
  return retval;
}

void keldo_set_signal_handler(int sig, void (*handler)(int)) {
  struct sigaction sa;
  if (sigaction(sig, nullptr, &sa)) return;
  if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) return;
  // The mask and flags in force stay; only the handler changes (a one-argument handler, so
  // the three-argument form is switched off).
  sa.sa_flags &= ~SA_SIGINFO;
  sa.sa_handler = handler;
  sigaction(sig, &sa, nullptr);
}

int keldo_install_signal_handlers() {
  keldo_set_signal_handler(SIGILL, keldo_catch_signal);
  keldo_set_signal_handler(SIGABRT, keldo_catch_signal);
  keldo_set_signal_handler(SIGBUS, keldo_catch_signal);
  keldo_set_signal_handler(SIGSEGV, keldo_catch_signal);
  keldo_set_signal_handler(SIGSYS, keldo_catch_signal);
  keldo_set_signal_handler(SIGPIPE, keldo_catch_signal);
  return 0;
}

namespace diag {

std::span<const SIGNAL_TEXT> signal_texts() {
  static constexpr SIGNAL_TEXT kTexts[] = {
      {SIGHUP, "SIGHUP: terminal line hangup\n", false},
      {SIGINT, "SIGINT: interrupt program\n", true},
      {SIGILL, "SIGILL: illegal instruction\n", true},
      {SIGABRT, "SIGABRT: abort called\n", true},
      {SIGBUS, "SIGBUS: bus error\n", true},
      {SIGSEGV, "SIGSEGV: segmentation violation\n", true},
      {SIGSYS, "SIGSYS: system call given invalid argument\n", true},
      {SIGPIPE, "SIGPIPE: write on a pipe with no reader\n", false},
  };
  return kTexts;
}

}  // namespace diag

void PrintBacktrace() {
  char exe[1024];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (len > 0) {
    exe[len] = '\0';
    const char* slash = strrchr(exe, '/');
    fprintf(stderr, "\nCrashed executable name: %s\n", slash ? slash + 1 : exe);
  }
  fprintf(stderr, "built using KELDO library version %s\n", kLibraryVersion);
  struct utsname u;
  fprintf(stderr, "Machine type %s", uname(&u) == 0 ? u.machine : "unknown");
  fprintf(stderr, " (%d-bit executable)\n", static_cast<int>(sizeof(void*) * 8));
  print_system_version();
  time_t now = time(nullptr);
  char tbuf[64];
  fprintf(stderr, "%s\n", ctime_r(&now, tbuf) ? tbuf : "\n");
  print_frames();
  fputs("\n", stderr);
  fflush(stderr);
}
