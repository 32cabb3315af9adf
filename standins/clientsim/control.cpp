/*
 * Runs both ends of a slot's control channel over a Unix stream socket. The server side takes the
 * slot lock, clears a leftover socket file, then binds and listens; after that each accept_request
 * is answered by one reply, which closes the connection. The client side, control_request,
 * connects, sends one line and reads until the server closes, so that close marks the end of the
 * reply. Both sides share the address builder and the deadline wait, and descriptors use -1 for
 * "not open" throughout.
 */
#include "standins/clientsim/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// A socket address for path. Paths longer than sun_path are reached through an O_PATH
// descriptor of their directory (/proc/self/fd/N/NAME), which dir_fd keeps open.
bool socket_address(const std::string& path, sockaddr_un& addr, int& dir_fd) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  dir_fd = -1;
  std::string name = path;
  // The test is >= because the terminating NUL needs a byte too: with Linux's 108-byte sun_path, a
  // 107-character path fits directly and one of 108 takes the detour.
  if (name.size() >= sizeof addr.sun_path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    dir_fd = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    // substr(slash) keeps the slash, so with descriptor 7 a long ".../clientsim.sock" becomes
    // "/proc/self/fd/7/clientsim.sock". The name resolves only while dir_fd is open, so callers
    // close it after connect or bind, not before.
    name = "/proc/self/fd/" + std::to_string(dir_fd) + path.substr(slash);
    if (name.size() >= sizeof addr.sun_path) return false;
  }
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  return true;
}

// Resetting to -1 makes a second call on the same variable do nothing, which the overlapping
// cleanup paths rely on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits for fd to become ready for events until deadline. True when it is.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Recomputed on each pass, so an interrupted poll resumes with only the time that remains. The
    // cast truncates: less than a whole millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

int connect_to(const std::string& path, std::string& error) {
  sockaddr_un addr;
  int dir_fd = -1;
  if (!socket_address(path, addr, dir_fd)) {
    close_fd(dir_fd);
    error = "cannot address " + path;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    close_fd(dir_fd);
    return -1;
  }
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved because closing dir_fd may overwrite errno before the message is built.
  int saved = errno;
  close_fd(dir_fd);
  if (rc != 0) {
    error = std::strerror(saved);
    close_fd(fd);
    return -1;
  }
  return fd;
}

}  // namespace

CONTROL_SERVER::~CONTROL_SERVER() { close(); }

int CONTROL_SERVER::open(const std::string& slot, std::string& error) {
  close();
  // The lock on the slot directory decides who runs the slot; the socket alone cannot: two
  // clients starting at once could both find no socket (or both replace a stale one).
  lock_fd_ = ::open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_fd_ < 0) {
    error = "cannot open the slot " + slot + ": " + std::strerror(errno);
    return -1;
  }
  int locked;
  do {
    // LOCK_NB makes a held slot fail at once instead of waiting for the other client to end. The
    // kernel drops the lock when its last descriptor closes, so a crashed client leaves none
    // behind.
    locked = flock(lock_fd_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    error = errno == EWOULDBLOCK ? "another clientsim is running the task in " + slot
                                 : "cannot lock the slot " + slot + ": " + std::strerror(errno);
    close_fd(lock_fd_);
    return -1;
  }
  path_ = slot + "/" + kControlSocketName;
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0) {
    std::string probe_error;
    // Only a socket is probed; any other kind of file goes straight to unlink. A successful
    // connect means something still listens there, so the slot is refused even though the lock was
    // obtained.
    int probe = S_ISSOCK(st.st_mode) ? connect_to(path_, probe_error) : -1;
    if (probe >= 0) {
      ::close(probe);
      error = "another clientsim is running the task in " + slot;
      path_.clear();
      close_fd(lock_fd_);
      return -1;
    }
    if (unlink(path_.c_str()) != 0) {
      error = "cannot remove the stale " + path_ + ": " + std::strerror(errno);
      path_.clear();
      close_fd(lock_fd_);
      return -1;
    }
  }
  sockaddr_un addr;
  int dir_fd = -1;
  if (!socket_address(path_, addr, dir_fd)) {
    close_fd(dir_fd);
    error = "cannot address " + path_;
    path_.clear();
    close_fd(lock_fd_);
    return -1;
  }
  // Non-blocking, so accept_request returns false at once when no connection is waiting.
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The umask keeps the file owner-only from the moment it exists.
  mode_t old_mask = umask(0177);
  int rc = fd_ < 0 ? -1 : bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int saved = errno;
  // The umask belongs to the whole process, so it is restored straight after bind, on failure too.
  umask(old_mask);
  close_fd(dir_fd);
  if (rc != 0 || listen(fd_, 8) != 0) {
    error = "cannot listen on " + path_ + ": " + std::strerror(rc != 0 ? saved : errno);
    close_fd(fd_);
    path_.clear();
    close_fd(lock_fd_);
    return -1;
  }
  chmod(path_.c_str(), 0600);
  return 0;
}

// A connection still awaiting its reply is dropped first, since conn_ holds just one. False also
// covers a refused peer and an incomplete request.
bool CONTROL_SERVER::accept_request(std::string& request) {
  if (fd_ < 0) return false;
  close_fd(conn_);
  int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    ::close(c);
    return false;
  }
  request.clear();
  // One deadline covers the whole request, so a peer sending a byte at a time cannot stretch the
  // wait in the client loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char buf[256];
  // The size is checked before each read, so a request can pass 4096 slightly: 4095 bytes plus a
  // full 256-byte read gives 4351.
  while (request.find('\n') == std::string::npos && request.size() < 4096) {
    if (!wait_ready(c, POLLIN, deadline)) break;
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  size_t eol = request.find('\n');
  if (eol == std::string::npos) {
    ::close(c);
    return false;
  }
  // Drops the newline and anything after it; a connection carries one request.
  request.resize(eol);
  conn_ = c;
  return true;
}

void CONTROL_SERVER::reply(const std::string& text) {
  if (conn_ < 0) return;
  // The peer waits for the reply; a peer that went away only costs the write.
  size_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process. MSG_DONTWAIT is needed because the accepted socket itself is blocking; a full
    // buffer then gives EAGAIN and the wait is bounded by the deadline.
    ssize_t n = send(conn_, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN && wait_ready(conn_, POLLOUT, deadline)) {
      continue;
    } else {
      break;
    }
  }
  close_fd(conn_);
}

void CONTROL_SERVER::close() {
  close_fd(conn_);
  if (fd_ >= 0) {
    close_fd(fd_);
    // Removed while the lock is still held; after the release, another client could have bound its
    // own socket at this path, and this would delete it.
    if (!path_.empty()) unlink(path_.c_str());
  }
  path_.clear();
  close_fd(lock_fd_);
}

int control_request(const std::string& slot, const std::string& request, std::string& reply,
                    std::string& error, double timeout_s) {
  std::string path = slot + "/" + kControlSocketName;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    error = "no clientsim is running the task in " + slot;
    return -1;
  }
  std::string why;
  int fd = connect_to(path, why);
  if (fd < 0) {
    error = "no clientsim is running the task in " + slot + " (" + why + ")";
    return -1;
  }
  // The clock starts once connected and spans all reads of the reply: 0.25 becomes 250 ms.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  std::string line = request + "\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    error = std::string("cannot send the request: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  reply.clear();
  char buf[4096];
  while (true) {
    if (!wait_ready(fd, POLLIN, deadline)) {
      error = "the clientsim running " + slot + " did not answer";
      ::close(fd);
      return -1;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}
