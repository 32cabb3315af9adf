// The portable calls on Windows: files over CreateFileW and the C runtime's descriptors, the
// environment over both the C runtime's copy and the process's own.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/portable.h"
#include "support/windows_path.h"

namespace {

// The descriptor keeps owning the handle, so callers must not close it.
HANDLE handle_of(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) errno = EBADF;
  return h;
}

// Fails the open of `h` with `error`: the handle is closed, -1 returned.
int refuse(HANDLE h, int error) {
  CloseHandle(h);
  errno = error;
  return -1;
}

}  // namespace

// The file is opened with CreateFileW, checked through its handle, truncated if asked, and only
// then given a C runtime descriptor. Until that last step succeeds, every failure path has to
// close h.
int keldo_open(const char* path, int flags, int /*mode*/) {
  std::wstring w = windows_wide(path);
  if (w.empty()) {
    errno = ENOENT;
    return -1;
  }
  // O_RDONLY is 0, so no bit shows it: it is what remains when neither of the other two matches.
  const int access_mode = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  DWORD access = access_mode == O_WRONLY ? GENERIC_WRITE
                 : access_mode == O_RDWR ? GENERIC_READ | GENERIC_WRITE
                                         : GENERIC_READ;
  // A truncation is made only once the file is known not to be a link (O_NOFOLLOW): opening
  // with CREATE_ALWAYS would cut the reparse point itself.
  DWORD disposition = OPEN_EXISTING;
  // O_EXCL counts only together with O_CREAT; CREATE_NEW then fails if the name already exists.
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    disposition = CREATE_NEW;
  } else if (flags & O_CREAT) {
    // An existing file is opened with its content intact, a missing one is created empty.
    disposition = OPEN_ALWAYS;
  }
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  // This opens the link itself instead of its target, so the attribute check below can see the
  // reparse point and refuse it.
  if (flags & O_NOFOLLOW) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  // CreateFileW opens a directory only with this flag, so without O_DIRECTORY a directory already
  // fails there.
  if (flags & O_DIRECTORY) attributes |= FILE_FLAG_BACKUP_SEMANTICS;
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, FALSE};  // not inherited by children
  HANDLE h = CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &sa, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    windows_set_errno(GetLastError());
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return refuse(h, EIO);
  if ((flags & O_NOFOLLOW) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return refuse(h, ELOOP);
  }
  const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((flags & O_DIRECTORY) && !directory) return refuse(h, ENOTDIR);
  // Setting the end of file needs write access, so O_TRUNC has no effect with O_RDONLY.
  if ((flags & O_TRUNC) && access_mode != O_RDONLY && !directory) {
    // Zeroed, the structure asks for an end of file at 0.
    FILE_END_OF_FILE_INFO end = {};
    if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof(end))) {
      // The error is saved first, since CloseHandle may replace it.
      DWORD error = GetLastError();
      CloseHandle(h);
      windows_set_errno(error);
      return -1;
    }
  }
  // Binary mode keeps the runtime from translating line ends, so byte counts and offsets match the
  // file.
  int crt_flags = access_mode | _O_BINARY | _O_NOINHERIT;
  if (flags & O_APPEND) crt_flags |= _O_APPEND;
  // On success the descriptor owns h, and closing the descriptor closes the handle as well.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags);
  if (fd < 0) return refuse(h, EMFILE);
  return fd;
}

long long keldo_pread(int fd, void* buf, std::size_t len, long long offset) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // The cast below would turn -1 into 18446744073709551615, so negative offsets are refused first.
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return windows_io_at(h, buf, len, static_cast<unsigned long long>(offset), false);
}

int keldo_ftruncate(int fd, long long length) {
  // _chsize_s returns the error number itself, not -1. A longer length extends the file with
  // zeros.
  errno_t e = _chsize_s(fd, length);
  if (e == 0) return 0;
  errno = e;
  return -1;
}

int keldo_stat(const char* path, struct stat& st) {
  std::wstring w = windows_wide(path);
  struct _stat64 wide_st;
  if (w.empty()) {
    errno = ENOENT;
    return -1;
  }
  // _wstat64 sets errno itself, and st is not touched on failure.
  if (_wstat64(w.c_str(), &wide_st) != 0) return -1;
  // Fields not copied below, such as st_uid and st_gid, read as 0.
  st = {};
  st.st_dev = wide_st.st_dev;
  st.st_ino = wide_st.st_ino;
  st.st_mode = wide_st.st_mode;
  st.st_nlink = wide_st.st_nlink;
  st.st_size = static_cast<off_t>(wide_st.st_size);
  st.st_atime = static_cast<time_t>(wide_st.st_atime);
  st.st_mtime = static_cast<time_t>(wide_st.st_mtime);
  st.st_ctime = static_cast<time_t>(wide_st.st_ctime);
  return 0;
}

