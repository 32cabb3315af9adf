// What the wrapper's tests need that the platforms spell differently: mkdtemp (Windows' C
// library has none) and the name of an errno value (glibc's strerrorname_np).
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "support/portable.h"
#include "tests/support/temp_dir.h"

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
