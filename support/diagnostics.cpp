// Diagnostics: log redirection and rotation, the settings read from the init data, traces.
// The platform's part (redirecting a standard stream, the bound of the standard-error log,
// fatal-signal or exception handlers and the crash report) is in diagnostics_posix.cpp and
// diagnostics_windows.cpp.

#include "support/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/diagnostics_platform.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/xml.h"

namespace diag {

// The option bits given to diagnostics_init; log cycling and tracing test them on each call.
int flags = 0;
char stdout_log[1024];
char stderr_log[1024];
FILE* stderr_file = nullptr;
FILE* stdout_file = nullptr;
// A running count, not a measurement: it starts at the file's size when the log is appended to,
// keldo_trace adds what it prints, and diagnostics_cycle_logs compares it with the limit.
double stderr_file_size = 0;
double stdout_file_size = 0;
int signal_exit_code = KELDO_SIGNAL_EXIT_CODE;

}  // namespace diag

using namespace diag;

namespace {

// Guards against a second diagnostics_init; keldo_finish_diag clears it.
bool diagnostics_initialized = false;
char stdout_archive[1024];
char stderr_archive[1024];
// diagnostics_init does not reset these limits, so values set before it stay in force.
double max_stderr_file_size = 2097152;  // 2 MB
double max_stdout_file_size = 2097152;
char keldo_dir[1024];
char keldo_install_dir[1024];
bool keldo_proxy_enabled = false;
char keldo_proxy[256];
char symstore[256];
bool aborted_via_gui = false;

// snprintf whose cut-off is intended: names and settings are bounded by their buffers.
template <typename... Args>
void format_cut(char* buf, size_t size, const char* fmt, Args... args) {
  if (snprintf(buf, size, fmt, args...) >= static_cast<int>(size)) buf[size - 1] = '\0';
}

// Reads keldo_dir, symstore and the HTTP proxy from "init_data.xml", one line at a time.
void read_init_data_settings() {
  // Without the file the settings keep the empty values that diagnostics_init gave them just
  // before.
  FILE* f = fopen("init_data.xml", "r");
  if (!f) return;
  char line[256];
  char proxy_host[256] = "";
  int proxy_port = 0;
  // A read returns at most 255 characters, so a longer line is matched in pieces. Reading stops at
  // the closing tag, and nothing after it counts.
  while (fgets(line, sizeof(line), f)) {
    if (strstr(line, "</app_init_data>")) break;
    if (parse_str(line, "<keldo_dir>", keldo_dir, sizeof(keldo_dir))) continue;
    if (parse_str(line, "<symstore>", symstore, sizeof(symstore))) continue;
    if (strstr(line, "<use_http_proxy/>")) {
      keldo_proxy_enabled = true;
      continue;
    }
    if (parse_str(line, "<http_server_name>", proxy_host, sizeof(proxy_host))) continue;
    if (strstr(line, "<http_server_port>")) {
      parse_int(line, "<http_server_port>", proxy_port);
      continue;
    }
  }
  fclose(f);
  // Joined only after the loop, because the flag, host and port may come in any order. Host
  // "proxy" and port 3128 give "proxy:3128"; a missing port gives 0.
  if (keldo_proxy_enabled) {
    format_cut(keldo_proxy, sizeof(keldo_proxy), "%s:%d", proxy_host, proxy_port);
  }
}

}  // namespace

// Adds the bit that makes diagnostics_init read the settings from the init data.
int keldo_init_diagnostics(int f) {
  return diagnostics_init(f | KELDO_DIAG_KELDOAPP, KELDO_DIAG_STDOUT, KELDO_DIAG_STDERR);
}

