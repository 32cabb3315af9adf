// The system calls under the file helpers (filesys.cpp), one set per platform:
// filesys_posix.cpp and filesys_windows.cpp. Private to the support library.

#ifndef SUPPORT_FILESYS_PLATFORM_H_
#define SUPPORT_FILESYS_PLATFORM_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

namespace filesys_platform {

// fopen(path, mode), the descriptor not inherited by child processes.
FILE* open_noinherit(const char* path, const char* mode);
// After a failed open_noinherit: whether the failure may pass by itself (an interruption by a
// signal; on Windows another process holding the file without sharing it).
bool open_failure_passes();
// Whether the path itself (a dangling symbolic link too) is there.
bool entry_exists(const char* path);
// One attempt at deleting the file; true when it is gone.
bool remove_once(const char* path);
// One write(2) / pwrite(2): the byte count, or -1 with errno set.
long long write_some(int fd, const char* data, size_t len);
long long pwrite_some(int fd, const char* data, size_t len, off_t offset);

// Copies what is left of `src` into `dst`, in the shared file helpers (filesys.cpp): 0, or
// ERR_FREAD / ERR_FWRITE with the errno of the failure in `failure_errno`. A write that fails
// only when the buffer is flushed shows at the caller's fclose.
int copy_contents(FILE* src, FILE* dst, int& failure_errno);
// The rest of keldo_copy after the contents (`retval`, `failure_errno` as copy_contents left
// them): what the platform keeps of the source's owner and mode, closing both files, and on a
// failure the removal of the partial copy this copy wrote (errno restored). Returns the copy's
// result, a failed close of `dst` included.
int finish_copy(const char* from, const char* to, FILE* src, FILE* dst, int retval,
                int failure_errno);

}  // namespace filesys_platform

#endif  // SUPPORT_FILESYS_PLATFORM_H_
