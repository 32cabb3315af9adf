/*
 * Signals become bytes on a non-blocking pipe, so one poll on wake_fd() sees them, and the
 * handler's flags say what happened. install_signal_handlers() must run first; until then the
 * descriptor is -1. Drain the pipe before reading the flags: a signal landing in between then
 * leaves a new byte.
 */
#include "standins/clientsim/wakeups.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

int g_wake_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_stop_count = 0;
volatile sig_atomic_t g_resized = 0;

// errno is put back because the handler can interrupt code between a failed call and its errno
// check.
void on_signal(int sig) {
  int saved = errno;
  if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
    g_stop_signal = sig;
    g_stop_count = g_stop_count + 1;
  } else if (sig == SIGWINCH) {
    g_resized = 1;
  }
  if (g_wake_pipe[1] >= 0) {
    char c = 0;
    // A full pipe drops the byte harmlessly, since it is already readable.
    ssize_t ignored = write(g_wake_pipe[1], &c, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

void install_signal_handlers() {
  if (g_wake_pipe[0] < 0 && pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_wake_pipe[0] = g_wake_pipe[1] = -1;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGWINCH}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int wake_fd() { return g_wake_pipe[0]; }

void drain_wake_pipe() {
  char buf[64];
  while (g_wake_pipe[0] >= 0 && read(g_wake_pipe[0], buf, sizeof buf) > 0) {
  }
}

int stop_signal_count() { return g_stop_count; }

int last_stop_signal() { return g_stop_signal; }

bool take_resize() {
  if (!g_resized) return false;
  g_resized = 0;
  return true;
}

RAW_TERMINAL::RAW_TERMINAL() {
  // Changing the terminal from a background process group would raise SIGTTOU and stop the
  // process.
  if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
  if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  struct termios raw = saved_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) active_ = true;
}

void RAW_TERMINAL::restore() {
  if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  active_ = false;
}
