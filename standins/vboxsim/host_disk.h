// What the stand-in learns from the host's file systems, as VirtualBox does: whether a medium
// can be opened at all, and whether a file system the VM writes to has run full (VirtualBox
// then suspends the VM with a runtime error until it is resumed).
#ifndef STANDINS_VBOXSIM_HOST_DISK_H_
#define STANDINS_VBOXSIM_HOST_DISK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vboxsim {

// IPRT's name for a failed open()/write() errno: VERR_ACCESS_DENIED, VERR_FILE_NOT_FOUND,
// VERR_DISK_FULL, ...
std::string VboxStatusOfErrno(int err);

// "" when this process can open the medium as VirtualBox opens it (hard disks for reading
// and writing, DVD and floppy images for reading), else the status name of the failure. The
// file is really opened: an effective root opens files whatever their mode, as VirtualBox
// running as root does.
std::string MediumOpenError(const std::string& path, bool writable);
// The lines of a medium that cannot be opened, as VirtualBox words them:
// "Could not open the medium 'P'." and "VD: error VRC opening image file 'P' (VRC)".
std::string MediumOpenMessage(const std::string& path, const std::string& vrc);

// An errno of a write that means the file system is full.
bool IsDiskFullError(int err);

// Bytes a write of this process may still take on the file system holding `path` (an
// effective root may also use the blocks reserved for it); -1 when statvfs fails.
int64_t FreeBytesFor(const std::string& path);

// Decides whether the VM's disk is full: a write of the VM process failed with ENOSPC since
// the last look, or a watched path's file system has less free than one block of a growing
// disk image. Looked at from the VM process's service loop, once a second.
class DiskWatch {
 public:
  using FreeFn = std::function<int64_t(const std::string&)>;
  // A dynamic VDI grows by 1 MiB blocks: a guest write to a new block needs that much.
  static constexpr int64_t kMinFree = int64_t{1} << 20;

  explicit DiskWatch(std::vector<std::string> paths = {}, FreeFn free = FreeBytesFor);
  void SetPaths(std::vector<std::string> paths) { paths_ = std::move(paths); }
  // Records the errno of a failed write of the VM process (any thread).
  void NoteWriteError(int err);
  // True when full; `where` names the path (or the failed write) that says so. Takes back a
  // noted write error.
  bool Full(std::string* where);

 private:
  std::vector<std::string> paths_;
  FreeFn free_;
  std::atomic<bool> write_failed_{false};
};

// Space held back on one file system (an unlinked file of fixed size), given up for a moment
// so the VM process can still record its state on a full disk, then taken again.
class SpaceReserve {
 public:
  SpaceReserve() = default;
  ~SpaceReserve();
  SpaceReserve(const SpaceReserve&) = delete;
  SpaceReserve& operator=(const SpaceReserve&) = delete;

  // Holds `bytes` in directory `dir`. False when it cannot (no space, no such directory).
  bool Hold(const std::string& dir, int64_t bytes);
  // Frees the space; Retake() holds it again if the file system has room.
  void Release();
  bool Retake();
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  int64_t bytes_ = 0;
  bool held_ = false;
};

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_HOST_DISK_H_
