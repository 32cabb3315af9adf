// Windows only (included by the *_windows.cpp files): the library's paths are UTF-8 text;
// Windows' wide-character calls take them converted here, so names outside the ANSI code
// page work too.

#ifndef SUPPORT_WINDOWS_PATH_H_
#define SUPPORT_WINDOWS_PATH_H_

#include <windows.h>

#include <string>

#include "support/portable.h"

// path as UTF-16; "" when it is not valid UTF-8.
inline std::wstring windows_wide(const char* path) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, w.data(), n);
  w.resize(static_cast<size_t>(n - 1));
  return w;
}

// Sets errno from a Windows error code, for callers that report errno.
inline void windows_set_errno(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers lack
      errno = EDQUOT;
      break;
    default:
      errno = EIO;
  }
}

// One read (or, with `write`, one write) of up to 1 GiB at `offset` of `h`, as pread and pwrite:
// the handle's file position, which the call moves on a synchronous handle, is put back. The
// byte count (0 for a read at the end), or -1 with errno set.
inline long long windows_io_at(HANDLE h, void* buf, size_t len, unsigned long long offset,
                               bool write) {
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = len > 0x40000000 ? 0x40000000u : static_cast<DWORD>(len);
  DWORD done = 0;
  LARGE_INTEGER zero = {}, position;
  if (!SetFilePointerEx(h, zero, &position, FILE_CURRENT)) {
    windows_set_errno(GetLastError());
    return -1;
  }
  BOOL ok = write ? WriteFile(h, buf, n, &done, &ov) : ReadFile(h, buf, n, &done, &ov);
  DWORD error = GetLastError();
  SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
  if (!ok) {
    if (!write && error == ERROR_HANDLE_EOF) return 0;
    windows_set_errno(error);
    return -1;
  }
  return done;
}

#endif  // SUPPORT_WINDOWS_PATH_H_
