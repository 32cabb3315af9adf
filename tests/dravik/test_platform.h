// What the wrapper's tests need that the platforms spell differently: mkdtemp (Windows' C
// library has none) and the name of an errno value (glibc's strerrorname_np).
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/portable.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
extern "C" __declspec(dllimport) unsigned char __stdcall CreateSymbolicLinkW(const wchar_t* link,
                                                                             const wchar_t* target,
                                                                             unsigned long flags);
extern "C" __declspec(dllimport) unsigned long __stdcall GetFileAttributesW(const wchar_t* path);
#endif

// Makes `link` a symbolic link to the file `target`. False where the host refuses: Windows
// lets only administrators, or any user in developer mode, make one, and Wine none.
inline bool make_symlink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  const unsigned long kAllowUnprivilegedCreate = 0x2, kReparsePoint = 0x400;
  std::wstring w = std::filesystem::path(link).wstring();
  if (!CreateSymbolicLinkW(w.c_str(), std::filesystem::path(target).wstring().c_str(),
                           kAllowUnprivilegedCreate)) {
    return false;
  }
  // (Wine answers success and makes nothing: the link must be there.)
  unsigned long a = GetFileAttributesW(w.c_str());
  return a != 0xffffffffu && (a & kReparsePoint);
#else
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
#endif
}

// "ENOSPC" for ENOSPC: for test names and messages.
inline std::string errno_name(int error) {
#ifdef _WIN32
  switch (error) {
    case EACCES:
      return "EACCES";
    case EPERM:
      return "EPERM";
    case EROFS:
      return "EROFS";
    case ENOSPC:
      return "ENOSPC";
    case EDQUOT:
      return "EDQUOT";
    case EIO:
      return "EIO";
    case EFBIG:
      return "EFBIG";
    case ENOENT:
      return "ENOENT";
    case EEXIST:
      return "EEXIST";
    case EINTR:
      return "EINTR";
    default:
      return "E" + std::to_string(error);
  }
#else
  const char* name = strerrorname_np(error);
  return name ? name : "E" + std::to_string(error);
#endif
}
