/*
 * Runs a child process in its own process group, with stdout and stderr merged into one
 * non-blocking pipe that the parent polls. start() sets the process id and the pipe's read end,
 * which then end independently: try_wait() or kill_and_reap() gives up the id, and read_output()
 * closes the pipe at its end. Output must be drained while waiting, or a child that fills the pipe
 * would block and never exit. run_command() combines these steps into one call with limits on time
 * and output.
 */
#include "standins/clientsim/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// The pointers refer to the strings in v, which must outlive the result and stay unchanged. The
// closing null is the terminator posix_spawn expects.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

CHILD_PROCESS::~CHILD_PROCESS() {
  // Reaping here keeps a running child from outliving the object or being left as a zombie.
  kill_and_reap();
  close_output();
}

int CHILD_PROCESS::start(const std::string& path, const std::vector<std::string>& argv,
                         const std::string& cwd, const std::vector<std::string>& env,
                         std::string& error) {
  int fds[2];
  // Close-on-exec keeps both original ends out of the child; the copies made by dup2 lose that
  // flag, so its stdout and stderr stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // Mask and ignored signals would otherwise be inherited from the parent, and the child might not
  // react to SIGTERM.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGWINCH, SIGQUIT}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child leader of a new group whose id is its pid, which signal_group() and
  // kill_and_reap() rely on when they negate pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end, or reading would never reach the end of the output.
  close(fds[1]);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) {
    close(fds[0]);
    error = "cannot start " + path + ": " + std::strerror(rc);
    return -1;
  }
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  close_output();
  // Replaces the old id without waiting for it, so an earlier child must be reaped before start()
  // is called again.
  pid_ = pid;
  out_fd_ = fds[0];
  return 0;
}

bool CHILD_PROCESS::read_output(std::string& out) {
  if (out_fd_ < 0) return false;
  char buf[4096];
  // At most 16 reads of 4096 bytes, 65536 in all, so a child that writes without pause cannot hold
  // the caller here.
  for (int rounds = 0; rounds < 16; rounds++) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read just now, but the pipe is still open, hence true. End of output and other
    // errors close it and give false.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close_output();
    return false;
  }
  return true;
}

void CHILD_PROCESS::close_output() {
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

bool CHILD_PROCESS::try_wait(int& wait_status) {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    wait_status = st;
    // Once reaped, the pid may be reused by the system; -1 keeps later signals from reaching a
    // stranger.
    pid_ = -1;
    return true;
  }
  return false;
}

// Tests for exit before the timeout, so a timeout of 0 still makes one check. False means either
// that time ran out or that there was no child to wait for.
bool CHILD_PROCESS::wait_for(double timeout_s, int& wait_status) {
  auto t0 = std::chrono::steady_clock::now();
  while (pid_ > 0) {
    if (try_wait(wait_status)) return true;
    if (seconds_since(t0) >= timeout_s) return false;
    if (out_fd_ >= 0) {
      struct pollfd p = {out_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        // Output is read and thrown away to keep the child from blocking on a full pipe.
        std::string discard;
        read_output(discard);
      }
    } else {
      usleep(20000);
    }
  }
  return false;
}

int CHILD_PROCESS::send_signal(int sig) const {
  if (pid_ <= 0) return -1;
  return kill(pid_, sig);
}

int CHILD_PROCESS::signal_group(int sig) const {
  if (pid_ <= 0) return -1;
  return kill(-pid_, sig);
}

void CHILD_PROCESS::kill_and_reap() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  // Reaches the child itself even if it has moved to another group.
  kill(pid_, SIGKILL);
  int st;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string run_command(const std::string& path, const std::vector<std::string>& argv,
                        const std::string& cwd, const std::vector<std::string>& env,
                        double timeout_s, int& exit_code) {
  exit_code = -1;
  CHILD_PROCESS child;
  std::string error;
  if (child.start(path, argv, cwd, env, error) != 0) return error;
  std::string out;
  auto t0 = std::chrono::steady_clock::now();
  // The exit decides, not the end of the output: a command may leave a daemon holding it.
  int st = 0;
  while (true) {
    if (child.output_fd() >= 0) {
      struct pollfd p = {child.output_fd(), POLLIN, 0};
      if (poll(&p, 1, 50) > 0) child.read_output(out);
    } else {
      usleep(20000);
    }
    if (child.try_wait(st)) {
      // Picks up what was written between the last poll and the exit, within the limit of one
      // read_output() call.
      child.read_output(out);
      exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    // Past the timeout or 1048576 bytes the whole group is killed; exit_code stays -1 and the
    // output so far is returned.
    if (seconds_since(t0) >= timeout_s || out.size() > (1 << 20)) {
      child.kill_and_reap();
      break;
    }
  }
  return out;
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit code " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    // Null for a signal number without a known abbreviation, hence the numeric fallback.
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("killed by SIG") + abbrev : "killed by signal " + std::to_string(sig);
  }
  return "ended";
}

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // The negative sign separates signals from exit codes: exit 9 gives 9, a kill by signal 9 gives
  // -9. A result of -1 can mean signal 1 or a status of neither sort.
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return -1;
}
