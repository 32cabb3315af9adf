#include "support/filesys.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/error_numbers.h"
#include "support/filesys_platform.h"
#include "support/util.h"

// The platform-neutral part of the file helpers: the retry policies, the current-directory
// path, the write loop and the directory scanner. What the system does differently (opening,
// examining, deleting, copying, locking) is in filesys_posix.cpp and filesys_windows.cpp.

char keldo_failed_file[1024];

namespace {

// A random pause length in [0, max_seconds).
double random_pause(double max_seconds) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, max_seconds)(gen);
}

}  // namespace

int filesys_platform::copy_contents(FILE* src, FILE* dst, int& failure_errno) {
  std::vector<char> buf(65536);
  for (;;) {
    size_t n = fread(buf.data(), 1, buf.size(), src);
    if (n == 0) {
      // A read error must not pass as a complete copy.
      if (!ferror(src)) return 0;
      failure_errno = errno;
      return ERR_FREAD;
    }
    if (fwrite(buf.data(), 1, n, dst) != n) {
      failure_errno = errno;
      return ERR_FWRITE;
    }
  }
}

int keldo_copy(const char* from, const char* to) {
  FILE* src = keldo_fopen(from, "rb");
  if (!src) return ERR_FOPEN;
  FILE* dst = keldo_fopen(to, "wb");
  if (!dst) {
    fclose(src);
    return ERR_FOPEN;
  }
  int failure_errno = 0;  // errno at the failure, before the clean-up changes it
  int retval = filesys_platform::copy_contents(src, dst, failure_errno);
  return filesys_platform::finish_copy(from, to, src, dst, retval, failure_errno);
}

FILE* keldo_fopen(const char* path, const char* mode) {
  if (strchr(mode, 'r') && !keldo_file_exists(path)) return nullptr;
  FILE* f = filesys_platform::open_noinherit(path, mode);
  for (int retry = 0; !f && retry < 5; retry++) {
    // Only a passing failure is worth another try; the error is the open's own.
    if (!filesys_platform::open_failure_passes()) break;
    keldo_sleep(random_pause(1.0));
    f = filesys_platform::open_noinherit(path, mode);
  }
  return f;
}

int keldo_delete_file(const char* path) {
  // The path itself: a dangling symbolic link is still something to delete.
  if (!filesys_platform::entry_exists(path)) return 0;
  if (filesys_platform::remove_once(path)) return 0;
  using clock = std::chrono::steady_clock;
  const auto first_failure = clock::now();
  while (clock::now() - first_failure < std::chrono::seconds(5)) {
    keldo_sleep(random_pause(2.0));
    if (filesys_platform::remove_once(path)) return 0;
  }
  snprintf(keldo_failed_file, sizeof(keldo_failed_file), "%s", path);
  return ERR_UNLINK;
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

namespace {

// The one write loop: `offset` < 0 writes at the file position, else from `offset` on.
bool write_loop(int fd, const char* data, size_t len, off_t offset) {
  while (len > 0) {
    long long n = offset < 0 ? filesys_platform::write_some(fd, data, len)
                             : filesys_platform::pwrite_some(fd, data, len, offset);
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
