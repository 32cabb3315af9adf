// File-system helpers with the policies that keep them robust when another process (the
// client, a virus scanner, the hypervisor) briefly holds a file: opening with retries, deleting
// with retries, copying with the source's owner and permissions, directories with fixed
// permissions, an advisory lock on a file, and a directory scanner.
//
// Relative paths are relative to the current (slot) directory. Nothing here prints. The only
// shared state is keldo_failed_file (last writer wins); everything else may be called from any
// thread.

#ifndef SUPPORT_FILESYS_H_
#define SUPPORT_FILESYS_H_

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "support/unique_fd.h"

// Path of the last file whose deletion failed (cut to 1023 characters).
extern char keldo_failed_file[1024];

// Opens path with the fopen mode, the descriptor close-on-exec. When mode contains "r" and
// the path does not exist, returns null at once. An open interrupted by a signal is retried up
// to 5 times after a random pause of up to 1 second; any other failure returns null at once
// (errno tells why).
FILE* keldo_fopen(const char* path, const char* mode);

// 1 if the path can be examined (following symbolic links), else 0.
int keldo_file_exists(const char* path);

// 1 if the path itself (not following a final symbolic link) is a directory, else 0.
int is_dir(const char* path);

// 1 if the path itself is a symbolic link, else 0.
int is_symlink(const char* path);

// size := the file's size in bytes; 0, or -161 (ERR_NOT_FOUND) if it cannot be examined.
int file_size(const char* path, double& size);

// Deletes path. 0 also when it does not exist. On failure retries with random pauses of up to
// 2 seconds for 5 seconds; then copies path into keldo_failed_file and returns -110
// (ERR_UNLINK). May take about 7 seconds.
int keldo_delete_file(const char* path);

// Copies from to to (truncating), then gives to the owner, group and permission bits of from
// (failures of that step ignored). 0; -108 (ERR_FOPEN) when either cannot be opened;
// -104 (ERR_FREAD) when reading from fails; -105 (ERR_FWRITE) when writing or closing to fails.
// After a failed read or write, to is removed (no partial copy is left); errno tells why the
// copy failed.
int keldo_copy(const char* from, const char* to);

// Creates the directory with permissions exactly 0771. 0 when it exists already (permissions
// unchanged) or was created, else -192 (ERR_MKDIR).
int keldo_mkdir(const char* path);

// out (1024 bytes) := the current directory, plus "/" and rel when rel is not empty. A result
// that would not fit is cut; out is "" when the current directory cannot be read.
void relative_to_absolute(const char* rel, char* out);

// An advisory, exclusive write lock on a whole file (fcntl), as held on the slot's lock file.
// Released when unlocked, when the object is destroyed (without deleting the file) or when the
// process ends.
class FILE_LOCK {
 public:
  FILE_LOCK();
  ~FILE_LOCK();
  FILE_LOCK(const FILE_LOCK&) = delete;
  FILE_LOCK& operator=(const FILE_LOCK&) = delete;

  // Opens path (creating it with 0664) unless a descriptor is open from an earlier attempt,
  // and locks it without waiting. 0; -121 (ERR_OPEN) when it cannot be opened; -154
  // (ERR_FCNTL) when another process holds the lock (the descriptor stays open for a retry).
  int lock(const char* path);

  // Closes the descriptor (releasing the lock) and deletes path. Always 0.
  int unlock(const char* path);

  // True between a successful lock and unlock.
  bool locked() const { return locked_; }

  // After lock() failed with -154: the id of the process that holds the lock now, or 0 when
  // none does any more (or the system cannot tell).
  int holder() const;

 private:
  UNIQUE_FD fd_;
  bool locked_ = false;
};

// Writes all len bytes of data to fd, resuming after partial writes and interruptions by a
// signal. False (errno telling why; ENOSPC for a write that takes nothing) when a write fails.
bool write_all(int fd, const char* data, size_t len);
// The same from `offset` on, leaving the file position alone.
bool pwrite_all(int fd, const char* data, size_t len, off_t offset);

// Iterates over the entries of a directory, in the order the system lists them, skipping
// every name that begins with "." (so also "." and ".."). The directory is closed on
// destruction.
class DirScanner {
 public:
  explicit DirScanner(const std::string& dir);
  ~DirScanner();
  DirScanner(const DirScanner&) = delete;
  DirScanner& operator=(const DirScanner&) = delete;

  // name := the next entry; false at the end or when the directory could not be opened.
  bool scan(std::string& name);

 private:
  DIR* dirp;
};

#endif  // SUPPORT_FILESYS_H_
