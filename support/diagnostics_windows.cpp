// Diagnostics on Windows: redirecting the standard streams, the bound of the standard-error
// log, the handlers for what ends a process there and the crash report.
//
// A fault (an access violation, an illegal instruction, a stack overflow ...) is a structured
// exception on Windows, not a signal: an unhandled-exception filter writes the crash report to
// standard error (stderr.txt once redirected) and ends the process with the signal exit code,
// as the POSIX signal handler does. abort() still raises SIGABRT. The console's control events
// stand in for SIGINT and SIGTERM: a handler set for either is called for them (Ctrl+C as
// SIGINT; Ctrl+Break, the console's closing, log-off and shut-down as SIGTERM).
//
// The report's header has the POSIX report's lines; the backtrace is walked by dbghelp
// (StackWalk64) with names (SymFromAddr) and source lines where its symbol handler finds
// them.

#include <windows.h>
// dbghelp needs windows.h first.
#include <dbghelp.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "support/diagnostics.h"
#include "support/diagnostics_platform.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/windows_path.h"

using namespace diag;

namespace {

constexpr int kMaxFrames = 128;

// Points fd (1 or 2) at path, opened through keldo_fopen: with every sharing mode, so the
// log can be renamed over and deleted while it is standard error.
bool redirect_fd(int fd, const char* path, bool truncate) {
  FILE* log = keldo_fopen(path, truncate ? "w" : "a");
  if (!log) return false;
  int r = _dup2(_fileno(log), fd);
  fclose(log);
  if (r < 0) return false;
  // Windows' own standard handle follows, for what writes through it rather than the C
  // library.
  SetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE,
               reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  return true;
}

// The file identity of an open handle (volume and index, as st_dev and st_ino).
bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

HANDLE stderr_handle() { return reinterpret_cast<HANDLE>(_get_osfhandle(2)); }

}  // namespace

namespace diag {

bool redirect_stderr(bool truncate) {
  fflush(stderr);
  if (!redirect_fd(2, stderr_log, truncate)) return false;
  clearerr(stderr);
  setvbuf(stderr, nullptr, _IONBF, 0);
  stderr_file = stderr;
  return true;
}

bool redirect_stdout(bool truncate) {
  fflush(stdout);
  if (!redirect_fd(1, stdout_log, truncate)) return false;
  clearerr(stdout);
  stdout_file = stdout;
  return true;
}

double size_of(const char* path) {
  double size = 0;
  return file_size(path, size) ? 0 : size;
}

void prepare_crash_report() {
  // The symbol handler loads the modules' symbols now, not inside the exception filter.
  SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
  SymInitialize(GetCurrentProcess(), nullptr, TRUE);
  _tzset();
}

}  // namespace diag

// ---- The bound of stderr.txt ----

namespace {

constexpr long long kBoundRetryBytes = 64 * 1024;

std::mutex bound_mutex;
long long bound_retry_size = 0;  // guarded by bound_mutex

// The whole content of h from offset on, appended to text.
bool read_from(HANDLE h, long long offset, std::string& text) {
  char buf[65536];
  for (;;) {
    OVERLAPPED ov = {};
    ov.Offset = static_cast<DWORD>(offset & 0xffffffff);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof(buf), &n, &ov)) return GetLastError() == ERROR_HANDLE_EOF;
    if (n == 0) return true;
    text.append(buf, n);
    offset += n;
  }
}

bool write_whole(FILE* f, std::string_view s) {
  return fwrite(s.data(), 1, s.size(), f) == s.size();
}

int rewrite_stderr_log(const LOG_BOUND& bound) {
  std::wstring name = windows_wide(stderr_log);
  HANDLE old_log = CreateFileW(name.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (old_log == INVALID_HANDLE_VALUE) return 0;
  if (!same_file(old_log, stderr_handle())) {
    CloseHandle(old_log);
    return 0;  // standard error no longer goes to the log under its name: not ours to cut
  }
  std::string text;
  if (!read_from(old_log, 0, text)) {
    CloseHandle(old_log);
    return ERR_FOPEN;
  }
  LOG_CUT cut;
  if (!plan_log_cut(text, bound, cut)) {
    CloseHandle(old_log);
    return 0;
  }
  std::string_view all(text);
  std::string_view head = all.substr(0, cut.head_end), tail = all.substr(cut.tail_start);
  std::string fresh = std::string(stderr_log) + ".new";
  FILE* log = keldo_fopen(fresh.c_str(), "w");
  bool ok = log && write_whole(log, head) && write_whole(log, cut.marker) &&
            write_whole(log, tail) && fflush(log) == 0 &&
            FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(log))));
  // Renamed over the log while it is open as standard error: both are open sharing delete.
  ok = ok && MoveFileExW(windows_wide(fresh.c_str()).c_str(), name.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) {
    if (log) fclose(log);
    keldo_delete_file(fresh.c_str());
    CloseHandle(old_log);
    return ERR_FOPEN;
  }
  fflush(stderr);
  // The new log is appended to from now on.
  _lseeki64(_fileno(log), 0, SEEK_END);
  int r = _dup2(_fileno(log), 2);
  fclose(log);
  if (r < 0) {
    CloseHandle(old_log);
    return ERR_FOPEN;
  }
  SetStdHandle(STD_ERROR_HANDLE, stderr_handle());
  // What other threads wrote between the read and the switch.
  std::string late;
  if (read_from(old_log, static_cast<long long>(text.size()), late) && !late.empty()) {
    fwrite(late.data(), 1, late.size(), stderr);
  }
  CloseHandle(old_log);
  stderr_file_size =
      static_cast<double>(head.size() + cut.marker.size() + tail.size() + late.size());
  return 0;
}

}  // namespace

