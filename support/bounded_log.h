// A log file kept within a bound: a task may run for weeks, appending to its logs in the slot
// all the while, so each such log keeps only its first part (the start-up, which tells how
// the task began) and its most recent part (which tells what it did last), with one marker
// line between them that says how many bytes were left out there.
//
// This is the policy only, on texts; the callers do the file work (`HOST::append_bounded` for
// the slot's logs, `diagnostics_bound_stderr` for stderr.txt). Pure functions: any thread.

#ifndef SUPPORT_BOUNDED_LOG_H_
#define SUPPORT_BOUNDED_LOG_H_

#include <cstddef>
#include <string>
#include <string_view>

struct LOG_BOUND {
  // The most bytes of the log's start that are kept: the whole records that fit in them.
  std::size_t head_bytes;
  // The most bytes of the log's recent part. A cut keeps at most half of them, so a log that
  // was cut once grows by half its tail before it is cut again, not on every record.
  std::size_t tail_bytes;
  // Whether a record starts at `pos` of `text`, a position at the start of a line (0, or just
  // after a line feed); null when every line is a record. The first part ends before a record
  // start, so it never holds a torn record; the recent part starts at one when it can.
  bool (*record_starts)(std::string_view text, std::size_t pos) = nullptr;
};

// The longest marker line (its text and the largest count).
constexpr std::size_t LOG_MARKER_MAX_BYTES = 96;

// The most bytes a log kept under `bound` holds: its first part, the marker, its recent part.
constexpr std::size_t log_bound_limit(const LOG_BOUND& bound) {
  return bound.head_bytes + LOG_MARKER_MAX_BYTES + bound.tail_bytes;
}

// Where a log that grew past its bound is cut: it becomes `text[0, head_end)`, `marker` and
// `text[tail_start, end)`.
struct LOG_CUT {
  std::size_t head_end;
  std::size_t tail_start;
  std::string marker;
};

// Plans the cut of `text`, a log's whole content (the records just appended included): false
// when it is no longer than `log_bound_limit(bound)` and stays as it is. Otherwise its first
// part is the part before an earlier marker line within the first `head_bytes`, or else the
// whole records in its first `head_bytes`; the marker line counts all bytes left out so far;
// the recent part is its last `tail_bytes / 2` bytes or fewer, from the first record start
// among them (or the first line start, or, in a single line that long, the bytes themselves).
bool plan_log_cut(std::string_view text, const LOG_BOUND& bound, LOG_CUT& cut);

// `text` kept within `bound`: itself, or cut as `plan_log_cut` says.
std::string bound_log_text(std::string_view text, const LOG_BOUND& bound);

// The bytes that markers in `text` say were left out; 0 when it has none.
unsigned long long log_bytes_left_out(std::string_view text, const LOG_BOUND& bound);

#endif  // SUPPORT_BOUNDED_LOG_H_
