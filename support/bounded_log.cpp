#include "support/bounded_log.h"

namespace {

constexpr std::string_view kMarkerStart = "---- ";
constexpr std::string_view kMarkerEnd =
    " bytes left out here, to keep this log within its bound ----\n";
static_assert(kMarkerStart.size() + 20 + kMarkerEnd.size() <= LOG_MARKER_MAX_BYTES);

struct MARKER {
  std::size_t begin;  // where its line starts
  std::size_t end;    // just after its line feed
  unsigned long long left_out;
};

// The marker line starting at `pos`, when there is one.
bool marker_at(std::string_view text, std::size_t pos, MARKER& marker) {
  if (text.substr(pos, kMarkerStart.size()) != kMarkerStart) return false;
  std::size_t p = pos + kMarkerStart.size();
  std::size_t digits = p;
  unsigned long long n = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9' && p - digits < 20) {
    n = n * 10 + static_cast<unsigned long long>(text[p] - '0');
    ++p;
  }
  if (p == digits || text.substr(p, kMarkerEnd.size()) != kMarkerEnd) return false;
  marker = {pos, p + kMarkerEnd.size(), n};
  return true;
}

// The marker an earlier cut left, where only a cut puts it: at a line start within the first
// `head_bytes`.
bool find_marker(std::string_view text, const LOG_BOUND& bound, MARKER& marker) {
  std::size_t last = bound.head_bytes < text.size() ? bound.head_bytes : text.size();
  for (std::size_t pos = 0; pos <= last;) {
    if (marker_at(text, pos, marker)) return true;
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return false;
    pos = lf + 1;
  }
  return false;
}

bool line_starts(std::string_view text, std::size_t pos) {
  return pos == 0 || (pos <= text.size() && text[pos - 1] == '\n');
}

bool record_starts(std::string_view text, std::size_t pos, const LOG_BOUND& bound) {
  return line_starts(text, pos) && (!bound.record_starts || bound.record_starts(text, pos));
}

// The last record start at or before `limit` (0 at worst: nothing of the log is kept there).
std::size_t head_end(std::string_view text, std::size_t limit, const LOG_BOUND& bound) {
  for (std::size_t pos = limit; pos > 0; --pos) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string_view::npos) return 0;
    ++pos;
    if (record_starts(text, pos, bound)) return pos;
  }
  return 0;
}

// Where the recent part starts: the first record start at or after `from`, else the first
// line start, else `from` itself.
std::size_t tail_start(std::string_view text, std::size_t from, const LOG_BOUND& bound) {
  std::size_t pos = from;
  if (!line_starts(text, pos)) {
    std::size_t lf = text.find('\n', pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  std::size_t first_line = std::string_view::npos;
  while (pos < text.size()) {
    if (first_line == std::string_view::npos) first_line = pos;
    if (record_starts(text, pos, bound)) return pos;
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return first_line != std::string_view::npos ? first_line : from;
}

}  // namespace

bool plan_log_cut(std::string_view text, const LOG_BOUND& bound, LOG_CUT& cut) {
  if (text.size() <= log_bound_limit(bound)) return false;
  MARKER marker;
  std::size_t head, body;
  unsigned long long left_out = 0;
  if (find_marker(text, bound, marker)) {
    head = marker.begin;
    body = marker.end;
    left_out = marker.left_out;
  } else {
    head = body = head_end(text, bound.head_bytes, bound);
  }
  std::size_t keep = bound.tail_bytes / 2;
  std::size_t from = text.size() - body > keep ? text.size() - keep : body;
  std::size_t tail = tail_start(text, from, bound);
  left_out += tail - body;
  cut.head_end = head;
  cut.tail_start = tail;
  cut.marker.assign(kMarkerStart);
  cut.marker += std::to_string(left_out);
  cut.marker.append(kMarkerEnd);
  return true;
}

std::string bound_log_text(std::string_view text, const LOG_BOUND& bound) {
  LOG_CUT cut;
  if (!plan_log_cut(text, bound, cut)) return std::string(text);
  std::string out(text.substr(0, cut.head_end));
  out += cut.marker;
  out.append(text.substr(cut.tail_start));
  return out;
}

unsigned long long log_bytes_left_out(std::string_view text, const LOG_BOUND& bound) {
  MARKER marker;
  return find_marker(text, bound, marker) ? marker.left_out : 0;
}
