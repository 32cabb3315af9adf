#include "dravik/vm/slot_log_bounds.h"

bool trace_record_starts(std::string_view text, std::size_t pos) {
  // The prefix line: "YYYY-MM-DD HH:MM:SS (pid):"; a tool's output may hold "Command: " lines.
  std::size_t lf = text.find('\n', pos);
  if (lf == std::string_view::npos || lf - pos < 2 || text[pos] < '0' || text[pos] > '9') {
    return false;
  }
  return text.substr(lf - 2, 2) == "):" && text.substr(lf + 1, 9) == "Command: ";
}
