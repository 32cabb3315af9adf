/*
 * Writes guest data to a file below a host folder, as an append or as a whole replacement. The
 * name is checked as text first, then its directories are opened one by one relative to the
 * previous descriptor, so the final open or rename acts on the directory that was actually walked.
 * Each failure is reported as false.
 */
#include "standins/vboxsim/shared_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

// A single write may take only part of the data, so the loop drops what was accepted and goes on.
// Empty data succeeds at once.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool SharedFolderWrite(const std::string& root, std::string_view name, std::string_view data,
                       bool append) {
  if (name.empty() || name[0] == '/') return false;
  std::vector<std::string> parts = Split(name, '/');
  for (const std::string& p : parts) {
    if (p.empty() || p == "." || p == "..") return false;
  }
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // O_NOFOLLOW covers just the last path component, so each directory gets its own openat. For
  // "a/b/c.txt" the loop opens a, then b, and leaves c.txt as the leaf.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (next < 0) return false;
    dir = next;
  }
  const std::string& leaf = parts.back();
  bool ok = false;
  if (append) {
    int fd = openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                    0644);
    if (fd >= 0) {
      // Appending opens whatever already has this name, so devices and other non-regular files are
      // refused before any data is written.
      struct stat st;
      ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && WriteAll(fd, data);
      close(fd);
    }
  } else {
    // The temporary file sits beside the target because a rename is atomic only within one
    // filesystem. O_EXCL makes an existing file of that name a failure.
    std::string tmp = "." + leaf + ".vboxsim-" + std::to_string(getpid());
    int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ok = WriteAll(fd, data);
      close(fd);
      // renameat replaces a link named `leaf` itself, never its target.
      if (ok) ok = renameat(dir, tmp.c_str(), dir, leaf.c_str()) == 0;
      if (!ok) unlinkat(dir, tmp.c_str(), 0);
    }
  }
  close(dir);
  return ok;
}

}  // namespace vboxsim
