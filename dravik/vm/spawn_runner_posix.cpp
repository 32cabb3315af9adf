// The real runner: each run of the tool over posix_spawn, without a shell, its output
// collected from one pipe with a deadline, and the fatal-signal handlers that take the running
// tool's process group down with the wrapper.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/log.h"
#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_runner.h"
#include "support/procinfo.h"
#include "support/unique_fd.h"

extern char** environ;

namespace {

// Output kept per run. What VBoxManage prints is far smaller; a tool gone wild must not make the
// wrapper grow without bound.
constexpr size_t kMaxOutput = 8u << 20;

// Once the tool itself has ended, a process it left behind may still hold the pipe open; the
// output is then taken as complete after this much more time.
constexpr auto kDrainGrace = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// The process group of the tool the spawn runner is running (0: none), for the fatal-signal
// handlers. Lock-free, so reading it in a handler is async-signal-safe.
std::atomic<pid_t> running_tool_group{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// The handlers that were in place before kill_running_tool_on_fatal_signals, by signal.
constexpr int kFatalSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSEGV,
                                 SIGBUS,  SIGILL, SIGFPE, SIGABRT, SIGSYS};
struct sigaction previous_actions[NSIG];

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  kill_running_tool();
  const struct sigaction& old = previous_actions[sig];
  // The handler that was there before (the runtime's crash report), which may return.
  if (old.sa_flags & SA_SIGINFO) {
    old.sa_sigaction(sig, info, context);
    return;
  }
  if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    old.sa_handler(sig);
    return;
  }
  // The signal's default: it is delivered again as soon as this handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

// The tool's process, leader of its own process group. If dropped before it was reaped, the
// whole group is killed and the child reaped, so no run leaves a zombie or a stray tool behind.
class CHILD_PROCESS {
 public:
  explicit CHILD_PROCESS(pid_t pid) : pid_(pid) {}
  CHILD_PROCESS(const CHILD_PROCESS&) = delete;
  CHILD_PROCESS& operator=(const CHILD_PROCESS&) = delete;
  ~CHILD_PROCESS() {
    if (!reaped_) {
      kill_group();
      wait_blocking();
    }
  }
  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // True when the reaped child exited with status 0. A child whose status could not be
  // collected counts as succeeded: only the output can tell then.
  bool succeeded() const {
    return !status_known_ || (WIFEXITED(status_) && WEXITSTATUS(status_) == 0);
  }
  void kill_group() { kill(-pid_, SIGKILL); }
  // Reaps the child if it has ended. Returns whether it is reaped.
  bool try_reap() {
    if (reaped_) return true;
    int status;
    pid_t r;
    do {
      r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) record(status);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }
  void wait_blocking() {
    int status;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) record(status);
    reaped_ = true;
  }

 private:
  void record(int status) {
    status_ = status;
    status_known_ = true;
  }

  pid_t pid_;
  bool reaped_ = false;
  bool status_known_ = false;
  int status_ = 0;
};

