// The real runner on Windows: each run of the tool over CreateProcessW, without a shell, from
// one command line quoted for the C runtime's parser, inside a job object that takes the tool's
// whole tree down on a time-out, a stop or the wrapper's end, its output collected from one
// overlapped pipe with a deadline.
//
// No launcher script stands between PATH and the binary on Windows: VBoxManage is found as
// the installation's VBoxManage.exe and every call runs it, so the default direct_tool (none)
// holds.

#include "dravik/vm/spawn_runner_windows.h"

#include <errno.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/log.h"
#include "dravik/vm/vbox_runner.h"

namespace {

// Output kept per run. What VBoxManage prints is far smaller; a tool gone wild must not make the
// wrapper grow without bound.
constexpr size_t kMaxOutput = 8u << 20;

// Once the tool itself has ended, a process it left behind may still hold the pipe open; the
// output is then taken as complete after this much more time.
constexpr auto kDrainGrace = std::chrono::seconds(2);

// How often a run asks `stop_requested` while the tool runs.
constexpr auto kStopSlice = std::chrono::milliseconds(250);

// After the job is terminated, how long the runner waits for the tool's process to be gone
// (termination is asynchronous; nothing is left to reap once its handle is closed).
constexpr DWORD kTerminatedWaitMs = 10000;

// CreateProcessW's limit of a command line, in UTF-16 units with the terminating NUL.
constexpr size_t kMaxCommandLine = 32767;

// The folder the VirtualBox installer records, by its variable and by its registry value.
constexpr wchar_t kInstallPathVariable[] = L"VBOX_MSI_INSTALL_PATH";
constexpr wchar_t kRegistryKey[] = L"SOFTWARE\\Oracle\\VirtualBox";
constexpr wchar_t kRegistryValue[] = L"InstallDir";

using Clock = std::chrono::steady_clock;

// The job object of the tool the runner is running (null: none), for kill_running_tool, which
// the console's control handler thread and the unhandled-exception filter call: lock-free.
std::atomic<HANDLE> running_tool_job{nullptr};
static_assert(std::atomic<HANDLE>::is_always_lock_free);

// A handle closed when dropped; null and INVALID_HANDLE_VALUE hold nothing.
class OWNED_HANDLE {
 public:
  OWNED_HANDLE() = default;
  explicit OWNED_HANDLE(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  OWNED_HANDLE(const OWNED_HANDLE&) = delete;
  OWNED_HANDLE& operator=(const OWNED_HANDLE&) = delete;
  ~OWNED_HANDLE() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// errno for a Windows error of starting a program.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case ERROR_BAD_FORMAT:
    case ERROR_EXE_MARKED_INVALID:
      return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return E2BIG;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
      return EAGAIN;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

// `text` as UTF-16; false when it is not UTF-8.
bool to_wide(std::string_view text, std::wstring& wide) {
  wide.clear();
  if (text.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  wide.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), wide.data(), n) == n;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                      nullptr, nullptr);
  return text;
}

// One argument after the first, as the C runtime's parser reads it back (see
// windows_command_line).
void append_argument(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each is doubled, and the
    // quote itself escaped.
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // The closing quote follows: the backslashes before it are doubled.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The value of an environment variable of the process (Windows' own view, which the tool
// inherits); none when it is not set.
std::optional<std::wstring> environment_value(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n is the size needed, with the NUL
  }
}

// A drive-qualified ("C:\...") or UNC ("\\server\...") path: nothing that depends on the
// working directory, which is the task's slot and holds the project's files.
bool absolute_path(std::wstring_view p) {
  if (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/') &&
      ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'))) {
    return true;
  }
  return p.size() >= 3 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/');
}

bool regular_file(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// `file` in the folder `dir` when `dir` is an absolute path and the file is there.
std::optional<std::wstring> file_in(std::wstring dir, const std::wstring& file) {
  if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
    dir = dir.substr(1, dir.size() - 2);  // a PATH entry may be quoted
  }
  if (!absolute_path(dir)) return std::nullopt;
  if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  std::wstring path = dir + file;
  if (!regular_file(path)) return std::nullopt;
  return path;
}

// The installation folder the VirtualBox installer records under HKLM in one registry view.
std::optional<std::wstring> registered_install_dir(REGSAM view) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistryKey, 0, KEY_QUERY_VALUE | view, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::wstring> dir;
  std::wstring value(MAX_PATH, L'\0');
  for (int tries = 0; tries < 4; ++tries) {
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    // REG_SZ (REG_EXPAND_SZ is expanded), NUL-terminated by the call.
    LSTATUS s =
        RegGetValueW(key, nullptr, kRegistryValue, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
    if (s == ERROR_MORE_DATA) {
      value.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (s == ERROR_SUCCESS) {
      value.resize(bytes / sizeof(wchar_t));
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      dir = value;
    }
    break;
  }
  RegCloseKey(key);
  return dir;
}

// Where the tool was found, or where it was looked for.
struct TOOL_LOOKUP {
  std::wstring path;     // empty: not found
  std::string searched;  // the places, as a log may show them
};

// Finds the tool `name` (no folder in it) as Windows hosts find VirtualBox's: in the folder
// the installer's variable names, then in the folder its registry value names (the 64-bit view
// first, then the 32-bit one), then in the folders of PATH. The file is name.exe unless the
// name already ends in .exe: only a program can be started without a shell (a .bat or .cmd
// would be run by cmd.exe). The working directory is never searched, nor a relative folder.
TOOL_LOOKUP find_tool(const std::string& name, const std::optional<std::wstring>& install_path,
                      const std::optional<std::wstring>& path) {
  TOOL_LOOKUP found;
  std::wstring file;
  to_wide(name, file);
  if (file.size() < 4 ||
      CompareStringOrdinal(file.c_str() + file.size() - 4, 4, L".exe", 4, TRUE) != CSTR_EQUAL) {
    file += L".exe";
  }
  std::string& s = found.searched;
  if (install_path) {
    s = std::string("VBOX_MSI_INSTALL_PATH ") + log_value(to_utf8(*install_path));
    if (auto p = file_in(*install_path, file)) {
      found.path = *p;
      return found;
    }
  } else {
    s = "VBOX_MSI_INSTALL_PATH not set";
  }
  bool registered = false;
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    std::optional<std::wstring> dir = registered_install_dir(view);
    if (!dir) continue;
    registered = true;
    s += std::string(", HKLM\\SOFTWARE\\Oracle\\VirtualBox InstallDir ") + log_value(to_utf8(*dir));
    if (auto p = file_in(*dir, file)) {
      found.path = *p;
      return found;
    }
  }
  if (!registered) s += ", no InstallDir under HKLM\\SOFTWARE\\Oracle\\VirtualBox";
  if (!path) {
    s += ", PATH not set";
    return found;
  }
  s += ", PATH ";
  constexpr int kMaxShown = 20;
  int n = 0;
  for (size_t start = 0;; ++n) {
    size_t end = path->find(L';', start);
    std::wstring dir = path->substr(start, end == std::wstring::npos ? end : end - start);
    if (n < kMaxShown) {
      s += (n ? ";" : "") + log_value(to_utf8(dir));
    } else if (n == kMaxShown) {
      s += ";...";
    }
    if (!dir.empty()) {
      if (auto p = file_in(dir, file)) {
        found.path = *p;
        found.searched.clear();
        return found;
      }
    }
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return found;
}

// A file that CreateProcessW would hand to cmd.exe: a .bat or .cmd, after the trailing dots
// and blanks Windows drops from a file name.
bool batch_file(std::wstring_view path) {
  while (!path.empty() && (path.back() == L'.' || path.back() == L' ')) path.remove_suffix(1);
  if (path.size() < 4) return false;
  std::wstring_view ext = path.substr(path.size() - 4);
  return CompareStringOrdinal(ext.data(), 4, L".bat", 4, TRUE) == CSTR_EQUAL ||
         CompareStringOrdinal(ext.data(), 4, L".cmd", 4, TRUE) == CSTR_EQUAL;
}

// The name of an environment entry: the text before its first '=' after the first character
// (the hidden "=C:=C:\..." entries of the drives' working folders have a name starting with
// '='); empty when it has none.
std::wstring_view entry_name(std::wstring_view entry) {
  size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? std::wstring_view() : entry.substr(0, eq);
}

int compare_names(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE);
}

// The pipe the tool writes its output to: the read end overlapped (the runner waits on it
// with a deadline), the write end inheritable for the tool. A named pipe of one instance whose
// name is this process's: whoever else opened it first makes the run fail, never read it.
bool make_output_pipe(OWNED_HANDLE& read_end, OWNED_HANDLE& write_end, DWORD& error) {
  static std::atomic<unsigned long> serial{0};
  wchar_t name[80];
  swprintf(name, sizeof(name) / sizeof(name[0]), L"\\\\.\\pipe\\dravik-tool-%lu-%lu",
           static_cast<unsigned long>(GetCurrentProcessId()), serial.fetch_add(1) + 1);
  read_end.reset(CreateNamedPipeW(
      name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024,
      0, nullptr));
  if (!read_end) {
    error = GetLastError();
    return false;
  }
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Opened as a client that lends the server no identity to impersonate.
  write_end.reset(CreateFileW(name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inheritable,
                              OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
  if (!write_end) {
    error = GetLastError();
    return false;
  }
  return true;
}

// A job whose processes all end when it is terminated or its last handle is closed (the
// wrapper's end, however it ends: this process holds the only handle), and none of which may
// leave it.
HANDLE make_tool_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    DWORD error = GetLastError();
    CloseHandle(job);
    SetLastError(error);
    return nullptr;
  }
  return job;
}

// Starts the tool suspended, with only `inherit` (its standard handles) inherited, puts it in
// `job` and lets it run. Returns 0 or a Windows error.
DWORD start_tool(const std::wstring& program, std::wstring& command_line,
                 std::vector<wchar_t>& environment, HANDLE output, HANDLE input, HANDLE job,
                 PROCESS_INFORMATION& pi) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return GetLastError();
  // Whatever else the process holds inheritable (the slot's shared-memory file, a stream a
  // library opened) stays out of the tool and the VM it starts.
  HANDLE inherit[] = {output, input};
  DWORD error = 0;
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof(inherit), nullptr, nullptr)) {
    error = GetLastError();
  }
  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = input;
  si.StartupInfo.hStdOutput = output;
  si.StartupInfo.hStdError = output;
  si.lpAttributeList = attributes;
  if (!error && !CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                    EXTENDED_STARTUPINFO_PRESENT,
                                environment.data(), nullptr, &si.StartupInfo, &pi)) {
    error = GetLastError();
  }
  DeleteProcThreadAttributeList(attributes);
  if (error) return error;
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    // A tool whose tree could not be ended must not run at all.
    error = GetLastError();
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, kTerminatedWaitMs);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return error ? error : ERROR_ACCESS_DENIED;
  }
  running_tool_job.store(job);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return 0;
}

