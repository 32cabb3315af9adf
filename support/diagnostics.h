// Diagnostics of an application started by the client: standard error (and optionally
// standard output) redirected into log files in the slot directory, handlers for fatal
// signals, and the crash report they print before ending the process with exit code 193.
//
// diagnostics_init runs once, at start-up, on the main thread. The signal handler runs on
// whatever thread faulted; PrintBacktrace may also run on the runtime's timer thread.

#ifndef SUPPORT_DIAGNOSTICS_H_
#define SUPPORT_DIAGNOSTICS_H_

#include <csignal>

#include "support/bounded_log.h"

// Flag bits of diagnostics_init.
#define KELDO_DIAG_DUMPCALLSTACKENABLED 0x00000001L
#define KELDO_DIAG_HEAPCHECKENABLED 0x00000002L
#define KELDO_DIAG_MEMORYLEAKCHECKENABLED 0x00000004L
#define KELDO_DIAG_ARCHIVESTDERR 0x00000008L
#define KELDO_DIAG_ARCHIVESTDOUT 0x00000010L
#define KELDO_DIAG_REDIRECTSTDERR 0x00000020L
#define KELDO_DIAG_REDIRECTSTDOUT 0x00000040L
#define KELDO_DIAG_REDIRECTSTDERROVERWRITE 0x00000080L
#define KELDO_DIAG_REDIRECTSTDOUTOVERWRITE 0x00000100L
#define KELDO_DIAG_TRACETOSTDERR 0x00000200L
#define KELDO_DIAG_TRACETOSTDOUT 0x00000400L
#define KELDO_DIAG_HEAPCHECKEVERYALLOC 0x00000800L
#define KELDO_DIAG_KELDOAPP 0x00001000L
#define KELDO_DIAG_PERUSERLOGFILES 0x00002000L

// The flag set the runtime starts diagnostics with.
#define KELDO_DIAG_DEFAULTS 0x227

// Log and archive names are built from these prefixes.
#define KELDO_DIAG_STDERR "stderr"
#define KELDO_DIAG_STDOUT "stdout"

// The exit code after a fatal signal.
#define KELDO_SIGNAL_EXIT_CODE 193

// diagnostics_init(flags | 0x1000, "stdout", "stderr").
int keldo_init_diagnostics(int flags);
// Starts diagnostics: names the logs, archives and redirects as the flags say, installs the
// signal handlers and, with 0x1000, reads keldo_dir, symstore and the HTTP proxy from
// "init_data.xml". 0; -178 when started already or the flags contradict each other; -108
// when a log cannot be opened.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);
// 1 while started, else 0.
int diagnostics_is_initialized();
// Marks diagnostics as not started; the logs stay open. Returns 0.
int keldo_finish_diag();
// Records that the client aborted the task. Returns 0.
int diagnostics_set_aborted_via_gui();
// Settings read from "init_data.xml" (empty when not given).
const char* diagnostics_get_keldo_dir();
const char* diagnostics_get_symstore();
// "host:port" of the HTTP proxy, or "" when none is enabled.
const char* diagnostics_get_proxy();
bool diagnostics_is_proxy_enabled();
bool diagnostics_is_aborted_via_gui();

// Log rotation: when a redirected log has grown past its limit, it is archived and restarted
// empty. 0, or -108 when a reopen fails.
int diagnostics_cycle_logs();
// Limits for diagnostics_cycle_logs, bytes (2 MB each by default; values <= 0 are ignored).
int diagnostics_set_max_file_sizes(double stdout_size, double stderr_size);

// The bound of the standard-error log, stderr.txt: the client's log size (2 MB, as
// `max_stderr_file_size`), as its first half megabyte, where the start-up is (the job's
// options, the VM's creation, the first checkpoints), and its most recent lines, which tell
// what happened last. A volunteer's report and the project's developer need both.
inline constexpr LOG_BOUND STDERR_LOG_BOUND = {512 * 1024, 1536 * 1024, nullptr};
// Keeps the standard-error log within `bound`: once it has grown past log_bound_limit(bound),
// it is replaced by `bound_log_text` of its content (a new file, renamed over it) and standard
// error is pointed at the new file; lines written to the old one meanwhile are carried over.
// Does nothing unless diagnostics redirected standard error (0x20 or 0x80) to the log still
// under its name. 0; -108 when the log could not be rewritten: it then stays as it was, and the
// next try waits until it has grown by another 64 KB. Any thread (one at a time); never in a
// signal handler.
int diagnostics_bound_stderr(const LOG_BOUND& bound = STDERR_LOG_BOUND);

// Installs keldo_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and SIGPIPE, leaving
// ignored signals alone. Returns 0.
int keldo_install_signal_handlers();
// Sets handler for sig unless sig is ignored; keeps the mask and flags in force.
void keldo_set_signal_handler(int sig, void (*handler)(int));
// Writes the signal's line to standard error; for fatal signals prints the crash report and
// ends the process with the signal exit code (193).
void keldo_catch_signal(int sig);
// Exit code used after a fatal signal.
void diagnostics_set_signal_exit_code(int code);

// The crash report on standard error: executable, library version, machine, system version,
// time, and the symbolic backtrace of the calling thread.
void PrintBacktrace();

// A trace line "[time] TRACE: text" to standard error (0x200) and/or standard output (0x400).
void keldo_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Informational hook; does nothing on this platform.
void keldo_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#endif  // SUPPORT_DIAGNOSTICS_H_
