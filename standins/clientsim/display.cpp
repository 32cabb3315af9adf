/*
 * Turns a progress snapshot into text and writes it, together with event lines, to one output
 * stream. The formatting functions are pure and build on each other. DISPLAY keeps the state: the
 * last live line and whether it is on screen, so that an event can erase it, print itself and draw
 * it again below. Without a live terminal nothing is redrawn, and progress is limited to one line
 * per interval of elapsed time.
 */
#include "standins/clientsim/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>

std::string format_clock(double seconds) {
  // Written as a negation so that NaN becomes 0 too, before the cast to long.
  if (!(seconds > 0)) seconds = 0;
  long s = static_cast<long>(seconds);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

std::string format_seconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  return buf;
}

std::string first_line_preview(const std::string& text, size_t max) {
  std::string s = text.substr(0, text.find('\n'));
  // A newline that ends the text cuts nothing: "a\n" gives "a", but "a\nb" gives "a ...".
  bool cut = s.size() < text.size() && text.find('\n') != std::string::npos &&
             text.find('\n') + 1 < text.size();
  if (s.size() > max) {
    s.resize(max);
    cut = true;
  }
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return cut ? s + " ..." : s;
}

std::string progress_bar(double fraction, int width) {
  if (width < 3) width = 3;
  if (!(fraction > 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  int cells = width - 2;
  // The small addend makes up for rounding: 0.29 of 100 cells computes as just under 29 and would
  // lose a cell.
  int filled = static_cast<int>(std::floor(fraction * cells + 1e-9));
  return "[" + std::string(filled, '#') + std::string(cells - filled, '-') + "]";
}

namespace {

std::string percent(const PROGRESS_VIEW& v) {
  if (!v.has_fraction) return "  --.-%";
  char buf[16];
  double f = v.fraction_done < 0 ? 0 : v.fraction_done > 1 ? 1 : v.fraction_done;
  std::snprintf(buf, sizeof buf, "%5.1f%%", f * 100);
  return buf;
}

std::string details(const PROGRESS_VIEW& v) {
  std::string s = "cpu " + format_clock(v.cpu_time) + "  elapsed " + format_clock(v.elapsed);
  if (!v.wrapper_running) {
    if (v.restart_in >= 0) {
      char buf[48];
      // Rounded up, so 0.2 s left still reads as 1.
      std::snprintf(buf, sizeof buf, "  restarting in %.0f s", std::ceil(v.restart_in));
      s += buf;
    } else {
      s += "  wrapper not running";
    }
  } else if (!v.vm_state.empty()) {
    s += "  vm " + v.vm_state;
  }
  s += "  restarts " + std::to_string(v.restarts);
  if (v.suspended) s += "  SUSPENDED";
  if (v.network_off) s += "  NET OFF";
  if (v.heartbeat_off) s += "  NO HEARTBEAT";
  return s;
}

}  // namespace

std::string format_progress_line(const PROGRESS_VIEW& v, int width) {
  std::string line = progress_bar(v.fraction_done, 22) + " " + percent(v) + "  " + details(v);
  // The last column stays free: a line that wrapped could not be erased by a carriage return and
  // clear-to-end.
  if (width > 1 && static_cast<int>(line.size()) > width - 1) line.resize(width - 1);
  return line;
}

std::string format_status_line(const PROGRESS_VIEW& v) {
  std::string p = percent(v);
  size_t first = p.find_first_not_of(' ');
  return "[" + format_clock(v.elapsed) + "] " + p.substr(first) + " done  " + details(v);
}

DISPLAY::DISPLAY(FILE* out, bool live, double interval)
    : out_(out), live_(live), interval_(interval) {
  resize();
}

void DISPLAY::resize() {
  struct winsize ws;
  // An unusable answer leaves the width as it was, 80 at first.
  if (live_ && ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) width_ = ws.ws_col;
  if (line_shown_) draw();
}

void DISPLAY::clear_line() {
  if (live_ && line_shown_) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    line_shown_ = false;
  }
}

void DISPLAY::draw() {
  std::fputs("\r\033[K", out_);
  std::fputs(line_.c_str(), out_);
  std::fflush(out_);
  line_shown_ = true;
}

void DISPLAY::event(double elapsed, const std::string& text) {
  // Read before clear_line() resets the flag.
  bool was_shown = line_shown_;
  clear_line();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%5.0fs] ", elapsed < 0 ? 0 : std::floor(elapsed));
  // Continuation lines of a multi-line event are indented under its first.
  std::string body;
  for (char c : text) {
    body += c;
    // Nine blanks, the width of a stamp such as "[   12s] ".
    if (c == '\n') body += "         ";
  }
  std::fprintf(out_, "%s%s\n", stamp, body.c_str());
  if (live_ && was_shown) {
    draw();
  } else {
    std::fflush(out_);
  }
}

void DISPLAY::progress(const PROGRESS_VIEW& v) {
  last_ = v;
  if (live_) {
    std::string line = format_progress_line(v, width_);
    if (line != line_ || !line_shown_) {
      line_ = line;
      draw();
    }
    return;
  }
  // last_plain_ starts far in the past, so the first report prints at once.
  if (v.elapsed - last_plain_ >= interval_) {
    last_plain_ = v.elapsed;
    std::fprintf(out_, "%s\n", format_status_line(v).c_str());
    std::fflush(out_);
  }
}