// Milliseconds from now to `t`, rounded up (0 when past).
DWORD millis_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// Reads the pipe into `output` until end of file and the end of the process. Returns false
// when `deadline` passed first or `stop` said so (the caller then ends the job); true when the
// tool ended, also when something it left behind still held the pipe at the deadline or past
// the drain grace. `stop`, when set, is asked at least every quarter second.
bool collect_output(HANDLE pipe, HANDLE process, std::optional<Clock::time_point> deadline,
                    std::string& output, const std::function<bool()>& stop) {
  OWNED_HANDLE event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  OVERLAPPED ov = {};
  ov.hEvent = event.get();
  std::vector<char> buf(64 * 1024);
  bool pending = false, eof = false, exited = false;
  std::optional<Clock::time_point> drain_deadline;
  auto keep = [&](DWORD n) {
    if (output.size() < kMaxOutput) {
      output.append(buf.data(), std::min<size_t>(n, kMaxOutput - output.size()));
    }
  };
  // A read still pending is cancelled and waited for: it writes into `buf` and `ov`.
  auto cancel_read = [&] {
    if (!pending) return;
    CancelIoEx(pipe, &ov);
    DWORD n = 0;
    GetOverlappedResult(pipe, &ov, &n, TRUE);
    pending = false;
  };
  for (;;) {
    while (!eof && !pending) {
      ResetEvent(ov.hEvent);
      DWORD n = 0;
      if (ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov)) {
        if (GetOverlappedResult(pipe, &ov, &n, FALSE)) keep(n);
        continue;
      }
      DWORD err = GetLastError();
      if (err == ERROR_IO_PENDING) {
        pending = true;
      } else {
        eof = true;  // ERROR_BROKEN_PIPE: every writer has closed it
      }
    }
    if (!exited && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
      exited = true;
      if (!eof) drain_deadline = Clock::now() + kDrainGrace;
    }
    if (eof && exited) return true;

    std::optional<Clock::time_point> wake = deadline;
    if (drain_deadline && (!wake || *drain_deadline < *wake)) wake = drain_deadline;
    if (stop && !exited) {
      if (stop()) {
        cancel_read();
        return false;
      }
      Clock::time_point slice = Clock::now() + kStopSlice;
      if (!wake || slice < *wake) wake = slice;
    }
    Clock::time_point now = Clock::now();
    // A tool that ended in time is done even if something it started still holds the pipe.
    if ((deadline && now >= *deadline) || (drain_deadline && now >= *drain_deadline)) {
      cancel_read();
      return exited;
    }

    HANDLE handles[2];
    DWORD count = 0;
    if (pending) handles[count++] = ov.hEvent;
    if (!exited) handles[count++] = process;
    DWORD w =
        WaitForMultipleObjects(count, handles, FALSE, wake ? millis_until(*wake, now) : INFINITE);
    if (w == WAIT_FAILED) {
      cancel_read();
      return false;
    }
    if (pending && w == WAIT_OBJECT_0) {
      pending = false;
      DWORD n = 0;
      if (GetOverlappedResult(pipe, &ov, &n, FALSE)) {
        keep(n);
      } else if (GetLastError() == ERROR_MORE_DATA) {
        keep(n);
      } else {
        eof = true;
      }
    }
    // The process's end is seen at the top of the loop.
  }
}

