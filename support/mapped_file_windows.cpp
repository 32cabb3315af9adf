// The view holds the file mapping object open by itself: the mapping handle is closed at
// once, and the descriptor may be closed too.

#include <io.h>
#include <windows.h>

#include <cerrno>

#include "support/mapped_file.h"
#include "support/windows_path.h"

MAPPED_FILE::MAPPED_FILE(int fd, std::size_t size) : size_(size) {
  if (size_ == 0) return;
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return;
  }
  unsigned long long n = size_;
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, static_cast<DWORD>(n >> 32),
                                      static_cast<DWORD>(n & 0xffffffffu), nullptr);
  if (!mapping) {
    windows_set_errno(GetLastError());
    return;
  }
  data_ = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size_);
  if (!data_) windows_set_errno(GetLastError());
  CloseHandle(mapping);
}

MAPPED_FILE::~MAPPED_FILE() {
  if (data_) UnmapViewOfFile(data_);
}
