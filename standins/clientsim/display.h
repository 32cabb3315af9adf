// What clientsim shows while a task runs: events as lines ("[  12s] trickle-up ..."), and the
// task's progress — on a terminal one line that refreshes in place below the events, otherwise
// a plain line every few seconds (so logs and pipes stay readable).
//
// Everything goes to one FILE (standard output); not thread-safe.
#pragma once

#include <cstdio>
#include <string>

struct PROGRESS_VIEW {
  double elapsed = 0;         // seconds since the task's first start
  bool has_fraction = false;  // a status report arrived
  double fraction_done = 0;
  double cpu_time = 0;
  std::string vm_state;       // from the task's log; empty when unknown
  int restarts = 0;
  bool wrapper_running = false;
  double restart_in = -1;     // seconds to the next start while waiting, else < 0
  bool suspended = false;
  bool network_off = false;
  bool heartbeat_off = false;
};

// "m:ss" below an hour, "h:mm:ss" above.
std::string format_clock(double seconds);
// "12.5 s".
std::string format_seconds(double seconds);
// The first line of text, at most max characters, control characters as blanks; " ..." is
// added when something was cut (more lines, or a longer line).
std::string first_line_preview(const std::string& text, size_t max);
// "[####------]" of width cells (including the brackets) for fraction (clamped to 0..1).
std::string progress_bar(double fraction, int width);
// The terminal line: bar, percent, CPU time, elapsed, VM state, restarts, flags; cut to width.
std::string format_progress_line(const PROGRESS_VIEW& v, int width);
// The plain periodic line (no bar).
std::string format_status_line(const PROGRESS_VIEW& v);

class DISPLAY {
 public:
  // live: refresh one line in place (a terminal); otherwise plain periodic lines every
  // interval seconds.
  DISPLAY(FILE* out, bool live, double interval);

  bool live() const { return live_; }
  // One event line, stamped with the elapsed time.
  void event(double elapsed, const std::string& text);
  // Offers the current progress; shown at once when live (if it changed or a second passed),
  // else when interval seconds passed since the last plain line.
  void progress(const PROGRESS_VIEW& v);
  // Removes the live line, so that what follows starts on a clean line.
  void clear_line();
  // The terminal changed its size.
  void resize();

 private:
  void draw();

  FILE* out_;
  bool live_;
  double interval_;
  int width_ = 80;
  std::string line_;   // the live line as last drawn
  bool line_shown_ = false;
  double last_plain_ = -1e9;
  PROGRESS_VIEW last_;
};
