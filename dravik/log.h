// The wrapper's log: every line it writes to standard error starts with the same prefix, the
// local time and the process id. Both the VM controller (dravik/vm) and the task's phases
// (dravik/task) log through this one function; it sits below both.
//
// Any thread; a line is written in one write, so lines of two threads never interleave.

#ifndef DRAVIK_LOG_H_
#define DRAVIK_LOG_H_

#include <string>
#include <string_view>

// Fills `buffer` with the prefix of every wrapper log line: local date and time
// ("%Y-%m-%d %H:%M:%S"), a blank, the process id in parentheses and a colon. Truncated to
// `size` bytes; the last byte of the buffer is always NUL. On failure the prefix is
// "localtime() failed", "strftime() failed" or "sprintf() failed". Returns `buffer`.
char* dravik_msg_prefix(char* buffer, int size);

// Writes one wrapper log line to standard error in a single write: the prefix of
// `dravik_msg_prefix`, a blank, and the message formatted from `format` (which supplies its own
// line feed). Then keeps the log within its bound (`diagnostics_bound_stderr`).
void dravik_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `value` (an outside text: a job file's value, a command-line argument, a guest's line) as it
// may appear in a log line: printable ASCII as it is, a backslash doubled, every other byte as
// \xNN, cut after 64 bytes with "...", so that it can neither flood the log nor add lines or
// terminal controls of its own.
std::string log_value(std::string_view value);

#endif  // DRAVIK_LOG_H_
