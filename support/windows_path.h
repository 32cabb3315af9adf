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

#endif  // SUPPORT_WINDOWS_PATH_H_
