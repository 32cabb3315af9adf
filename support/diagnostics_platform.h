// What diagnostics.cpp shares with its platform part (diagnostics_posix.cpp,
// diagnostics_windows.cpp). Private to the support library.

#ifndef SUPPORT_DIAGNOSTICS_PLATFORM_H_
#define SUPPORT_DIAGNOSTICS_PLATFORM_H_

#include <cstdio>
#include <span>

// The version the crash report names.
#define KELDO_LIBRARY_VERSION "7.5.0"

namespace diag {

// The flags diagnostics_init was given.
extern int flags;
// The log files' names ("stderr.txt", ...), set by diagnostics_init.
extern char stdout_log[1024];
extern char stderr_log[1024];
// The streams once redirected into their logs, else null.
extern FILE* stderr_file;
extern FILE* stdout_file;
// Bytes in the logs as far as diagnostics knows (log rotation and traces).
extern double stderr_file_size;
extern double stdout_file_size;
// Exit code after a fatal signal or exception.
extern int signal_exit_code;

// Points standard error (standard output) at its log, truncated or appended to; false when
// the log cannot be opened (the stream stays as it was).
bool redirect_stderr(bool truncate);
bool redirect_stdout(bool truncate);
// The file's size in bytes; 0 when it cannot be examined.
double size_of(const char* path);
// What the crash handler (keldo_catch_signal) says of each signal it is set for on this
// platform; a signal that is not fatal returns after saying it.
struct SIGNAL_TEXT {
  int sig;
  const char* text;
  bool fatal;
};
std::span<const SIGNAL_TEXT> signal_texts();

// Done once at start-up: whatever the crash report would otherwise load or allocate inside a
// handler.
void prepare_crash_report();

}  // namespace diag

#endif  // SUPPORT_DIAGNOSTICS_PLATFORM_H_