int diagnostics_bound_stderr(const LOG_BOUND& bound) {
  std::lock_guard<std::mutex> lock(bound_mutex);
  if (!(flags & (KELDO_DIAG_REDIRECTSTDERR | KELDO_DIAG_REDIRECTSTDERROVERWRITE)) || !stderr_file) {
    return 0;
  }
  HANDLE err = stderr_handle();
  LARGE_INTEGER size;
  if (GetFileType(err) != FILE_TYPE_DISK || !GetFileSizeEx(err, &size)) return 0;
  if (static_cast<unsigned long long>(size.QuadPart) <= log_bound_limit(bound) ||
      size.QuadPart <= bound_retry_size) {
    return 0;
  }
  int retval = rewrite_stderr_log(bound);
  bound_retry_size = retval ? size.QuadPart + kBoundRetryBytes : 0;
  return retval;
}

// ---- Handlers ----

namespace {

// The handlers set for SIGINT and SIGTERM, which the console's control events call.
std::atomic<void (*)(int)> console_int_handler{nullptr};
std::atomic<void (*)(int)> console_term_handler{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  void (*h)(int) = nullptr;
  int sig = SIGTERM;
  if (event == CTRL_C_EVENT) {
    h = console_int_handler.load();
    sig = SIGINT;
  } else {
    h = console_term_handler.load();
  }
  if (!h) return FALSE;  // the next handler (in the end the system's: the process ends)
  h(sig);
  return TRUE;
}

const char* exception_text(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "access violation";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return "illegal instruction";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "integer division by zero";
    case EXCEPTION_IN_PAGE_ERROR:
      return "in-page error";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "misaligned data";
    default:
      return "exception";
  }
}

// The crash report, its backtrace walked from `from` (a copy the walk may change).
void print_report(CONTEXT* from);

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* e) {
  fprintf(stderr, "Unhandled exception 0x%08lx: %s at %p\n",
          static_cast<unsigned long>(e->ExceptionRecord->ExceptionCode),
          exception_text(e->ExceptionRecord->ExceptionCode), e->ExceptionRecord->ExceptionAddress);
  CONTEXT context = *e->ContextRecord;
  print_report(&context);
  fputs("\nExiting...\n", stderr);
  fflush(stderr);
  _exit(signal_exit_code);
}

}  // namespace

void keldo_set_signal_handler(int sig, void (*handler)(int)) {
  if (sig == SIGTERM || sig == SIGINT) {
    // The console's events: the C library's own SIGINT would only ever see Ctrl+C.
    (sig == SIGTERM ? console_term_handler : console_int_handler).store(handler);
    static std::once_flag once;
    std::call_once(once, [] { SetConsoleCtrlHandler(on_console_event, TRUE); });
    return;
  }
  // An ignored signal stays ignored.
  void (*old)(int) = signal(sig, handler);
  if (old == SIG_IGN) signal(sig, SIG_IGN);
}

int keldo_install_signal_handlers() {
  keldo_set_signal_handler(SIGILL, keldo_catch_signal);
  keldo_set_signal_handler(SIGABRT, keldo_catch_signal);
  keldo_set_signal_handler(SIGSEGV, keldo_catch_signal);
  SetUnhandledExceptionFilter(on_unhandled_exception);
  // No "abort, retry, ignore" box and no error report window: an unattended machine has no
  // one to click them, and the process would hang.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  return 0;
}

namespace diag {

std::span<const SIGNAL_TEXT> signal_texts() {
  static constexpr SIGNAL_TEXT kTexts[] = {
      {SIGINT, "SIGINT: interrupt program\n", true},
      {SIGILL, "SIGILL: illegal instruction\n", true},
      {SIGABRT, "SIGABRT: abort called\n", true},
      {SIGSEGV, "SIGSEGV: segmentation violation\n", true},
      {SIGTERM, "SIGTERM: termination requested\n", true},
  };
  return kTexts;
}

}  // namespace diag

// ---- The crash report ----

