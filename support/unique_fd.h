// UNIQUE_FD: sole owner of a file descriptor, closed when the holder is dropped or reset.
// Move-only. Any thread, one holder per descriptor.

#ifndef SUPPORT_UNIQUE_FD_H_
#define SUPPORT_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

class UNIQUE_FD {
 public:
  UNIQUE_FD() = default;
  // Takes ownership of `fd`; a negative value holds nothing.
  explicit UNIQUE_FD(int fd) : fd_(fd) {}
  UNIQUE_FD(UNIQUE_FD&& other) noexcept : fd_(other.release()) {}
  UNIQUE_FD& operator=(UNIQUE_FD&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UNIQUE_FD(const UNIQUE_FD&) = delete;
  UNIQUE_FD& operator=(const UNIQUE_FD&) = delete;
  ~UNIQUE_FD() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; returns the descriptor (or -1).
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

#endif  // SUPPORT_UNIQUE_FD_H_
