// Small helpers shared by the fuzz targets.

#ifndef FUZZ_FUZZ_UTIL_H_
#define FUZZ_FUZZ_UTIL_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz {

// Makes a fresh private directory under $TMPDIR (or /tmp) and enters it, once per process,
// so parallel fuzzers never share a file.
inline const std::string& enter_scratch_dir() {
  static const std::string dir = [] {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravik-fuzz-XXXXXX";
    char* made = mkdtemp(templ.data());
    if (!made || chdir(made) != 0) abort();
    return std::string(made);
  }();
  return dir;
}

// Replaces the file `path` with exactly the bytes given.
inline void write_file(const char* path, const uint8_t* data, size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// The input as a NUL-terminated text (an embedded NUL ends it, as it would for the readers).
inline std::string as_text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz

#endif  // FUZZ_FUZZ_UTIL_H_