namespace {

// The system's own version: RtlGetVersion tells the truth where GetVersionEx answers what the
// program's manifest claims.
void print_system_version() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW v = {};
  v.dwOSVersionInfoSize = sizeof(v);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                         reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  if (get && get(&v) == 0) {
    fprintf(stderr, "System version: Windows %lu.%lu build %lu\n",
            static_cast<unsigned long>(v.dwMajorVersion),
            static_cast<unsigned long>(v.dwMinorVersion),
            static_cast<unsigned long>(v.dwBuildNumber));
  } else {
    fputs("\n", stderr);
  }
}

const char* machine_type() {
  SYSTEM_INFO si;
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "aarch64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "i686";
    default:
      return "unknown";
  }
}

// The name of a module's file without its folder, UTF-8.
void module_name(HMODULE m, char* out, size_t size) {
  wchar_t w[MAX_PATH];
  DWORD n = GetModuleFileNameW(m, w, MAX_PATH);
  out[0] = '\0';
  if (n == 0 || n >= MAX_PATH) return;
  const wchar_t* base = w;
  for (const wchar_t* p = w; *p; p++) {
    if (*p == L'\\' || *p == L'/') base = p + 1;
  }
  if (WideCharToMultiByte(CP_UTF8, 0, base, -1, out, static_cast<int>(size), nullptr, nullptr) <=
      0) {
    out[0] = '\0';
  }
}

// One frame as the POSIX report gives it, "module(symbol+0xoff) [0xaddr]", with
// " (file:line)" where the symbols tell.
void print_frame(HANDLE process, DWORD64 addr) {
  char module[MAX_PATH * 3] = "";
  HMODULE m = nullptr;
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(addr), &m)) {
    module_name(m, module, sizeof(module));
  }
  alignas(SYMBOL_INFO) char buf[sizeof(SYMBOL_INFO) + 512];
  SYMBOL_INFO* sym = reinterpret_cast<SYMBOL_INFO*>(buf);
  memset(buf, 0, sizeof(buf));
  sym->SizeOfStruct = sizeof(SYMBOL_INFO);
  sym->MaxNameLen = 511;
  DWORD64 displacement = 0;
  if (module[0] && SymFromAddr(process, addr, &displacement, sym)) {
    fprintf(stderr, "%s(%s+%#llx) [%#llx]", module, sym->Name,
            static_cast<unsigned long long>(displacement), static_cast<unsigned long long>(addr));
  } else if (module[0]) {
    fprintf(stderr, "%s(+%#llx) [%#llx]", module,
            static_cast<unsigned long long>(addr - reinterpret_cast<DWORD64>(m)),
            static_cast<unsigned long long>(addr));
  } else {
    fprintf(stderr, "[%#llx]", static_cast<unsigned long long>(addr));
  }
  IMAGEHLP_LINE64 line = {};
  line.SizeOfStruct = sizeof(line);
  DWORD line_displacement = 0;
  // A return address points after the call; one byte back is the call itself.
  if (SymGetLineFromAddr64(process, addr - 1, &line_displacement, &line) && line.FileName) {
    fprintf(stderr, " (%s:%lu)", line.FileName, static_cast<unsigned long>(line.LineNumber));
  }
  fputs("\n", stderr);
}

void print_frames(CONTEXT* context) {
  HANDLE process = GetCurrentProcess();
  HANDLE thread = GetCurrentThread();
  STACKFRAME64 frame = {};
  frame.AddrPC.Offset = context->Rip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = context->Rbp;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Offset = context->Rsp;
  frame.AddrStack.Mode = AddrModeFlat;
  for (int i = 0; i < kMaxFrames; i++) {
    if (!StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame, context, nullptr,
                     SymFunctionTableAccess64, SymGetModuleBase64, nullptr) ||
        frame.AddrPC.Offset == 0) {
      break;
    }
    print_frame(process, frame.AddrPC.Offset);
  }
}

void print_report(CONTEXT* from) {
  char exe[MAX_PATH * 3];
  module_name(nullptr, exe, sizeof(exe));
  if (exe[0]) fprintf(stderr, "\nCrashed executable name: %s\n", exe);
  fprintf(stderr, "built using KELDO library version %s\n", KELDO_LIBRARY_VERSION);
  fprintf(stderr, "Machine type %s", machine_type());
  fprintf(stderr, " (%d-bit executable)\n", static_cast<int>(sizeof(void*) * 8));
  print_system_version();
  time_t now = time(nullptr);
  char tbuf[64];
  fprintf(stderr, "%s\n", ctime_r(&now, tbuf) ? tbuf : "\n");
  print_frames(from);
  fputs("\n", stderr);
  fflush(stderr);
}

}  // namespace

void PrintBacktrace() {
  CONTEXT context;
  RtlCaptureContext(&context);
  print_report(&context);
}
