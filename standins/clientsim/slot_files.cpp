/*
 * Reads the small marker and message files a task leaves in its slot, and builds the text of a
 * soft-link file. Both marker readers go through one helper, which loads at most 64 KiB, takes
 * lines off the front and needs a number on the first. The trickle parser instead works on text
 * its caller has already loaded. Each reader resets its output struct before parsing, so a failed
 * read leaves defaults and not values from an earlier file.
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
  size_t eol = rest.find('\n');
  // Without a line end eol is npos, so substr takes the whole text; "5\r\nbye" gives "5" and
  // leaves "bye".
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
  // end == p means there were no digits at all; text after the number is ignored, so "12 abc"
  // gives 12.
  if (end == p || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// The marker files' shared form: a number on line 1, then an optional text line and a "notice"
// line. number and the rest are set only when the file reads.
int read_marker_file(const std::string& path, int& number, std::optional<std::string>& text,
                     bool& is_notice) {
  std::string rest;
  if (!read_small_file(path, rest, 65536)) return -1;
  std::string first = take_line(rest);
  if (!to_int(first, number)) return -1;
  if (!rest.empty()) {
    // A file with only the first line leaves text unset, while "3\n\n" sets it to an empty string.
    text = take_line(rest);
    is_notice = take_line(rest) == "notice";
  }
  return 0;
}

}  // namespace

bool read_small_file(const std::string& path, std::string& out, size_t max_bytes) {
  out.clear();
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO that has no writer.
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
  // The last read can overshoot the limit by part of a buffer; a longer file is cut to max_bytes
  // and still counts as read.
  if (out.size() > max_bytes) out.resize(max_bytes);
  close(fd);
  return true;
}

int read_finish_file(const std::string& path, FINISH_INFO& info) {
  info = FINISH_INFO();
  std::optional<std::string> message;
  if (read_marker_file(path, info.status, message, info.is_notice) != 0) return -1;
  info.message = message.value_or("");
  return 0;
}

int read_temporary_exit_file(const std::string& path, TEMPORARY_EXIT_INFO& info) {
  info = TEMPORARY_EXIT_INFO();
  return read_marker_file(path, info.delay, info.reason, info.is_notice);
}

bool parse_trickle_text(const std::string& text, TRICKLE& t) {
  t = TRICKLE();
  static const std::string open = "<variety>";
  static const std::string close = "</variety>";
  if (text.compare(0, open.size(), open) != 0) return false;
  size_t eol = text.find('\n');
  std::string line = text.substr(0, eol);
  // The closing tag must be on the first line, since only that line is searched.
  size_t end = line.find(close, open.size());
  if (end == std::string::npos) return false;
  t.variety = line.substr(open.size(), end - open.size());
  t.body = eol == std::string::npos ? std::string() : text.substr(eol + 1);
  return true;
}

std::string soft_link_text(const std::string& target) {
  return "<soft_link>" + xml_escape(target.c_str()) + "</soft_link>\n";
}
