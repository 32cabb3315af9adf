// The real host on POSIX: the runtime's clock and sleeps, the process table and POSIX files.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "dravik/host.h"
#include "dravik/host_system.h"
#include "support/filesys.h"
#include "support/procinfo.h"
#include "support/unique_fd.h"
#include "support/util.h"

namespace {

class POSIX_HOST : public SYSTEM_HOST {
 public:
  void set_process_priority(int pid, int nice) override {
    setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice);
  }
  // Only a real process id is waited for: 0 or a negative id would reap any child.
  int process_wait_status(int pid) override {
    int status = 0;
    if (pid > 0) waitpid(pid, &status, WNOHANG);
    return status;
  }
  int open_process_watch(int pid) override { return open_pidfd(pid); }
  bool process_watch_ended(int fd) override {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  bool process_stopped(int pid) override {
    if (pid <= 0) return false;
    std::string text;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", text)) return false;
    // "pid (comm) S ...": the state follows the last parenthesis (the name may hold any).
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return false;
    char state = text[close_paren + 2];
    return state == 'T' || state == 't';
  }

  int rename_file(const std::string& from, const std::string& to) override {
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
};

}  // namespace

HOST& real_host() {
  static POSIX_HOST host;
  return host;
}

GUEST_FILE_READ read_guest_file(const std::string& path, std::string& text, std::size_t max_len,
                                long offset, bool refuse_larger) {
  text.clear();
  UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP) return GUEST_FILE_READ::LINK;
    // O_NOFOLLOW on a link may also fail with EMLINK/EFTYPE on some systems; lstat tells.
    struct stat ls;
    if (lstat(path.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode)) return GUEST_FILE_READ::LINK;
    return GUEST_FILE_READ::MISSING;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return GUEST_FILE_READ::MISSING;
  if (!S_ISREG(st.st_mode)) return GUEST_FILE_READ::NOT_REGULAR;
  off_t size = st.st_size;
  if (refuse_larger && static_cast<unsigned long long>(size) > max_len) {
    return GUEST_FILE_READ::TOO_LARGE;
  }
  off_t start = 0;
  if (offset < 0) {
    start = size + offset;
    if (start < 0) start = 0;
  } else {
    start = offset;
  }
  std::vector<char> buf(max_len);
  size_t got = 0;
  while (got < max_len) {
    ssize_t n = pread(fd.get(), buf.data() + got, max_len - got, start + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.assign(buf.data(), got);
  return GUEST_FILE_READ::OK;
}
