// The POSIX calls the wrapper makes on descriptors and the environment, under one name on
// every platform: portable_posix.cpp makes them directly, portable_windows.cpp over the
// Windows C runtime and the Win32 calls, so the task and VM layers need no platform code.
//
// On Windows, open(2)'s flags that the C runtime lacks get bits of their own here, which
// keldo_open understands: O_CLOEXEC is _O_NOINHERIT (a descriptor no child inherits), and
// O_NOFOLLOW refuses a reparse point (a symbolic link or a junction) as POSIX refuses a final
// symbolic link. Windows has no owner and mode bits of the POSIX kind: a file takes the access
// rules of its directory (the slot's), so setting them does nothing there.
//
// Any thread.

#ifndef SUPPORT_PORTABLE_H_
#define SUPPORT_PORTABLE_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <string>

#ifdef _WIN32
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x100000
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x200000
#endif
// A disk quota exceeded (ERROR_DISK_QUOTA_EXCEEDED); the value is Winsock's.
#ifndef EDQUOT
#define EDQUOT 10069
#endif
#endif

// open(2) of `path` (UTF-8) with `flags` and `mode`, the descriptor close-on-exec whatever the
// flags say. On Windows the file is opened in binary mode, sharing reading, writing and
// deletion with other processes (they may rename over it or delete it while it is open), and
// O_NOFOLLOW on a reparse point fails with ELOOP. The descriptor, or -1 with errno set.
int keldo_open(const char* path, int flags, int mode = 0);

// pread(2): up to `len` bytes at `offset`, the file position left alone, an interruption by a
// signal retried. The byte count (0 at the end), or -1 with errno set.
long long keldo_pread(int fd, void* buf, std::size_t len, long long offset);

// ftruncate(2). 0, or -1 with errno set.
int keldo_ftruncate(int fd, long long length);

// stat(2) of `path` (UTF-8; links followed). On Windows the size is 64-bit and st_dev and
// st_ino are 0 (KELDO_FILE_ID tells files apart there). 0, or -1 with errno set.
int keldo_stat(const char* path, struct stat& st);

// unlink(2) of `path` (UTF-8). 0, or -1 with errno set.
int keldo_unlink(const char* path);

// fsync(2): the file's data and size on the disk. 0, or -1 with errno set.
int keldo_fsync(int fd);

// Makes the last renames and creations in directory `dir` durable (fsync of the directory).
// Windows has no such call: there a rename is made durable by the rename itself
// (MOVEFILE_WRITE_THROUGH), so this does nothing. Failures are ignored.
void keldo_sync_directory(const char* dir);

// fchmod(2) with `mode`; does nothing on Windows. 0, or -1 with errno set.
int keldo_set_mode(int fd, int mode);

// Gives `fd` the owner, group and permission bits of `from` (a stat of another file);
// failures are ignored. Does nothing on Windows.
void keldo_copy_owner_and_mode(int fd, const struct stat& from);

// The modification time that `st` records: to the nanosecond where the system keeps it (on
// Windows, whose stat keeps seconds, to the second).
struct timespec keldo_stat_mtime(const struct stat& st);

// What identifies a file on its volume: st_dev and st_ino on POSIX; on Windows, whose stat
// leaves both 0, the volume serial number and the file index.
struct KELDO_FILE_ID {
  unsigned long long volume = 0;
  unsigned long long index = 0;
  bool operator==(const KELDO_FILE_ID& o) const { return volume == o.volume && index == o.index; }
};
// The identity of open file `fd`, of which `st` is an fstat just made. False when it cannot be
// told.
bool keldo_fd_file_id(int fd, const struct stat& st, KELDO_FILE_ID& id);
// The identity of the file at `path` (UTF-8; links followed), of which `st` is a stat just
// made. False when it cannot be told.
bool keldo_path_file_id(const char* path, const struct stat& st, KELDO_FILE_ID& id);

// Sets the environment variable `name` to `value` (setenv with overwrite): on Windows both the
// C runtime's copy (getenv) and the process's own (GetEnvironmentVariableW, what a child
// created from it inherits). 0, or -1 with errno set.
int keldo_setenv(const char* name, const char* value);
// Removes the environment variable `name` the same way. 0, or -1 with errno set.
int keldo_unsetenv(const char* name);
// The value of environment variable `name` as UTF-8 (on Windows read from the process's own
// environment, whose text getenv would give in the ANSI code page). False when it is not set.
bool keldo_getenv(const char* name, std::string& value);

// The user's home directory: $HOME; on Windows, where HOME is not the convention, the
// profile folder (USERPROFILE). "" when the environment does not say.
std::string keldo_home_directory();
// True where per-user settings follow the XDG layout ("~/.config/..."), false on Windows.
bool keldo_xdg_user_dirs();

#endif  // SUPPORT_PORTABLE_H_
