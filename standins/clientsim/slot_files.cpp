/*
 * Reads the small text files a task leaves behind and builds the text of a soft-link file. The
 * exit-file readers load a bounded amount of text, then peel off lines one by one: a number, a
 * message and an optional "notice" marker. Each reader resets its result first, so fields that are
 * absent keep their defaults.
 */
#include "standins/clientsim/slot_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/xml.h"

namespace {

// Splits text into its first line and the rest (the line end is dropped).
std::string take_line(std::string& rest) {
  // Without a newline, eol is npos: substr then yields all of rest, and rest becomes empty.
  // Further calls return empty lines.
  size_t eol = rest.find('\n');
  std::string line = rest.substr(0, eol);
  rest = eol == std::string::npos ? std::string() : rest.substr(eol + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool to_int(const std::string& line, int& out) {
  const char* p = line.c_str();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  // end == p means no digits were found. Text after the number is ignored, and the range test
  // matters where long is wider than int.
  if (end == p || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

bool read_small_file(const std::string& path, std::string& out, size_t max_bytes) {
  out.clear();
  // O_NONBLOCK keeps the open from hanging if the name belongs to a FIFO without a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[8192];
  while (out.size() < max_bytes) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // The last read can overshoot the limit; a longer file is cut to max_bytes and still counts as
  // read.
  if (out.size() > max_bytes) out.resize(max_bytes);
  close(fd);
  return true;
}

int read_finish_file(const std::string& path, FINISH_INFO& info) {
  info = FINISH_INFO();
  std::string text;
  if (!read_small_file(path, text, 65536)) return -1;
  std::string first = take_line(text);
  if (!to_int(first, info.status)) return -1;
  if (!text.empty()) {
    info.message = take_line(text);
    // "0\nDone\nnotice\n" gives status 0, message "Done" and is_notice true; with no third line,
    // take_line returns an empty string and the flag stays false.
    info.is_notice = take_line(text) == "notice";
  }
  return 0;
}

int read_temporary_exit_file(const std::string& path, TEMPORARY_EXIT_INFO& info) {
  info = TEMPORARY_EXIT_INFO();
  std::string text;
  if (!read_small_file(path, text, 65536)) return -1;
  std::string first = take_line(text);
  if (!to_int(first, info.delay)) return -1;
  if (!text.empty()) {
    info.reason = take_line(text);
    info.is_notice = take_line(text) == "notice";
  }
  return 0;
}

// The variety element must open the text and close on the first line; the body is everything after
// that line. "<variety>x</variety>\nabc" gives variety "x" and body "abc", and without a newline
// the body is empty.
bool parse_trickle_text(const std::string& text, TRICKLE& t) {
  t = TRICKLE();
  static const std::string open = "<variety>";
  static const std::string close = "</variety>";
  if (text.compare(0, open.size(), open) != 0) return false;
  size_t eol = text.find('\n');
  std::string line = text.substr(0, eol);
  size_t end = line.find(close, open.size());
  if (end == std::string::npos) return false;
  t.variety = line.substr(open.size(), end - open.size());
  t.body = eol == std::string::npos ? std::string() : text.substr(eol + 1);
  return true;
}

// The target is escaped because a path may contain characters such as '&' that have a meaning in
// XML.
std::string soft_link_text(const std::string& target) {
  return "<soft_link>" + xml_escape(target.c_str()) + "</soft_link>\n";
}
