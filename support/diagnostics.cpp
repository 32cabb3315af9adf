// Diagnostics on Linux: log redirection, fatal-signal handlers and the crash report.
//
// The crash report keeps the lines of the original platform's report and adapts only what is
// platform-specific: the executable comes from /proc/self/exe, the machine from uname, the
// system version from /etc/os-release, the backtrace from glibc, source lines from addr2line
// and names from c++filt when they are installed.

#include "support/diagnostics.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/xml.h"

extern char** environ;

namespace {

constexpr double kDefaultMaxLogSize = 2097152;
constexpr int kMaxFrames = 128;
constexpr const char* kLibraryVersion = "7.5.0";
constexpr const char* kAddrResolver = "/usr/bin/addr2line";
constexpr const char* kDemangler = "/usr/bin/c++filt";

bool diagnostics_initialized = false;
int flags = 0;
char stdout_log[1024];
char stdout_archive[1024];
char stderr_log[1024];
char stderr_archive[1024];
FILE* stderr_file = nullptr;
FILE* stdout_file = nullptr;
double stderr_file_size = 0;
double stdout_file_size = 0;
double max_stderr_file_size = kDefaultMaxLogSize;
double max_stdout_file_size = kDefaultMaxLogSize;
char keldo_dir[1024];
char keldo_install_dir[1024];
bool keldo_proxy_enabled = false;
char keldo_proxy[256];
char symstore[256];
bool aborted_via_gui = false;
int signal_exit_code = KELDO_SIGNAL_EXIT_CODE;

// snprintf whose cut-off is intended: names and settings are bounded by their buffers.
template <typename... Args>
void format_cut(char* buf, size_t size, const char* fmt, Args... args) {
  if (snprintf(buf, size, fmt, args...) >= static_cast<int>(size)) buf[size - 1] = '\0';
}

// Points fd (1 or 2) at path. The standard stream stays usable when the log cannot be opened.
bool redirect_fd(int fd, const char* path, bool truncate) {
  int flags_ = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int log = open(path, flags_, 0666);
  if (log < 0) return false;
  int r = dup2(log, fd);
  close(log);
  return r >= 0;
}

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

// Reads keldo_dir, symstore and the HTTP proxy from "init_data.xml", one line at a time.
void read_init_data_settings() {
  FILE* f = fopen("init_data.xml", "r");
  if (!f) return;
  char line[256];
  char proxy_host[256] = "";
  int proxy_port = 0;
  while (fgets(line, sizeof(line), f)) {
    if (strstr(line, "</app_init_data>")) break;
    if (parse_str(line, "<keldo_dir>", keldo_dir, sizeof(keldo_dir))) continue;
    if (parse_str(line, "<symstore>", symstore, sizeof(symstore))) continue;
    if (strstr(line, "<use_http_proxy/>")) {
      keldo_proxy_enabled = true;
      continue;
    }
    if (parse_str(line, "<http_server_name>", proxy_host, sizeof(proxy_host))) continue;
    if (strstr(line, "<http_server_port>")) {
      parse_int(line, "<http_server_port>", proxy_port);
      continue;
    }
  }
  fclose(f);
  if (keldo_proxy_enabled) {
    format_cut(keldo_proxy, sizeof(keldo_proxy), "%s:%d", proxy_host, proxy_port);
  }
}

// ---- Crash report helpers ----

// A tool run with its input given all at once; its whole output read back. Used for the
// resolver and the demangler, which buffer their output when it goes to a pipe.
bool run_filter(const char* const argv[], const std::string& input, std::string& output) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC)) return false;
  if (pipe2(out, O_CLOEXEC)) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int r = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (r) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  // A report of at most 128 frames fits in the pipe, so writing it all first cannot block.
  size_t off = 0;
  while (off < input.size()) {
    ssize_t w = write(in[1], input.data() + off, input.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  close(in[1]);
  char buf[4096];
  bool timed_out = false;
  for (;;) {
    struct pollfd pfd = {out[0], POLLIN, 0};
    int pr = poll(&pfd, 1, 10000);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = true;
      break;
    }
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !timed_out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

int main_program_phdr(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  return 1;  // the first entry is the main program
}

// The value of KEY="value" or KEY=value in an os-release text.
std::string os_release_value(const char* text, const char* key) {
  std::string k = std::string("\n") + key + "=";
  std::string t = std::string("\n") + text;
  size_t p = t.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  size_t e = t.find('\n', p);
  std::string v = t.substr(p, e == std::string::npos ? std::string::npos : e - p);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

void print_system_version() {
  char buf[1024] = "";
  int fd = open("/etc/os-release", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    buf[n > 0 ? n : 0] = '\0';
  }
  std::string name = os_release_value(buf, "NAME");
  std::string version = os_release_value(buf, "VERSION_ID");
  if (!name.empty()) {
    struct utsname u;
    fprintf(stderr, "System version: %s %s", name.c_str(), version.c_str());
    if (uname(&u) == 0) fprintf(stderr, " build %s", u.release);
  }
  fputs("\n", stderr);
}

// The mangled name inside a glibc frame text "file(name+0x1a) [0x...]", or npos.
bool find_mangled(const std::string& frame, size_t& begin, size_t& end) {
  begin = frame.find('(');
  if (begin == std::string::npos) return false;
  begin++;
  end = frame.find_first_of("+)", begin);
  return end != std::string::npos && end > begin && frame.compare(begin, 2, "_Z") == 0;
}

void print_frames() {
  void* addrs[kMaxFrames];
  int n = backtrace(addrs, kMaxFrames);
  char** symbols = backtrace_symbols(addrs, n);
  if (!symbols) return;
  std::vector<std::string> frames(symbols, symbols + n);
  free(symbols);

  // Demangle every mangled name in one run of the demangler.
  if (access(kDemangler, X_OK) == 0) {
    std::string input;
    std::vector<int> which;
    for (int i = 0; i < n; i++) {
      size_t b, e;
      if (!find_mangled(frames[i], b, e)) continue;
      input += frames[i].substr(b, e - b) + "\n";
      which.push_back(i);
    }
    std::string output;
    const char* const argv[] = {kDemangler, "-s", "gnu-v3", "-n", nullptr};
    if (!which.empty() && run_filter(argv, input, output)) {
      std::vector<std::string> names = split_lines(output);
      for (size_t k = 0; k < which.size() && k < names.size(); k++) {
        std::string& f = frames[which[k]];
        size_t b, e;
        find_mangled(f, b, e);
        f = f.substr(0, b) + names[k] + f.substr(e);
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
    std::string input;
    std::vector<int> which;
    for (int i = 0; i < n; i++) {
      Dl_info info;
      if (!dladdr(addrs[i], &info)) continue;
      bool in_main = base ? reinterpret_cast<uintptr_t>(info.dli_fbase) == base
                          : !info.dli_fname[0] || !strcmp(info.dli_fname, exe);
      if (!in_main) continue;
      char a[32];
      // A return address points after the call; one byte back is the call itself.
      snprintf(a, sizeof(a), "%#llx\n",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addrs[i]) - base - 1));
      input += a;
      which.push_back(i);
    }
    std::string output;
    const char* const argv[] = {kAddrResolver, "-e", exe, nullptr};
    if (!which.empty() && run_filter(argv, input, output)) {
      std::vector<std::string> lines = split_lines(output);
      for (size_t k = 0; k < which.size() && k < lines.size(); k++) {
        if (lines[k].compare(0, 2, "??") == 0) continue;
        frames[which[k]] += " " + lines[k];
      }
    }
  }

  for (const std::string& f : frames) fprintf(stderr, "%s\n", f.c_str());
}

}  // namespace

int keldo_init_diagnostics(int f) {
  return diagnostics_init(f | KELDO_DIAG_KELDOAPP, KELDO_DIAG_STDOUT, KELDO_DIAG_STDERR);
}

int diagnostics_init(int f, const char* stdout_prefix, const char* stderr_prefix) {
  if (diagnostics_initialized) return ERR_INVALID_PARAM;
  if ((f & KELDO_DIAG_REDIRECTSTDERR) && (f & KELDO_DIAG_REDIRECTSTDERROVERWRITE)) {
    return ERR_INVALID_PARAM;
  }
  if ((f & KELDO_DIAG_REDIRECTSTDOUT) && (f & KELDO_DIAG_REDIRECTSTDOUTOVERWRITE)) {
    return ERR_INVALID_PARAM;
  }
  diagnostics_initialized = true;
  flags = f;
  stdout_log[0] = stdout_archive[0] = stderr_log[0] = stderr_archive[0] = '\0';
  keldo_dir[0] = keldo_install_dir[0] = symstore[0] = keldo_proxy[0] = '\0';
  keldo_proxy_enabled = false;
  aborted_via_gui = false;
  stderr_file_size = stdout_file_size = 0;

  if (flags & KELDO_DIAG_PERUSERLOGFILES) {
    char dir[1024];
    const char* home = getenv("HOME");
    format_cut(dir, sizeof(dir), "%s/Library/Application Support/KELDO", home ? home : "");
    if (!is_dir(dir)) keldo_mkdir(dir);
    format_cut(stdout_log, sizeof(stdout_log), "%s/%s.txt", dir, stdout_prefix);
    format_cut(stdout_archive, sizeof(stdout_archive), "%s/%s.old", dir, stdout_prefix);
    format_cut(stderr_log, sizeof(stderr_log), "%s/%s.txt", dir, stderr_prefix);
    format_cut(stderr_archive, sizeof(stderr_archive), "%s/%s.old", dir, stderr_prefix);
  } else {
    format_cut(stdout_log, sizeof(stdout_log), "%s.txt", stdout_prefix);
    format_cut(stdout_archive, sizeof(stdout_archive), "%s.old", stdout_prefix);
    format_cut(stderr_log, sizeof(stderr_log), "%s.txt", stderr_prefix);
    format_cut(stderr_archive, sizeof(stderr_archive), "%s.old", stderr_prefix);
  }

  if (flags & KELDO_DIAG_ARCHIVESTDERR) keldo_copy(stderr_log, stderr_archive);
  if (flags & KELDO_DIAG_ARCHIVESTDOUT) keldo_copy(stdout_log, stdout_archive);

  if (flags & KELDO_DIAG_REDIRECTSTDERR) {
    stderr_file_size = size_of(stderr_log);
    if (!redirect_stderr(false)) return ERR_FOPEN;
  }
  if (flags & KELDO_DIAG_REDIRECTSTDERROVERWRITE) {
    if (!redirect_stderr(true)) return ERR_FOPEN;
  }
  if (flags & KELDO_DIAG_REDIRECTSTDOUT) {
    stdout_file_size = size_of(stdout_log);
    if (!redirect_stdout(false)) return ERR_FOPEN;
  }
  if (flags & KELDO_DIAG_REDIRECTSTDOUTOVERWRITE) {
    if (!redirect_stdout(true)) return ERR_FOPEN;
  }

  keldo_install_signal_handlers();
  // The first backtrace loads the unwinder; do it now, not inside a signal handler or on the
  // timer thread's small stack.
  void* frame[1];
  backtrace(frame, 1);

  if (flags & KELDO_DIAG_KELDOAPP) read_init_data_settings();
  return 0;
}

int diagnostics_is_initialized() { return diagnostics_initialized ? 1 : 0; }

int keldo_finish_diag() {
  diagnostics_initialized = false;
  return 0;
}

int diagnostics_set_aborted_via_gui() {
  aborted_via_gui = true;
  return 0;
}

const char* diagnostics_get_keldo_dir() { return keldo_dir; }
const char* diagnostics_get_symstore() { return symstore; }
const char* diagnostics_get_proxy() { return keldo_proxy_enabled ? keldo_proxy : ""; }
bool diagnostics_is_proxy_enabled() { return keldo_proxy_enabled; }
bool diagnostics_is_aborted_via_gui() { return aborted_via_gui; }

int diagnostics_cycle_logs() {
  if ((flags & KELDO_DIAG_REDIRECTSTDERR) && stderr_file_size > max_stderr_file_size) {
    keldo_copy(stderr_log, stderr_archive);
    stderr_file_size = 0;
    if (!redirect_stderr(true)) return ERR_FOPEN;
  }
  if ((flags & KELDO_DIAG_REDIRECTSTDOUT) && stdout_file_size > max_stdout_file_size) {
    keldo_copy(stdout_log, stdout_archive);
    stdout_file_size = 0;
    if (!redirect_stdout(true)) return ERR_FOPEN;
  }
  return 0;
}

int diagnostics_set_max_file_sizes(double stdout_size, double stderr_size) {
  if (stdout_size > 0) max_stdout_file_size = stdout_size;
  if (stderr_size > 0) max_stderr_file_size = stderr_size;
  return 0;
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

void diagnostics_set_signal_exit_code(int code) { signal_exit_code = code; }

void keldo_catch_signal(int sig) {
  switch (sig) {
    case SIGHUP:
      fputs("SIGHUP: terminal line hangup\n", stderr);
      return;
    case SIGINT:
      fputs("SIGINT: interrupt program\n", stderr);
      break;
    case SIGILL:
      fputs("SIGILL: illegal instruction\n", stderr);
      break;
    case SIGABRT:
      fputs("SIGABRT: abort called\n", stderr);
      break;
    case SIGBUS:
      fputs("SIGBUS: bus error\n", stderr);
      break;
    case SIGSEGV:
      fputs("SIGSEGV: segmentation violation\n", stderr);
      break;
    case SIGSYS:
      fputs("SIGSYS: system call given invalid argument\n", stderr);
      break;
    case SIGPIPE:
      fputs("SIGPIPE: write on a pipe with no reader\n", stderr);
      return;
    default:
      fprintf(stderr, "unknown signal %d\n", sig);
      break;
  }
  PrintBacktrace();
  fputs("\nExiting...\n", stderr);
  fflush(stderr);
  _exit(signal_exit_code);
}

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

void keldo_trace(const char* fmt, ...) {
  if (!(flags & (KELDO_DIAG_TRACETOSTDERR | KELDO_DIAG_TRACETOSTDOUT))) return;
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  time_t now = time(nullptr);
  char tbuf[64];
  if (!ctime_r(&now, tbuf)) tbuf[0] = '\0';
  tbuf[strcspn(tbuf, "\n")] = '\0';
  if (flags & KELDO_DIAG_TRACETOSTDERR) {
    int n = fprintf(stderr, "[%s] TRACE: %s\n", tbuf, text);
    if (n > 0) stderr_file_size += n;
  }
  if (flags & KELDO_DIAG_TRACETOSTDOUT) {
    int n = fprintf(stdout, "[%s] TRACE: %s\n", tbuf, text);
    if (n > 0) stdout_file_size += n;
  }
}

void keldo_info(const char*, ...) {}
