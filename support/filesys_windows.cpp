// The file helpers' Windows part.
//
// Windows' rules differ from POSIX ones where another process holds a file: a file open
// without FILE_SHARE_DELETE can be neither deleted nor renamed over. Every file opened here is
// opened sharing read, write and delete, so the client (or this program) can rename over it or
// delete it while it is open, as on POSIX; a file another program holds without sharing gives
// a sharing violation, which is a passing failure worth the retries. Files are opened in
// binary mode whatever the mode says: the slot's files are byte for byte the same as on POSIX.
// Windows has no owner and mode bits of the POSIX kind: a new directory or copy takes the
// access rules of its parent directory, and a copy keeps only the read-only attribute. The
// lock is LockFileEx's, which another process's lock excludes just as fcntl's.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/filesys_platform.h"
#include "support/windows_path.h"

namespace {

DWORD attributes_of(const char* path) {
  std::wstring w = windows_wide(path);
  return w.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(w.c_str());
}

// A handle opened with every sharing mode, not inheritable; INVALID_HANDLE_VALUE (errno set)
// on failure.
HANDLE open_shared(const char* path, DWORD access, DWORD disposition) {
  std::wstring w = windows_wide(path);
  if (w.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, FALSE};
  HANDLE h = CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &sa, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) windows_set_errno(GetLastError());
  return h;
}

// A C runtime descriptor over h (which it then owns); -1 (h closed) on failure.
int descriptor_of(HANDLE h, int flags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

}  // namespace

namespace filesys_platform {

FILE* open_noinherit(const char* path, const char* mode) {
  const bool plus = strchr(mode, '+') != nullptr;
  DWORD access = 0, disposition = 0;
  int flags = 0;
  std::string cmode;
  switch (mode[0]) {
    case 'r':
      access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      flags = plus ? _O_RDWR : _O_RDONLY;
      cmode = plus ? "r+b" : "rb";
      break;
    case 'w':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = CREATE_ALWAYS;
      flags = plus ? _O_RDWR : _O_WRONLY;
      cmode = plus ? "w+b" : "wb";
      break;
    case 'a':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = OPEN_ALWAYS;
      flags = (plus ? _O_RDWR : _O_WRONLY) | _O_APPEND;
      cmode = plus ? "a+b" : "ab";
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  HANDLE h = open_shared(path, access, disposition);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  int fd = descriptor_of(h, flags);
  if (fd < 0) return nullptr;
  FILE* f = _fdopen(fd, cmode.c_str());
  if (!f) _close(fd);
  return f;
}

bool open_failure_passes() {
  DWORD e = GetLastError();
  return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
}

bool entry_exists(const char* path) { return attributes_of(path) != INVALID_FILE_ATTRIBUTES; }

bool remove_once(const char* path) {
  std::wstring w = windows_wide(path);
  if (w.empty()) return false;
  if (DeleteFileW(w.c_str())) return true;
  // A read-only file is deleted too, as unlink would in a writable directory.
  DWORD a = GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) &&
      !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
    if (DeleteFileW(w.c_str())) return true;
    SetFileAttributesW(w.c_str(), a);
  }
  return false;
}

long long write_some(int fd, const char* data, size_t len) {
  unsigned int n = len > 0x40000000 ? 0x40000000u : static_cast<unsigned int>(len);
  return _write(fd, data, n);
}

long long pwrite_some(int fd, const char* data, size_t len, off_t offset) {
  // An explicit offset leaves the handle's file position alone, as pwrite does.
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return windows_io_at(h, const_cast<char*>(data), len, static_cast<unsigned long long>(offset),
                       true);
}

}  // namespace filesys_platform

namespace {

// _wstat64 of the path, following links; false when it cannot be examined.
bool stat_following(const char* path, struct _stat64& st) {
  std::wstring w = windows_wide(path);
  return !w.empty() && _wstat64(w.c_str(), &st) == 0;
}

// Volume and file index of an open handle: what identifies a file, as st_dev and st_ino do.
bool identity_of(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(h, &info) != 0;
}

}  // namespace

int keldo_file_exists(const char* path) {
  struct _stat64 st;
  return stat_following(path, st) ? 1 : 0;
}

int is_dir(const char* path) {
  DWORD a = attributes_of(path);
  // The path itself: a link to a directory (a junction or a symbolic link) is not one.
  return (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
          !(a & FILE_ATTRIBUTE_REPARSE_POINT))
             ? 1
             : 0;
}

int is_symlink(const char* path) {
  DWORD a = attributes_of(path);
  return (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) ? 1 : 0;
}

int file_size(const char* path, double& size) {
  struct _stat64 st;
  if (!stat_following(path, st)) return ERR_NOT_FOUND;
  size = static_cast<double>(st.st_size);
  return 0;
}

int filesys_platform::finish_copy(const char* from, const char* to, FILE* src, FILE* dst,
                                   int retval, int failure_errno) {
  HANDLE written_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(dst)));
  BY_HANDLE_FILE_INFORMATION written;
  bool regular =
      GetFileType(written_handle) == FILE_TYPE_DISK && identity_of(written_handle, written);
  fclose(src);
  if (fclose(dst) != 0 && !retval) {
    retval = ERR_FWRITE;
    failure_errno = errno;
  }
  if (!retval) {
    // Of the POSIX mode only what Windows keeps of it: read-only.
    DWORD a = attributes_of(from);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) {
      std::wstring w = windows_wide(to);
      DWORD b = GetFileAttributesW(w.c_str());
      if (b != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(w.c_str(), b | FILE_ATTRIBUTE_READONLY);
    }
  }
  if (retval) {
    // A partial copy must not pass for the file: only the disk file this copy wrote is
    // removed, never a device or another file that took the name meanwhile.
    HANDLE named = open_shared(to, 0, OPEN_EXISTING);
    if (named != INVALID_HANDLE_VALUE) {
      BY_HANDLE_FILE_INFORMATION now;
      bool same = regular && identity_of(named, now) &&
                  now.dwVolumeSerialNumber == written.dwVolumeSerialNumber &&
                  now.nFileIndexHigh == written.nFileIndexHigh &&
                  now.nFileIndexLow == written.nFileIndexLow;
      CloseHandle(named);
      if (same) filesys_platform::remove_once(to);
    }
    errno = failure_errno;
  }
  return retval;
}

int keldo_mkdir(const char* path) {
  if (is_dir(path)) return 0;
  std::wstring w = windows_wide(path);
  // The access rules are the parent directory's, inherited: Windows has no 0771.
  if (w.empty() || !CreateDirectoryW(w.c_str(), nullptr)) return ERR_MKDIR;
  return 0;
}

FILE_LOCK::FILE_LOCK() = default;

FILE_LOCK::~FILE_LOCK() = default;

int FILE_LOCK::lock(const char* path) {
  if (!fd_.valid()) {
    HANDLE h = open_shared(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) return ERR_OPEN;
    fd_.reset(descriptor_of(h, _O_WRONLY));
    if (!fd_.valid()) return ERR_OPEN;
  }
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_.get()));
  OVERLAPPED ov = {};
  // The whole file, as fcntl's length 0: every byte there can be.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &ov)) {
    return ERR_FCNTL;
  }
  locked_ = true;
  return 0;
}

// Windows does not tell which process holds a byte-range lock.
int FILE_LOCK::holder() const { return 0; }

int FILE_LOCK::unlock(const char* path) {
  fd_.reset();
  keldo_delete_file(path);
  locked_ = false;
  return 0;
}