// posix_spawn attributes and file actions, released when dropped.
struct SPAWN_SETUP {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  int init_error;  // 0, or the error of the first failed init (then spawn_tool refuses)
  SPAWN_SETUP() {
    init_error = posix_spawnattr_init(&attr);
    int actions_error = posix_spawn_file_actions_init(&actions);
    if (!init_error) init_error = actions_error;
  }
  ~SPAWN_SETUP() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The login name of the effective user from the password database, looked up once (the
// effective user does not change). Empty when the database has no entry for it.
const std::string& effective_user_name() {
  static const std::string name = [] {
    struct passwd pwd;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pwd, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_name) {
      return std::string();
    }
    return std::string(found->pw_name);
  }();
  return name;
}

// The name of an environment entry: the text before its first '='; empty when it has none.
std::string_view entry_name(const char* entry) {
  const char* eq = strchr(entry, '=');
  return eq ? std::string_view(entry, static_cast<size_t>(eq - entry)) : std::string_view();
}

// The environment of the tool: the inherited one, with these changes, and each name once.
std::vector<std::string> tool_environment(char** inherited) {
  // LC_ALL=C.UTF-8 keeps the texts searched for untranslated. USER and LOGNAME name the
  // effective user, so the launcher has nothing to warn about on stdout and every call
  // addresses that user's registry. Everything else, HOME and VBOX_USER_HOME included, is
  // inherited, for the launcher and for the installation's binary run directly alike: that is
  // what the launcher's exec gives the binary. The launcher also resets PATH to the system's
  // folders, which only its own commands (ps, grep, rm) use: the binary finds its components
  // and starts its service by the folder of its own executable, never through PATH.
  //
  // A name the wrapper inherited twice is passed on once, with the value its own getenv reads
  // (the first): programs differ in which one they take (a C program's getenv the first, a
  // shell the last), so the tool must never be given the choice. An entry without '=' names
  // nothing and is dropped.
  const std::string& user = effective_user_name();
  std::vector<std::string> env;
  std::vector<std::string_view> names;  // of the entries in `env`
  if (!user.empty()) {
    env.push_back("USER=" + user);
    env.push_back("LOGNAME=" + user);
    names = {"USER", "LOGNAME"};
  }
  env.emplace_back("LC_ALL=C.UTF-8");
  names.push_back("LC_ALL");
  for (char** e = inherited; e && *e; ++e) {
    std::string_view name = entry_name(*e);
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    env.emplace_back(*e);
  }
  return env;
}

// Starts the tool with stdout and stderr on `write_fd`, stdin on /dev/null, in its own process
// group, with the caller's signal mask and default SIGPIPE. Returns 0 or the spawn error.
int spawn_tool(const std::vector<std::string>& args, int write_fd, pid_t& pid) {
  // The file actions are kept while the pipe's write end keeps its number (it usually does):
  // adding an action costs a system call each (the library checks the descriptor's limit).
  static SPAWN_SETUP files;
  static int files_fd = -1;
  if (files_fd != write_fd) {
    // A failed set-up leaves the cached actions unusable: the next call builds them anew.
    files_fd = -1;
    posix_spawn_file_actions_destroy(&files.actions);
    int err = posix_spawn_file_actions_init(&files.actions);
    if (!err) err = posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
    if (!err) err = posix_spawn_file_actions_adddup2(&files.actions, write_fd, 1);
    if (!err) err = posix_spawn_file_actions_adddup2(&files.actions, write_fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Whatever descriptor the process holds without close-on-exec (a stream opened by a
    // library, the shared-memory file) stays out of the tool and of the VM it starts.
    if (!err) err = posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
#endif
    if (err) return err;
    files_fd = write_fd;
  }
  SPAWN_SETUP setup;
  if (setup.init_error) return setup.init_error;

  sigset_t mask;
  int err = pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  if (!err) err = posix_spawnattr_setsigmask(&setup.attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (!err) err = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (!err) err = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (!err) {
    err = posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (err) return err;

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = tool_environment(environ);
  std::vector<char*> env;
  env.reserve(env_strings.size() + 1);
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  return posix_spawnp(&pid, argv[0], &files.actions, &setup.attr, argv.data(), env.data());
}

struct timespec to_timespec(Clock::duration d) {
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count());
  return ts;
}

// Drains the pipe into `output` until end of file and the child is reaped. Returns false when
// `deadline` passed first (the caller then kills the group).
// `stop`, when set, is asked at least every quarter second; true ends the wait like a deadline.
bool collect_output(int read_fd, CHILD_PROCESS& child, std::optional<Clock::time_point> deadline,
                    std::string& output, const std::function<bool()>& stop) {
  UNIQUE_FD pidfd(open_pidfd(child.pid()));
  bool eof = false;
  std::optional<Clock::time_point> drain_deadline;
  char buf[4096];
  while (!eof || !child.reaped()) {
    if (!child.reaped() && child.try_reap() && !eof) drain_deadline = Clock::now() + kDrainGrace;
    if (eof && child.reaped()) break;

    std::optional<Clock::time_point> wake = deadline;
    if (drain_deadline && (!wake || *drain_deadline < *wake)) wake = drain_deadline;
    if (stop && !child.reaped()) {
      if (stop()) return false;
      Clock::time_point slice = Clock::now() + std::chrono::milliseconds(250);
      if (!wake || slice < *wake) wake = slice;
    }
    // Without a descriptor for the child's end, look at it at least ten times a second.
    if (pidfd.get() < 0 && !child.reaped()) {
      Clock::time_point slice = Clock::now() + std::chrono::milliseconds(100);
      if (!wake || slice < *wake) wake = slice;
    }
    Clock::time_point now = Clock::now();
    // A tool that ended in time is done even if something it started still holds the pipe.
    if (deadline && now >= *deadline) return child.reaped();
    if (drain_deadline && now >= *drain_deadline) break;

    struct pollfd fds[2];
    nfds_t nfds = 0;
    if (!eof) fds[nfds++] = {read_fd, POLLIN, 0};
    if (!child.reaped() && pidfd.get() >= 0) fds[nfds++] = {pidfd.get(), POLLIN, 0};
    struct timespec ts;
    if (wake) ts = to_timespec(*wake - now);
    int n = ppoll(fds, nfds, wake ? &ts : nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!eof && n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = read(read_fd, buf, sizeof(buf));
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        eof = true;
      } else if (output.size() < kMaxOutput) {
        output.append(buf, std::min(static_cast<size_t>(got), kMaxOutput - output.size()));
      }
    }
  }
  return true;
}

// True when the "(0x" at `pos` only repeats a process's exit code in hexadecimal ("exit code

// True when a directory of the PATH the tool is looked up on holds an entry `name`; `searched`
// is that PATH as a log may show it.
bool tool_on_path(const std::string& name, std::string& searched) {
  const char* path = getenv("PATH");
  // posix_spawnp's search when PATH is not set.
  std::string dirs = path ? path : "/bin:/usr/bin";
  searched = path ? "" : "not set, so ";
  constexpr int kMaxShown = 20;
  int n = 0;
  bool found = false;
  for (size_t start = 0;; ++n) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    if (n < kMaxShown) {
      searched += (n ? ":" : "") + log_value(dir);
    } else if (n == kMaxShown) {
      searched += ":...";
    }
    // An empty entry is the working directory.
    std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (access(file.c_str(), F_OK) == 0 ||
        faccessat(AT_FDCWD, file.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
      found = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return found;
}

// ---- The installation's binary behind the launcher -----------------------------------------

// Reads at most `limit` bytes of the file at `path`; false when it cannot be read.
bool read_head(const std::string& path, size_t limit, std::string& text) {
  UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return false;
  text.clear();
  char buf[4096];
  while (text.size() < limit) {
    ssize_t got = read(fd.get(), buf, std::min(sizeof(buf), limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    text.append(buf, static_cast<size_t>(got));
  }
  return true;
}

// A regular file the effective user may execute (links followed).
bool executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The value of the first line `INSTALL_DIR=VALUE` of a shell text (leading blanks allowed),
// when VALUE is a plain absolute path, bare or in one pair of quotes: nothing the shell would
// expand. Empty otherwise.
std::string install_dir_of(const std::string& text) {
  constexpr std::string_view kKey = "INSTALL_DIR=";
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    std::string_view l(text.data() + line, end - line);
    size_t b = l.find_first_not_of(" \t");
    if (b != std::string_view::npos && l.substr(b, kKey.size()) == kKey) {
      std::string_view v = l.substr(b + kKey.size());
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) {
        v.remove_suffix(1);
      }
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      if (v.empty() || v.front() != '/' ||
          v.find_first_of("\"'$`\\ \t;&|<>(){}*?[]~#") != std::string_view::npos) {
        return "";
      }
      return std::string(v);
    }
    line = end + 1;
  }
  return "";
}

// The first `name` posix_spawnp would start from the folders of `path` (null: its default).
std::string resolve_on_path(const char* path, const std::string& name) {
  std::string dirs = path ? path : "/bin:/usr/bin";
  for (size_t start = 0;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (executable_file(file)) return file;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

// The real runner: the tool over posix_spawn (see spawn_runner).
class SPAWN_RUNNER : public VBOX_RUNNER {
 public:
  TOOL_RUN run(const std::vector<std::string>& args, unsigned int timeout,
               const std::function<bool()>& stop_requested) override {
    TOOL_RUN r;
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + std::chrono::seconds(timeout);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) < 0) {
      r.spawn_error = errno;
      return r;
    }
    UNIQUE_FD read_end(pipe_fds[0]);
    UNIQUE_FD write_end(pipe_fds[1]);
    pid_t pid = -1;
    r.spawn_error = spawn_tool(args, write_end.get(), pid);
    write_end.reset();
    if (r.spawn_error) {
      if (r.spawn_error == ENOENT && args[0].find('/') == std::string::npos) {
        r.not_on_path = !tool_on_path(args[0], r.searched);
      }
      return r;
    }
    CHILD_PROCESS child(pid);
    running_tool_group.store(pid);
    bool ended = collect_output(read_end.get(), child, deadline, r.output, stop_requested);
    if (!ended) {
      // The whole group: whatever the tool started goes with it.
      child.kill_group();
      child.wait_blocking();
    }
    running_tool_group.store(0);
    r.finished = ended;
    if (ended) r.exit_ok = child.succeeded();
    return r;
  }

  // Looked up when first asked for, and again only if PATH changed (the wrapper never changes
  // it; the tests do).
  const DIRECT_TOOL& direct_tool() override {
    const char* path = getenv("PATH");
    if (!looked_up_ || path_set_ != (path != nullptr) || (path && path_ != path)) {
      looked_up_ = true;
      path_set_ = path != nullptr;
      path_ = path ? path : "";
      direct_ = find_direct_tool(path);
    }
    return direct_;
  }

 private:
  bool looked_up_ = false;
  bool path_set_ = false;
  std::string path_;
  DIRECT_TOOL direct_;
};

}  // namespace

const DIRECT_TOOL& VBOX_RUNNER::direct_tool() {
  static const DIRECT_TOOL none;
  return none;
}

DIRECT_TOOL find_direct_tool(const char* path, const std::string& vbox_cfg) {
  DIRECT_TOOL d;
  std::string found = resolve_on_path(path, "VBoxManage");
  if (found.empty()) return d;
  char real[PATH_MAX];
  // A launcher is a short script; a binary's first bytes are not "#!".
  std::string script;
  if (!realpath(found.c_str(), real) || !read_head(real, 64 * 1024, script) ||
      script.compare(0, 2, "#!") != 0) {
    return d;
  }
  std::string launcher = log_value(found);
  if (script.find('\0') != std::string::npos ||
      (script.find("exec \"$INSTALL_DIR/VBoxManage\"") == std::string::npos &&
       script.find("exec \"${INSTALL_DIR}/VBoxManage\"") == std::string::npos)) {
    d.why_not = launcher + " is a script that does not run \"$INSTALL_DIR/VBoxManage\"";
    return d;
  }
  // The vendor's launcher takes INSTALL_DIR from its configuration file; a distribution's
  // names its own and reads no such file (one left behind by another installation counts
  // only for a launcher that reads it).
  std::string dir;
  size_t slash = vbox_cfg.rfind('/');
  std::string cfg_name = slash == std::string::npos ? vbox_cfg : vbox_cfg.substr(slash + 1);
  std::string cfg;
  if (script.find(cfg_name) != std::string::npos && read_head(vbox_cfg, 64 * 1024, cfg)) {
    dir = install_dir_of(cfg);
  }
  if (dir.empty()) dir = install_dir_of(script);
  if (dir.empty()) {
    d.why_not = "no plain INSTALL_DIR is set for the launcher " + launcher;
    return d;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string binary = dir + "/VBoxManage";
  std::string head;
  if (!executable_file(binary) || !read_head(binary, 4, head) ||
      head !=
          "\x7f"
          "ELF") {
    d.why_not = "the launcher's " + log_value(binary) + " is no executable ELF file";
    return d;
  }
  d.path = binary;
  return d;
}

VBOX_RUNNER& spawn_runner() {
  static SPAWN_RUNNER runner;
  return runner;
}

void kill_running_tool() {
  pid_t group = running_tool_group.load();
  if (group > 1) kill(-group, SIGKILL);
}

void kill_running_tool_on_fatal_signals() {
  for (int sig : kFatalSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) continue;
    // An ignored signal ends nothing; a handler already ours stays as it is.
    if (old.sa_flags & SA_SIGINFO ? old.sa_sigaction == on_fatal_signal
                                  : old.sa_handler == SIG_IGN) {
      continue;
    }
    previous_actions[sig] = old;
    struct sigaction sa = old;
    sa.sa_flags |= SA_SIGINFO;
    sa.sa_sigaction = on_fatal_signal;
    sigaction(sig, &sa, nullptr);
  }
}
