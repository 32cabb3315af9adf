/*
 * Asks the host's file systems whether a medium opens and whether there is room left, and puts
 * failures into VirtualBox's status names. DiskWatch combines two signs of a full disk, a noted
 * write error and low free space, while SpaceReserve keeps real blocks allocated in a nameless
 * file that can be given up and taken again.
 */
#include "standins/vboxsim/host_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace vboxsim {

std::string VboxStatusOfErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "VERR_ACCESS_DENIED";
    case ENOENT: return "VERR_FILE_NOT_FOUND";
    case ENOTDIR: return "VERR_PATH_NOT_FOUND";
    case EROFS: return "VERR_WRITE_PROTECT";
    case EISDIR: return "VERR_IS_A_DIRECTORY";
    case ETXTBSY: return "VERR_SHARING_VIOLATION";
    case ENOSPC: return "VERR_DISK_FULL";
    case EDQUOT: return "VERR_DISK_FULL";
    case EIO: return "VERR_DEV_IO_ERROR";
    case EMFILE:
    case ENFILE: return "VERR_TOO_MANY_OPEN_FILES";
    default: return "VERR_OPEN_FAILED";
  }
}

std::string MediumOpenError(const std::string& path, bool writable) {
  int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return VboxStatusOfErrno(errno);
  close(fd);
  return "";
}

std::string MediumOpenMessage(const std::string& path, const std::string& vrc) {
  return "Could not open the medium '" + path + "'.\nVD: error " + vrc +
         " opening image file '" + path + "' (" + vrc + ")";
}

bool IsDiskFullError(int err) { return err == ENOSPC || err == EDQUOT; }

int64_t FreeBytesFor(const std::string& path) {
  struct statvfs sv;
  if (statvfs(path.c_str(), &sv) != 0) return -1;
  uint64_t blocks = geteuid() == 0 ? sv.f_bfree : sv.f_bavail;
  return static_cast<int64_t>(blocks * sv.f_frsize);
}

DiskWatch::DiskWatch(std::vector<std::string> paths, FreeFn free)
    : paths_(std::move(paths)), free_(std::move(free)) {}

void DiskWatch::NoteWriteError(int err) {
  // Other errors are ignored. The flag is atomic because writers on any thread set it while the
  // service loop reads it.
  if (IsDiskFullError(err)) write_failed_ = true;
}

bool DiskWatch::Full(std::string* where) {
  // exchange reads and clears in one step, so one noted error is reported once, and an error noted
  // right after is kept for the next call. A path short of space is reported on every call
  // instead.
  if (write_failed_.exchange(false)) {
    *where = "a write of the VM process";
    return true;
  }
  for (const std::string& p : paths_) {
    int64_t free = free_(p);
    // A negative value means the free space is unknown and does not count as full.
    if (free >= 0 && free < kMinFree) {
      *where = p;
      return true;
    }
  }
  return false;
}

SpaceReserve::~SpaceReserve() {
  if (fd_ >= 0) close(fd_);
}

bool SpaceReserve::Hold(const std::string& dir, int64_t bytes) {
  if (fd_ >= 0) close(fd_);
  bytes_ = bytes;
  fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string name = dir + "/.vboxsim-reserve-XXXXXX";
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return false;
    // The open descriptor keeps the file alive, and its blocks return to the file system when the
    // process ends, however it ends.
    unlink(name.c_str());
  }
  return Retake();
}

void SpaceReserve::Release() {
  held_ = false;
  // Truncating gives the blocks back but keeps the descriptor, which Retake needs.
  if (fd_ >= 0 && ftruncate(fd_, 0) != 0) {
    // Nothing else to give back.
  }
}

bool SpaceReserve::Retake() {
  if (fd_ < 0) return false;
  // posix_fallocate allocates real blocks, where a plain ftruncate would leave a hole that
  // reserves nothing. It returns the error number itself, 0 for success.
  held_ = posix_fallocate(fd_, 0, bytes_) == 0;
  if (held_) return true;
  // A failed attempt may have allocated part of the space; do not sit on it while the disk is
  // full.
  if (ftruncate(fd_, 0) != 0) {
    // Keep what it holds; the next Release gives it back.
  }
  return false;
}

}  // namespace vboxsim
