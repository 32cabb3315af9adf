// The real host on Windows: the runtime's clock and sleeps, the process table over Win32
// process handles, and files with Windows' rules for open files.
//
// Windows differs from POSIX where a file is open: a file opened without FILE_SHARE_DELETE
// can be neither renamed over nor deleted. Every file opened here shares reading, writing and
// deletion ("support/portable.h"), so the client may rename over or delete a file dravik holds;
// a rename over a file another program holds without sharing is retried briefly. A rename is
// written through, which is what makes it durable here (there is no directory to sync).
//
// Windows has no stopped state of POSIX's kind (a tracer's or SIGSTOP's: a process whose
// threads another suspended is still running as far as its handle tells), and the VM process
// is never this process's child to reap: process_stopped is false and process_wait_status 0.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "dravik/host.h"
#include "dravik/host_system.h"
#include "support/filesys.h"
#include "support/portable.h"
#include "support/procinfo.h"
#include "support/unique_fd.h"
#include "support/util.h"
#include "support/windows_path.h"

namespace {

// A rename refused because another program holds the file without sharing is retried this
// often, this far apart: a virus scanner or an indexer lets go within a second or two.
constexpr int kRenameAttempts = 40;
constexpr DWORD kRenamePauseMs = 50;

// FileRenameInfoEx, which mingw-w64's headers declare only for a later system version.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

bool passing_rename_failure(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

// The priority class nearest to a nice value: dravik's low priority (10) is below normal,
// not idle, so the VM still keeps time in a guest that waits on its timers.
DWORD priority_class_of(int nice) {
  if (nice >= 15) return IDLE_PRIORITY_CLASS;
  if (nice >= 5) return BELOW_NORMAL_PRIORITY_CLASS;
  if (nice <= -5) return ABOVE_NORMAL_PRIORITY_CLASS;
  return NORMAL_PRIORITY_CLASS;
}

// A process watch: the read end of a pipe whose write end a small thread holds until the
// process ends. The caller's descriptor is an ordinary one (closed with close()); once the
// process has ended the pipe is broken, which process_watch_ended tells without blocking,
// and the thread has freed the process handle and itself.
struct PROCESS_WATCH_WAITER {
  HANDLE process;
  HANDLE write_end;
};

DWORD WINAPI wait_for_process_end(void* arg) {
  auto* waiter = static_cast<PROCESS_WATCH_WAITER*>(arg);
  WaitForSingleObject(waiter->process, INFINITE);
  CloseHandle(waiter->write_end);
  CloseHandle(waiter->process);
  delete waiter;
  return 0;
}

int open_watch(int pid) {
  if (pid <= 0) return -1;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return -1;
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, FALSE};  // no child inherits either end
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
    CloseHandle(process);
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(read_end);
    CloseHandle(write_end);
    CloseHandle(process);
    return -1;
  }
  auto* waiter = new PROCESS_WATCH_WAITER{process, write_end};
  // The thread only waits: a small stack.
  HANDLE thread = CreateThread(nullptr, 64 * 1024, wait_for_process_end, waiter,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) {
    delete waiter;
    CloseHandle(write_end);
    CloseHandle(process);
    _close(fd);
    return -1;
  }
  CloseHandle(thread);
  return fd;
}

bool watch_ended(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD available = 0;
  if (PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) return false;
  return GetLastError() == ERROR_BROKEN_PIPE;
}

// Renames `from` over `to` with POSIX semantics (Windows 10 1809 and later): the name is
// replaced even while another handle holds the old file open sharing deletion, as rename(2)
// does. False when the system cannot (an older one, another file system): error says why.
bool rename_posix_semantics(const std::wstring& from, const std::wstring& to, DWORD& error) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(to.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n);
    n = GetFullPathNameW(to.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n >= full.size()) {
    error = GetLastError();
    return false;
  }
  full.resize(n);
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  size_t name_bytes = full.size() * sizeof(wchar_t);
  std::vector<char> buf(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t), 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  memcpy(info->FileName, full.data(), name_bytes);
  BOOL ok = SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
  error = ok ? 0 : GetLastError();
  CloseHandle(h);
  return ok != 0;
}