// Works in a fixed order: check the flags, clear the state, build the log names, archive,
// redirect, install the handlers, read the settings. A second call is refused until
// keldo_finish_diag has run.
int diagnostics_init(int f, const char* stdout_prefix, const char* stderr_prefix) {
  if (diagnostics_initialized) return ERR_INVALID_PARAM;
  // Appending and overwriting exclude each other for each stream. Both checks come before any
  // state changes, so a refused call leaves everything as it was.
  if ((f & KELDO_DIAG_REDIRECTSTDERR) && (f & KELDO_DIAG_REDIRECTSTDERROVERWRITE)) {
    return ERR_INVALID_PARAM;
  }
  if ((f & KELDO_DIAG_REDIRECTSTDOUT) && (f & KELDO_DIAG_REDIRECTSTDOUTOVERWRITE)) {
    return ERR_INVALID_PARAM;
  }
  diagnostics_initialized = true;
  flags = f;
  // These are static buffers, so values from an earlier initialization would otherwise survive
  // into this one.
  stdout_log[0] = stdout_archive[0] = stderr_log[0] = stderr_archive[0] = '\0';
  keldo_dir[0] = keldo_install_dir[0] = symstore[0] = keldo_proxy[0] = '\0';
  keldo_proxy_enabled = false;
  aborted_via_gui = false;
  stderr_file_size = stdout_file_size = 0;

  if (flags & KELDO_DIAG_PERUSERLOGFILES) {
    char dir[1024];
    const char* home = getenv("HOME");
    format_cut(dir, sizeof(dir), "%s/Library/Application Support/KELDO", home ? home : "");
    if (!is_dir(dir)) keldo_mkdir(dir);
    format_cut(stdout_log, sizeof(stdout_log), "%s/%s.txt", dir, stdout_prefix);
    format_cut(stdout_archive, sizeof(stdout_archive), "%s/%s.old", dir, stdout_prefix);
    format_cut(stderr_log, sizeof(stderr_log), "%s/%s.txt", dir, stderr_prefix);
    format_cut(stderr_archive, sizeof(stderr_archive), "%s/%s.old", dir, stderr_prefix);
  } else {
    // These names are relative, so they refer to whatever the current directory is when they are
    // used, also later when the logs are cycled.
    format_cut(stdout_log, sizeof(stdout_log), "%s.txt", stdout_prefix);
    format_cut(stdout_archive, sizeof(stdout_archive), "%s.old", stdout_prefix);
    format_cut(stderr_log, sizeof(stderr_log), "%s.txt", stderr_prefix);
    format_cut(stderr_archive, sizeof(stderr_archive), "%s.old", stderr_prefix);
  }

  // The archive copy has to come before the redirects, as an overwriting one would leave no old
  // log to copy.
  if (flags & KELDO_DIAG_ARCHIVESTDERR) keldo_copy(stderr_log, stderr_archive);
  if (flags & KELDO_DIAG_ARCHIVESTDOUT) keldo_copy(stdout_log, stdout_archive);

  if (flags & KELDO_DIAG_REDIRECTSTDERR) {
    // An appended log keeps its old content, so its present size counts towards the limit from the
    // start. The overwriting modes leave the count at 0.
    stderr_file_size = size_of(stderr_log);
    if (!redirect_stderr(false)) return ERR_FOPEN;
  }
  if (flags & KELDO_DIAG_REDIRECTSTDERROVERWRITE) {
    if (!redirect_stderr(true)) return ERR_FOPEN;
  }
  if (flags & KELDO_DIAG_REDIRECTSTDOUT) {
    stdout_file_size = size_of(stdout_log);
    if (!redirect_stdout(false)) return ERR_FOPEN;
  }
  if (flags & KELDO_DIAG_REDIRECTSTDOUTOVERWRITE) {
    if (!redirect_stdout(true)) return ERR_FOPEN;
  }

  // Installed after the redirects, so that what a handler prints to standard error goes to the
  // log.
  keldo_install_signal_handlers();
  prepare_crash_report();

  if (flags & KELDO_DIAG_KELDOAPP) read_init_data_settings();
  return 0;
}

int diagnostics_is_initialized() { return diagnostics_initialized ? 1 : 0; }

// Clears only the guard: the flags, log names, counts and redirected streams stay as they are, and
// a new diagnostics_init becomes possible.
int keldo_finish_diag() {
  diagnostics_initialized = false;
  return 0;
}