// The real runner: the tool over CreateProcessW (see spawn_runner).
class SPAWN_RUNNER : public VBOX_RUNNER {
 public:
  TOOL_RUN run(const std::vector<std::string>& args, unsigned int timeout,
               const std::function<bool()>& stop_requested) override {
    TOOL_RUN r;
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + std::chrono::seconds(timeout);
    if (args.empty() || args[0].empty()) {
      r.spawn_error = EINVAL;
      return r;
    }
    std::wstring program;
    bool looked_up = false;
    if (args[0].find_first_of("\\/:") != std::string::npos) {
      if (!to_wide(args[0], program)) {
        r.spawn_error = EINVAL;
        return r;
      }
    } else {
      program = tool_path(args[0], r);
      if (program.empty()) return r;
      looked_up = true;
    }
    if (batch_file(program)) {
      r.spawn_error = ENOEXEC;  // would run through cmd.exe
      return r;
    }
    std::vector<std::string> words = args;
    words[0] = to_utf8(program);
    std::wstring command_line;
    r.spawn_error = windows_command_line(words, command_line);
    if (r.spawn_error) return r;
    std::vector<wchar_t> environment = windows_tool_environment();

    OWNED_HANDLE read_end, write_end;
    DWORD error = 0;
    if (!make_output_pipe(read_end, write_end, error)) {
      r.spawn_error = errno_of(error);
      return r;
    }
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OWNED_HANDLE input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    OWNED_HANDLE job(make_tool_job());
    if (!input || !job) {
      r.spawn_error = errno_of(GetLastError());
      return r;
    }
    PROCESS_INFORMATION pi = {};
    error =
        start_tool(program, command_line, environment, write_end.get(), input.get(), job.get(), pi);
    write_end.reset();
    input.reset();
    if (error) {
      r.spawn_error = errno_of(error);
      if (looked_up && r.spawn_error == ENOENT) cache_.reset();
      return r;
    }
    OWNED_HANDLE process(pi.hProcess);
    bool ended = collect_output(read_end.get(), process.get(), deadline, r.output, stop_requested);
    if (!ended) {
      // The whole job: whatever the tool started goes with it.
      TerminateJobObject(job.get(), 1);
      WaitForSingleObject(process.get(), kTerminatedWaitMs);
    } else {
      // What the tool left running when it ended by itself outlives the run, as it would
      // have without a job: the job is closed without taking it along.
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
      SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof(limits));
    }
    running_tool_job.store(nullptr);
    r.finished = ended;
    if (ended) {
      DWORD code = 0;
      // A status that cannot be read counts as success: only the output can tell then.
      r.exit_ok = !GetExitCodeProcess(process.get(), &code) || code == 0;
    }
    return r;
  }

 private:
  // The tool's full path, found when first asked for and again whenever the variables the
  // search reads changed (the wrapper never changes them; the tests do) or the file it found
  // is gone (an update moved it, say). Empty, with `r` saying why, when it is nowhere.
  std::wstring tool_path(const std::string& name, TOOL_RUN& r) {
    std::optional<std::wstring> install_path = environment_value(kInstallPathVariable);
    std::optional<std::wstring> path = environment_value(L"PATH");
    if (cache_ && cache_->name == name && cache_->install_path == install_path &&
        cache_->path == path && regular_file(cache_->found)) {
      return cache_->found;
    }
    cache_.reset();
    TOOL_LOOKUP lookup = find_tool(name, install_path, path);
    if (lookup.path.empty()) {
      r.spawn_error = ENOENT;
      r.not_on_path = true;
      r.searched = std::move(lookup.searched);
      return std::wstring();
    }
    cache_ = CACHED_TOOL{name, install_path, path, lookup.path};
    return lookup.path;
  }

  struct CACHED_TOOL {
    std::string name;
    std::optional<std::wstring> install_path;
    std::optional<std::wstring> path;
    std::wstring found;
  };
  std::optional<CACHED_TOOL> cache_;
};

