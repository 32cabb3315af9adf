/*
 * The constructor maps and the destructor unmaps; a size of 0, which mmap rejects, leaves data_
 * null.
 */
#include <sys/mman.h>

#include "support/mapped_file.h"

MAPPED_FILE::MAPPED_FILE(int fd, std::size_t size) : size_(size) {
  if (size_ > 0) {
    data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data_ == MAP_FAILED) data_ = nullptr;
  }
}

MAPPED_FILE::~MAPPED_FILE() {
  if (data_) munmap(data_, size_);
}
