// A file's content mapped read-only into memory: its bytes are read as they are touched and
// belong to no heap, so reading a large file leaves the process's heap as it was.

#ifndef SUPPORT_MAPPED_FILE_H_
#define SUPPORT_MAPPED_FILE_H_

#include <sys/mman.h>

#include <cstddef>
#include <string_view>

class MAPPED_FILE {
 public:
  // Maps the first `size` bytes of `fd` (open for reading); `ok()` tells whether it worked.
  // The descriptor may be closed afterwards.
  MAPPED_FILE(int fd, std::size_t size) : size_(size) {
    if (size_ > 0) {
      data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data_ == MAP_FAILED) data_ = nullptr;
    }
  }
  ~MAPPED_FILE() {
    if (data_) munmap(data_, size_);
  }
  MAPPED_FILE(const MAPPED_FILE&) = delete;
  MAPPED_FILE& operator=(const MAPPED_FILE&) = delete;

  bool ok() const { return data_ != nullptr; }
  std::string_view text() const {
    return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  void* data_ = nullptr;
  std::size_t size_;
};

#endif  // SUPPORT_MAPPED_FILE_H_