// ---- Taking the running tool down with the wrapper -----------------------------------------

// The C library's handlers that were in place before kill_running_tool_on_fatal_signals.
struct WRAPPED_SIGNAL {
  int sig;
  void (*previous)(int);
};
// Not SIGINT: a C library handler for it would take the console's Ctrl+C from the runtime's
// handler; the console's events are seen by on_console_event instead.
WRAPPED_SIGNAL wrapped_signals[] = {{SIGTERM, SIG_DFL},
                                    {SIGABRT, SIG_DFL},
                                    {SIGSEGV, SIG_DFL},
                                    {SIGILL, SIG_DFL},
                                    {SIGFPE, SIG_DFL}};
LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;

void on_fatal_signal(int sig) {
  kill_running_tool();
  for (const WRAPPED_SIGNAL& w : wrapped_signals) {
    if (w.sig != sig) continue;
    if (w.previous != SIG_DFL && w.previous != SIG_IGN && w.previous != SIG_ERR && w.previous) {
      w.previous(sig);
      return;
    }
  }
  // The signal's default (the C library has already put it back before calling this handler).
  signal(sig, SIG_DFL);
  raise(sig);
}

// Called first (the last handler set runs first) for Ctrl+C, Ctrl+Break, the console's
// closing, log-off and shut-down; the handlers set before it (the runtime's, in the end the
// system's, which ends the process) run after it.
BOOL WINAPI on_console_event(DWORD) {
  kill_running_tool();
  return FALSE;
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* e) {
  kill_running_tool();
  return previous_filter ? previous_filter(e) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

int windows_command_line(const std::vector<std::string>& args, std::wstring& line) {
  line.clear();
  if (args.empty()) return EINVAL;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) return EINVAL;
    std::wstring arg;
    if (!to_wide(args[i], arg)) return EINVAL;
    if (i == 0) {
      // The program's name is read up to the next quote, backslashes and all.
      if (arg.find(L'"') != std::wstring::npos) return EINVAL;
      line += L'"';
      line += arg;
      line += L'"';
    } else {
      line += L' ';
      append_argument(line, arg);
    }
  }
  if (line.size() >= kMaxCommandLine) return E2BIG;
  return 0;
}

