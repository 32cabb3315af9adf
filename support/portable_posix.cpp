// The portable calls on POSIX: the system's own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/portable.h"
#include "support/unique_fd.h"

// mode counts only when flags create the file, and the umask still clears bits from it.
int keldo_open(const char* path, int flags, int mode) {
  return open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

long long keldo_pread(int fd, void* buf, std::size_t len, long long offset) {
  for (;;) {
    ssize_t r = pread(fd, buf, len, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    // A short count is passed on as it is: a caller that needs all len bytes calls again with buf
    // and offset moved on.
    return r;
  }
}

int keldo_ftruncate(int fd, long long length) { return ftruncate(fd, static_cast<off_t>(length)); }

int keldo_stat(const char* path, struct stat& st) { return stat(path, &st); }

int keldo_unlink(const char* path) { return unlink(path); }

int keldo_fsync(int fd) { return fsync(fd); }

void keldo_sync_directory(const char* dir) {
  UNIQUE_FD fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) fsync(fd.get());
}

int keldo_set_mode(int fd, int mode) { return fchmod(fd, static_cast<mode_t>(mode)); }

void keldo_copy_owner_and_mode(int fd, const struct stat& from) {
  // The owner goes first because a change of owner may clear the set-user-ID and set-group-ID
  // bits, which the fchmod then restores.
  int ignored = fchown(fd, from.st_uid, from.st_gid);
  // The mask drops the file type bits: 0100644 becomes 0644.
  ignored = fchmod(fd, from.st_mode & 07777);
  (void)ignored;
}

struct timespec keldo_stat_mtime(const struct stat& st) {
  return st.st_mtim;
}

bool keldo_fd_file_id(int, const struct stat& st, KELDO_FILE_ID& id) {
  id.volume = static_cast<unsigned long long>(st.st_dev);
  id.index = static_cast<unsigned long long>(st.st_ino);
  return true;
}

bool keldo_path_file_id(const char*, const struct stat& st, KELDO_FILE_ID& id) {
  // The descriptor is unused there, so -1 will do.
  return keldo_fd_file_id(-1, st, id);
}

int keldo_setenv(const char* name, const char* value) { return setenv(name, value, 1); }

int keldo_unsetenv(const char* name) { return unsetenv(name); }

// A variable set to an empty text counts as set; value is left alone when the variable is not set.
bool keldo_getenv(const char* name, std::string& value) {
  const char* v = getenv(name);
  if (!v) return false;
  value = v;
  return true;
}

std::string keldo_home_directory() {
  const char* home = getenv("HOME");
  return home ? home : "";
}

bool keldo_xdg_user_dirs() { return true; }
