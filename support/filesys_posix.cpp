// The file helpers' POSIX part: open with close-on-exec, stat and lstat, unlink, a copy that
// keeps owner and mode, mkdir with exact permissions and the fcntl lock.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/filesys_platform.h"

namespace filesys_platform {

FILE* open_noinherit(const char* path, const char* mode) {
  // "e" opens with O_CLOEXEC at once, so a child started meanwhile by another thread cannot
  // inherit the descriptor; the fcntl covers a C library that ignores the flag.
  std::string m(mode);
  m += 'e';
  FILE* f = fopen(path, m.c_str());
  if (f) fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
  return f;
}

bool open_failure_passes() { return errno == EINTR; }

bool entry_exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

bool remove_once(const char* path) { return unlink(path) == 0; }

long long write_some(int fd, const char* data, size_t len) { return write(fd, data, len); }

long long pwrite_some(int fd, const char* data, size_t len, off_t offset) {
  return pwrite(fd, data, len, offset);
}

}  // namespace filesys_platform

int keldo_file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? 1 : 0;
}

int is_dir(const char* path) {
  struct stat st;
  return (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

int is_symlink(const char* path) {
  struct stat st;
  return (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) ? 1 : 0;
}

int file_size(const char* path, double& size) {
  struct stat st;
  if (stat(path, &st) != 0) return ERR_NOT_FOUND;
  size = static_cast<double>(st.st_size);
  return 0;
}

int filesys_platform::finish_copy(const char* from, const char* to, FILE* src, FILE* dst,
                                   int retval, int failure_errno) {
  struct stat st;
  if (!retval && lstat(from, &st) == 0) {
    // Best effort: a user other than root cannot give a file away.
    int ignored = fchown(fileno(dst), st.st_uid, st.st_gid);
    ignored = fchmod(fileno(dst), st.st_mode & 0777);
    (void)ignored;
  }
  struct stat written;
  bool regular = fstat(fileno(dst), &written) == 0 && S_ISREG(written.st_mode);
  fclose(src);
  if (fclose(dst) != 0 && !retval) {
    retval = ERR_FWRITE;
    failure_errno = errno;
  }
  if (retval) {
    // A partial copy must not pass for the file: nothing is left under its name. Only the
    // regular file this copy wrote is removed, never a device or what a link points to.
    struct stat named;
    if (regular && lstat(to, &named) == 0 && named.st_dev == written.st_dev &&
        named.st_ino == written.st_ino) {
      unlink(to);
    }
    errno = failure_errno;
  }
  return retval;
}

int keldo_mkdir(const char* path) {
  if (is_dir(path)) return 0;
  if (mkdir(path, 0771) != 0) return ERR_MKDIR;
  // Exactly 0771 whatever the file-creation mask, without changing the process-wide mask
  // while another thread may be creating files.
  chmod(path, 0771);
  return 0;
}

FILE_LOCK::FILE_LOCK() = default;

FILE_LOCK::~FILE_LOCK() = default;

int FILE_LOCK::lock(const char* path) {
  if (!fd_.valid()) {
    fd_.reset(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664));
    if (!fd_.valid()) return ERR_OPEN;
  }
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (fcntl(fd_.get(), F_SETLK, &fl) != 0) return ERR_FCNTL;
  locked_ = true;
  return 0;
}

int FILE_LOCK::holder() const {
  if (!fd_.valid()) return 0;
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd_.get(), F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
  return fl.l_pid > 0 ? static_cast<int>(fl.l_pid) : 0;
}

int FILE_LOCK::unlock(const char* path) {
  fd_.reset();
  keldo_delete_file(path);
  locked_ = false;
  return 0;
}
