#include "support/filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "support/error_numbers.h"
#include "support/util.h"

char keldo_failed_file[1024];

namespace {

// A random pause length in [0, max_seconds).
double random_pause(double max_seconds) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, max_seconds)(gen);
}

FILE* open_cloexec(const char* path, const char* mode) {
  // "e" opens with O_CLOEXEC at once, so a child started meanwhile by another thread cannot
  // inherit the descriptor; the fcntl covers a C library that ignores the flag.
  std::string m(mode);
  m += 'e';
  FILE* f = fopen(path, m.c_str());
  if (f) fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
  return f;
}

}  // namespace

FILE* keldo_fopen(const char* path, const char* mode) {
  if (strchr(mode, 'r') && !keldo_file_exists(path)) return nullptr;
  FILE* f = open_cloexec(path, mode);
  for (int retry = 0; !f && retry < 5; retry++) {
    // Only an interrupted open is worth another try; the error is the open's own.
    if (errno != EINTR) break;
    keldo_sleep(random_pause(1.0));
    f = open_cloexec(path, mode);
  }
  return f;
}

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

int keldo_delete_file(const char* path) {
  struct stat st;
  // The path itself: a dangling symbolic link is still something to delete.
  if (lstat(path, &st) != 0) return 0;
  if (unlink(path) == 0) return 0;
  using clock = std::chrono::steady_clock;
  const auto first_failure = clock::now();
  while (clock::now() - first_failure < std::chrono::seconds(5)) {
    keldo_sleep(random_pause(2.0));
    if (unlink(path) == 0) return 0;
  }
  snprintf(keldo_failed_file, sizeof(keldo_failed_file), "%s", path);
  return ERR_UNLINK;
}

int keldo_copy(const char* from, const char* to) {
  FILE* src = keldo_fopen(from, "rb");
  if (!src) return ERR_FOPEN;
  FILE* dst = keldo_fopen(to, "wb");
  if (!dst) {
    fclose(src);
    return ERR_FOPEN;
  }
  int retval = 0;
  int failure_errno = 0;  // errno at the failure, before the clean-up changes it
  std::vector<char> buf(65536);
  while (true) {
    size_t n = fread(buf.data(), 1, buf.size(), src);
    if (n == 0) {
      // A read error or a write that fails only when the buffer is flushed (a full disk)
      // must not pass as a complete copy.
      if (ferror(src)) {
        retval = ERR_FREAD;
        failure_errno = errno;
      }
      break;
    }
    if (fwrite(buf.data(), 1, n, dst) != n) {
      retval = ERR_FWRITE;
      failure_errno = errno;
      break;
    }
  }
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

void relative_to_absolute(const char* rel, char* out) {
  constexpr size_t kOutSize = 1024;
  char cwd[kOutSize];
  if (!getcwd(cwd, sizeof(cwd))) {
    out[0] = '\0';
    return;
  }
  std::string path(cwd);
  if (rel && *rel) {
    path += '/';
    path += rel;
  }
  size_t n = path.size() < kOutSize ? path.size() : kOutSize - 1;
  memcpy(out, path.data(), n);
  out[n] = '\0';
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

namespace {

// The one write loop: `offset` < 0 writes at the file position, else from `offset` on.
bool write_loop(int fd, const char* data, size_t len, off_t offset) {
  while (len > 0) {
    ssize_t n = offset < 0 ? write(fd, data, len) : pwrite(fd, data, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // took nothing and reported no error: the disk is full
      errno = ENOSPC;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
    if (offset >= 0) offset += n;
  }
  return true;
}

}  // namespace

bool write_all(int fd, const char* data, size_t len) { return write_loop(fd, data, len, -1); }

bool pwrite_all(int fd, const char* data, size_t len, off_t offset) {
  return write_loop(fd, data, len, offset);
}

DirScanner::DirScanner(const std::string& dir) : dirp(opendir(dir.c_str())) {}

DirScanner::~DirScanner() {
  if (dirp) closedir(dirp);
}

bool DirScanner::scan(std::string& name) {
  if (!dirp) return false;
  while (struct dirent* e = readdir(dirp)) {
    if (e->d_name[0] == '.') continue;
    name = e->d_name;
    return true;
  }
  return false;
}
