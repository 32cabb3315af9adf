// What wakes clientsim's loop besides its own timer: signals and the terminal's keys.
//
// The signal handler only records what arrived (a stop signal and how many so far, a resized
// terminal) and writes a byte to a pipe the loop polls; the loop reads the records afterwards.
// Everything here belongs to the one thread that runs the task.

#ifndef STANDINS_CLIENTSIM_WAKEUPS_H_
#define STANDINS_CLIENTSIM_WAKEUPS_H_

#include <termios.h>

// Catches SIGINT, SIGTERM, SIGHUP, SIGCHLD and SIGWINCH (each wakes the loop) and ignores
// SIGPIPE. The wake pipe is made on the first call.
void install_signal_handlers();
// The pipe's read end to poll, or -1 when it could not be made.
int wake_fd();
// Empties the pipe after a wake-up.
void drain_wake_pipe();
// How many stop signals (SIGINT, SIGTERM, SIGHUP) arrived so far, and the last one.
int stop_signal_count();
int last_stop_signal();
// True once after the terminal changed its size.
bool take_resize();

// Single keys without echo on standard input while the object lives: only when it is a
// terminal and clientsim runs in its foreground (otherwise inactive, and nothing changes).
class RAW_TERMINAL {
 public:
  RAW_TERMINAL();
  ~RAW_TERMINAL() { restore(); }
  RAW_TERMINAL(const RAW_TERMINAL&) = delete;
  RAW_TERMINAL& operator=(const RAW_TERMINAL&) = delete;
  bool active() const { return active_; }
  // Gives the terminal back its earlier settings (also done on destruction).
  void restore();

 private:
  struct termios saved_ {};
  bool active_ = false;
};

#endif  // STANDINS_CLIENTSIM_WAKEUPS_H_