int diagnostics_set_aborted_via_gui() {
  aborted_via_gui = true;
  return 0;
}

const char* diagnostics_get_keldo_dir() { return keldo_dir; }
const char* diagnostics_get_symstore() { return symstore; }
// The getters return pointers into static buffers, which the caller must not free and the next
// diagnostics_init rewrites.
const char* diagnostics_get_proxy() { return keldo_proxy_enabled ? keldo_proxy : ""; }
bool diagnostics_is_proxy_enabled() { return keldo_proxy_enabled; }
bool diagnostics_is_aborted_via_gui() { return aborted_via_gui; }

// Cycles only streams redirected in append mode, and only above the limit: with the default, a
// count of 2097152 stays and 2097153 is cycled. The copy must come before the overwriting
// redirect, or the archive would miss the old content. If standard error fails, standard output is
// not tried.
int diagnostics_cycle_logs() {
  if ((flags & KELDO_DIAG_REDIRECTSTDERR) && stderr_file_size > max_stderr_file_size) {
    keldo_copy(stderr_log, stderr_archive);
    stderr_file_size = 0;
    if (!redirect_stderr(true)) return ERR_FOPEN;
  }
  if ((flags & KELDO_DIAG_REDIRECTSTDOUT) && stdout_file_size > max_stdout_file_size) {
    keldo_copy(stdout_log, stdout_archive);
    stdout_file_size = 0;
    if (!redirect_stdout(true)) return ERR_FOPEN;
  }
  return 0;
}

int diagnostics_set_max_file_sizes(double stdout_size, double stderr_size) {
  // Zero or a negative size keeps the current limit, so a caller can change one without the other.
  if (stdout_size > 0) max_stdout_file_size = stdout_size;
  if (stderr_size > 0) max_stderr_file_size = stderr_size;
  return 0;
}

void diagnostics_set_signal_exit_code(int code) { signal_exit_code = code; }

// A known signal that is not fatal prints its text and returns to the interrupted program. Unknown
// signals are treated as fatal, like the known fatal ones, and end the process with
// signal_exit_code.
void keldo_catch_signal(int sig) {
  const SIGNAL_TEXT* known = nullptr;
  for (const SIGNAL_TEXT& t : signal_texts()) {
    if (t.sig == sig) known = &t;
  }
  if (!known) {
    fprintf(stderr, "unknown signal %d\n", sig);
  } else {
    fputs(known->text, stderr);
    if (!known->fatal) return;
  }
  PrintBacktrace();
  fputs("\nExiting...\n", stderr);
  // std::_Exit need not write out buffered output, so without this flush the last lines could be
  // lost.
  fflush(stderr);
  // As _exit: no exit handlers, nothing flushed but what was flushed above.
  std::_Exit(signal_exit_code);
}

void keldo_trace(const char* fmt, ...) {
  if (!(flags & (KELDO_DIAG_TRACETOSTDERR | KELDO_DIAG_TRACETOSTDOUT))) return;
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 4095 characters is cut, and the buffer stays terminated.
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  time_t now = time(nullptr);
  char tbuf[64];
  if (!ctime_r(&now, tbuf)) tbuf[0] = '\0';
  // ctime_r ends its text with a line feed, which would split the record in two. With no line
  // feed, strcspn gives the index of the terminator, so an empty text stays empty.
  tbuf[strcspn(tbuf, "\n")] = '\0';
  if (flags & KELDO_DIAG_TRACETOSTDERR) {
    int n = fprintf(stderr, "[%s] TRACE: %s\n", tbuf, text);
    // fprintf returns the bytes written, or a negative number on failure, which must not reduce
    // the count.
    if (n > 0) stderr_file_size += n;
  }
  if (flags & KELDO_DIAG_TRACETOSTDOUT) {
    int n = fprintf(stdout, "[%s] TRACE: %s\n", tbuf, text);
    if (n > 0) stdout_file_size += n;
  }
}

// Accepts the same kind of arguments as keldo_trace but discards them, whatever the flags.
void keldo_info(const char*, ...) {}