int keldo_unlink(const char* path) {
  std::wstring w = windows_wide(path);
  if (w.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (DeleteFileW(w.c_str())) return 0;
  windows_set_errno(GetLastError());
  return -1;
}

int keldo_fsync(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // FlushFileBuffers needs write access, so a descriptor opened with O_RDONLY gets an error here.
  if (FlushFileBuffers(h)) return 0;
  windows_set_errno(GetLastError());
  return -1;
}

void keldo_sync_directory(const char*) {}

int keldo_set_mode(int, int) { return 0; }

void keldo_copy_owner_and_mode(int, const struct stat&) {}

struct timespec keldo_stat_mtime(const struct stat& st) {
  struct timespec t = {};
  t.tv_sec = st.st_mtime;
  return t;
}

namespace {

// Sets (value non-null) or removes `name` in both environments. The C runtime cannot hold an
// empty value: there, as in the process's own environment then, an empty value is set empty
// in the process's environment and absent from the runtime's.
int set_both(const char* name, const char* value) {
  std::wstring wname = windows_wide(name);
  std::wstring wvalue = value ? windows_wide(value) : std::wstring();
  // A name holding "=" could not be told from its value. A non-empty value that converts to
  // nothing is an error too; otherwise it would be stored as empty.
  if (wname.empty() || wname.find(L'=') != std::wstring::npos ||
      (value && *value && wvalue.empty())) {
    errno = EINVAL;
    return -1;
  }
  // An empty wvalue makes _wputenv_s remove the variable, from the process's environment too. The
  // call below must therefore come second, to put an empty value back there.
  if (_wputenv_s(wname.c_str(), wvalue.c_str()) != 0) return -1;
  // On removal the variable may be gone already, through the call above or because it was never
  // set; that counts as success.
  if (!SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr) &&
      (value || GetLastError() != ERROR_ENVVAR_NOT_FOUND)) {
    windows_set_errno(GetLastError());
    return -1;
  }
  return 0;
}

}  // namespace

int keldo_setenv(const char* name, const char* value) { return set_both(name, value); }

int keldo_unsetenv(const char* name) { return set_both(name, nullptr); }

bool keldo_getenv(const char* name, std::string& value) {
  std::wstring wname = windows_wide(name);
  if (wname.empty()) return false;
  // A value of 300 characters returns n = 301 on the first pass; with the buffer at 301 the second
  // returns 300 and ends the loop. Looping also covers a value that grows between two calls.
  std::wstring wide(256, L'\0');
  for (;;) {
    // An empty value also returns 0, so a stale ERROR_ENVVAR_NOT_FOUND would make a set variable
    // look missing.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), wide.data(), static_cast<DWORD>(wide.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (n < wide.size()) {
      wide.resize(n);
      break;
    }
    wide.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
  // The first call only measures. The length is passed explicitly, so no terminating NUL is
  // counted; an empty value gives 0 and skips the second call.
  int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  value.assign(static_cast<size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), value.data(), len,
                        nullptr, nullptr);
  }
  return true;
}

std::string keldo_home_directory() {
  std::string home;
  // An empty USERPROFILE counts as missing and falls through to the drive and path pair.
  if (keldo_getenv("USERPROFILE", home) && !home.empty()) return home;
  std::string drive, path;
  if (keldo_getenv("HOMEDRIVE", drive) && keldo_getenv("HOMEPATH", path)) return drive + path;
  return "";
}

bool keldo_xdg_user_dirs() { return false; }

namespace {

bool handle_file_id(HANDLE h, KELDO_FILE_ID& id) {
  BY_HANDLE_FILE_INFORMATION info;
  // Accepting an invalid handle here lets both callers pass theirs on unchecked.
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return false;
  id.volume = info.dwVolumeSerialNumber;
  // The two 32-bit halves form one number: high 1 and low 2 give 0x100000002.
  id.index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace

bool keldo_fd_file_id(int fd, const struct stat&, KELDO_FILE_ID& id) {
  return handle_file_id(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), id);
}

// Backup semantics let a directory be identified as well, and a link is followed because
// FILE_FLAG_OPEN_REPARSE_POINT is not given.
bool keldo_path_file_id(const char* path, const struct stat&, KELDO_FILE_ID& id) {
  std::wstring w = windows_wide(path);
  if (w.empty()) return false;
  // No access asked, every sharing granted: the file's users notice nothing.
  HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  bool ok = handle_file_id(h, id);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return ok;
}