class WINDOWS_HOST : public SYSTEM_HOST {
 public:
  void set_process_priority(int pid, int nice) override {
    if (pid <= 0) return;
    HANDLE h = OpenProcess(PROCESS_SET_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return;
    SetPriorityClass(h, priority_class_of(nice));
    CloseHandle(h);
  }
  bool process_stopped(int) override { return false; }
  int process_wait_status(int) override { return 0; }
  int open_process_watch(int pid) override { return open_watch(pid); }
  bool process_watch_ended(int fd) override { return watch_ended(fd); }

  int rename_file(const std::string& from, const std::string& to) override {
    std::wstring wfrom = windows_wide(from.c_str()), wto = windows_wide(to.c_str());
    if (wfrom.empty() || wto.empty()) return ENOENT;
    for (int attempt = 1;; attempt++) {
      DWORD error = 0;
      if (MoveFileExW(wfrom.c_str(), wto.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 0;
      }
      error = GetLastError();
      // A target held open (sharing deletion) refuses the classic replacement; the POSIX
      // rename takes it, then made durable as the write-through would.
      DWORD posix_error = 0;
      if (error == ERROR_ACCESS_DENIED && rename_posix_semantics(wfrom, wto, posix_error)) {
        UNIQUE_FD renamed(keldo_open(to.c_str(), O_RDONLY));
        if (renamed.get() >= 0) keldo_fsync(renamed.get());
        return 0;
      }
      if (!passing_rename_failure(error) || attempt == kRenameAttempts) {
        windows_set_errno(error);
        return errno;
      }
      Sleep(kRenamePauseMs);
    }
  }
};

// What a path that could not be opened is, without following it.
GUEST_FILE_READ unopened_kind(const std::wstring& w) {
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return GUEST_FILE_READ::MISSING;
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return GUEST_FILE_READ::LINK;
  if (a & FILE_ATTRIBUTE_DIRECTORY) return GUEST_FILE_READ::NOT_REGULAR;
  return GUEST_FILE_READ::MISSING;
}

}  // namespace

HOST& real_host() {
  static WINDOWS_HOST host;
  return host;
}

// The guest's file is opened without following a reparse point (a symbolic link or a
// junction is refused, never read through), and only a disk file is read: a directory, or a
// device name such as "NUL" or "COM1", is not regular. Reads are at explicit offsets.
GUEST_FILE_READ read_guest_file(const std::string& path, std::string& text, std::size_t max_len,
                                long offset, bool refuse_larger) {
  text.clear();
  std::wstring w = windows_wide(path.c_str());
  if (w.empty()) return GUEST_FILE_READ::MISSING;
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, FALSE};
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return unopened_kind(w);
  struct HANDLE_CLOSER {
    HANDLE h;
    ~HANDLE_CLOSER() { CloseHandle(h); }
  } closer{h};
  if (GetFileType(h) != FILE_TYPE_DISK) return GUEST_FILE_READ::NOT_REGULAR;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return GUEST_FILE_READ::MISSING;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return GUEST_FILE_READ::LINK;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return GUEST_FILE_READ::NOT_REGULAR;
  unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (refuse_larger && size > max_len) return GUEST_FILE_READ::TOO_LARGE;
  unsigned long long start = 0;
  if (offset < 0) {
    unsigned long long back = static_cast<unsigned long long>(-static_cast<long long>(offset));
    start = back >= size ? 0 : size - back;
  } else {
    start = static_cast<unsigned long long>(offset);
  }
  std::vector<char> buf(max_len);
  size_t got = 0;
  while (got < max_len) {
    OVERLAPPED ov = {};
    unsigned long long at = start + got;
    ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    size_t want = max_len - got;
    DWORD n = want > 0x40000000 ? 0x40000000u : static_cast<DWORD>(want);
    DWORD read = 0;
    if (!ReadFile(h, buf.data() + got, n, &read, &ov) || read == 0) break;
    got += read;
  }
  text.assign(buf.data(), got);
  return GUEST_FILE_READ::OK;
}