std::vector<wchar_t> windows_tool_environment() {
  // LC_ALL=C.UTF-8 means nothing to Windows' VirtualBox (its texts follow the user's UI
  // language, and the texts searched for are the untranslated ones it prints with -q) and is
  // kept so the same tool runs the same way where a POSIX C library reads it. Everything else,
  // VBOX_USER_HOME included, is inherited: the tool and the service it starts find the user's
  // settings through it. A name the process holds twice is passed on once, with the first
  // value, which is the one the process's own lookups read.
  std::vector<std::wstring> entries = {L"LC_ALL=C.UTF-8"};
  LPWCH block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) entries.emplace_back(e);
  if (block) FreeEnvironmentStringsW(block);
  std::erase_if(entries, [](const std::wstring& e) { return entry_name(e).empty(); });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     return compare_names(entry_name(a), entry_name(b)) == CSTR_LESS_THAN;
                   });
  std::vector<wchar_t> env;
  std::wstring_view last;
  for (const std::wstring& e : entries) {
    std::wstring_view name = entry_name(e);
    if (!env.empty() && compare_names(name, last) == CSTR_EQUAL) continue;
    last = name;
    env.insert(env.end(), e.begin(), e.end());
    env.push_back(L'\0');
  }
  env.push_back(L'\0');
  return env;
}

VBOX_RUNNER& spawn_runner() {
  static SPAWN_RUNNER runner;
  return runner;
}

void kill_running_tool() {
  // The run stores null before it closes the job; a handle closed just after this read makes
  // the call fail, or at worst ends the next run's tool, which is also the wrapper's.
  HANDLE job = running_tool_job.load();
  if (job) TerminateJobObject(job, 1);
}

void kill_running_tool_on_fatal_signals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (WRAPPED_SIGNAL& w : wrapped_signals) {
    void (*old)(int) = signal(w.sig, on_fatal_signal);
    // An ignored signal ends nothing.
    if (old == SIG_IGN) {
      signal(w.sig, SIG_IGN);
      continue;
    }
    w.previous = old == SIG_ERR ? SIG_DFL : old;
  }
  SetConsoleCtrlHandler(on_console_event, TRUE);
  previous_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
  // A wrapper that is simply killed (TerminateProcess, the task manager) runs no handler: its
  // handle of the running tool's job closes with it, and the job's kill-on-close ends the tree.
}
