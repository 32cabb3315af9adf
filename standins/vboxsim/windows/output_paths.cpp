/*
 * Rewrites the Linux paths in captured tool output, one line at a time. WindowsPathsInOutput takes
 * each line without its ending, passes it to OneLine and puts the ending back. OneLine tries three
 * shapes in a fixed order, and the first that fits settles the line. The caller supplies the path
 * mapping, and no state is kept between calls.
 */
#include "standins/vboxsim/windows/output_paths.h"

namespace vboxsim_windows {

namespace {

std::string EscapeBackslashes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Values that start with '/' and are no paths: a machine's groups.
bool IsGroups(const std::string& key) {
  return key == "groups" || key == "Groups" || key == "\"groups\"";
}

std::string OneLine(const std::string& line,
                    const std::function<std::string(const std::string&)>& to_windows) {
  // key="/path" (the whole value, when it holds no escape of its own).
  size_t eq = line.find("=\"/");
  // The closing quote must end the line and the first '=' must be the one before the quote. For
  // a="/t", eq is 1 and the length 6, so the value is the 2 characters from index 3.
  if (eq != std::string::npos && line.size() >= eq + 3 && line.back() == '"' &&
      line.find('=') == eq && !IsGroups(line.substr(0, eq))) {
    std::string value = line.substr(eq + 2, line.size() - eq - 3);
    if (value.find('\\') == std::string::npos && value.find('"') == std::string::npos) {
      return line.substr(0, eq + 2) + EscapeBackslashes(to_windows(value)) + "\"";
    }
    // Returning here also keeps the two later rules away from a key="/..." line whose value holds
    // a quote or backslash.
    return line;
  }
  // Label:   /path
  size_t colon = line.find(':');
  // At least one space must follow the colon, so "a:/b" does not count as a label. The path runs
  // to the end of the line, spaces included; a line with an apostrophe is left to the message
  // rule.
  if (colon != std::string::npos && colon > 0 && line[0] != ' ' && line[0] != '/') {
    size_t start = line.find_first_not_of(' ', colon + 1);
    if (start != std::string::npos && start > colon + 1 && line[start] == '/' &&
        line.find('\'') == std::string::npos && !IsGroups(line.substr(0, colon))) {
      return line.substr(0, start) + to_windows(line.substr(start));
    }
  }
  // '/path' inside a message.
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t open = line.find("'/", at);
    size_t close = open == std::string::npos ? open : line.find('\'', open + 1);
    if (close == std::string::npos) break;
    out += line.substr(at, open + 1 - at);
    out += to_windows(line.substr(open + 1, close - open - 1));
    // Stopping on the closing quote, not after it, lets the next piece or the final append copy
    // it.
    at = close;
  }
  return out + line.substr(at);
}

}  // namespace

std::string WindowsPathsInOutput(const std::string& text,
                                 const std::function<std::string(const std::string&)>& to_windows) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl;
    // The carriage return comes off first, since OneLine expects a closing quote as the last
    // character and would otherwise map it as part of a label's path.
    bool cr = end > at && text[end - 1] == '\r';
    out += OneLine(text.substr(at, end - at - (cr ? 1 : 0)), to_windows);
    if (cr) out += '\r';
    if (nl == std::string::npos) break;
    out += '\n';
    at = nl + 1;
  }
  return out;
}

}  // namespace vboxsim_windows
