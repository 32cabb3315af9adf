// A file's content mapped read-only into memory: its bytes are read as they are touched and
// belong to no heap, so reading a large file leaves the process's heap as it was.
// mapped_file_posix.cpp maps with mmap, mapped_file_windows.cpp with a file mapping object.

#ifndef SUPPORT_MAPPED_FILE_H_
#define SUPPORT_MAPPED_FILE_H_

#include <cstddef>
#include <string_view>

class MAPPED_FILE {
 public:
  // Maps the first `size` bytes of `fd` (open for reading); `ok()` tells whether it worked
  // (errno set when not). The descriptor may be closed afterwards.
  MAPPED_FILE(int fd, std::size_t size);
  ~MAPPED_FILE();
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
