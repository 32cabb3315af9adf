/*
 * Carries one request and one reply over a Unix stream socket. The calling end sends a line,
 * closes its sending half and reads until the peer closes; the serving end reads up to the first
 * newline and answers with a status line and data. Waits for the socket run against a monotonic
 * deadline, which needs non-blocking descriptors, so a served connection goes through
 * ControlReadRequest, which sets that, before ControlWriteReply.
 */
#include "standins/vboxsim/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

// Fills a socket address. Paths too long for sun_path go through /proc/self/fd/N of an open
// descriptor on the directory; *dir_fd then holds it and must be closed by the caller.
bool MakeAddress(const std::string& path, sockaddr_un* addr, int* dir_fd) {
  *dir_fd = -1;
  // Zeroing supplies the terminating NUL, as the copy below takes only the characters; a path
  // exactly as long as sun_path leaves no room for it.
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string target = path;
  if (target.size() >= sizeof addr->sun_path) {
    *dir_fd = open(DirName(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dir_fd < 0) return false;
    target = "/proc/self/fd/" + std::to_string(*dir_fd) + "/" + BaseName(path);
    if (target.size() >= sizeof addr->sun_path) return false;
  }
  std::memcpy(addr->sun_path, target.c_str(), target.size());
  return true;
}

// The time left is worked out afresh each round, so signals do not stretch the wait. The added 1
// turns 0.4 ms left into a 1 ms wait instead of a busy loop. A hang-up also returns true; the
// caller's next send or recv reports it.
bool WaitFd(int fd, short events, double deadline) {
  for (;;) {
    double left = deadline - MonotonicSeconds();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool WriteAllFd(int fd, std::string_view data, double deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool ControlCall(const std::string& socket_path, std::string_view request, ControlReply* reply,
                 double timeout_s) {
  *reply = ControlReply();
  double deadline = MonotonicSeconds() + timeout_s;
  sockaddr_un addr;
  int dir_fd;
  if (!MakeAddress(socket_path, &addr, &dir_fd)) {
    if (dir_fd >= 0) close(dir_fd);
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (dir_fd >= 0) close(dir_fd);
    return false;
  }
  // A VM process that takes no connections (stopped, hung) fills its backlog; then the
  // connection waits as long as the answer would.
  int r;
  for (;;) {
    r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r == 0 || errno == EINTR) {
      if (r == 0) break;
      continue;
    }
    // A full backlog shows as EAGAIN; other errors, such as a missing socket file, end the loop at
    // once.
    if (errno != EAGAIN || MonotonicSeconds() >= deadline) break;
    SleepSeconds(0.01);
  }
  // The address may lead through this descriptor, so it stays open until connect is done.
  if (dir_fd >= 0) close(dir_fd);
  if (r != 0) {
    close(fd);
    return false;
  }
  std::string line(request);
  line += '\n';
  if (!WriteAllFd(fd, line, deadline)) {
    close(fd);
    return false;
  }
  shutdown(fd, SHUT_WR);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > (4u << 20)) break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFd(fd, POLLIN, deadline)) continue;
    close(fd);
    return false;
  }
  close(fd);
  // An error reply also returns true, with ok left false, so callers check both. A peer that
  // closes without answering leaves an empty first line, which gives false.
  size_t nl = text.find('\n');
  std::string first = text.substr(0, nl);
  reply->data = nl == std::string::npos ? "" : text.substr(nl + 1);
  if (first == "ok") {
    reply->ok = true;
    return true;
  }
  if (first.rfind("error ", 0) == 0) {
    std::string rest = first.substr(6);
    size_t sp = rest.find(' ');
    ParseHex32(rest.substr(0, sp), &reply->code);
    reply->message = sp == std::string::npos ? "" : rest.substr(sp + 1);
    return true;
  }
  return false;
}

int ControlListen(const std::string& socket_path) {
  sockaddr_un addr;
  int dir_fd;
  if (!MakeAddress(socket_path, &addr, &dir_fd)) {
    if (dir_fd >= 0) close(dir_fd);
    return -1;
  }
  // bind fails while the file exists, even with nobody listening on it.
  unlink(socket_path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (dir_fd >= 0) close(dir_fd);
    return -1;
  }
  // The mask applies as bind creates the file, so group and others lack access from the start. It
  // belongs to the whole process, hence the immediate restore.
  mode_t old = umask(077);
  int r = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (dir_fd >= 0) close(dir_fd);
  if (r != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ControlReadRequest(int fd, std::string* request) {
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    return false;
  }
  // On Linux an accepted socket does not inherit O_NONBLOCK, and without it recv could block past
  // the deadline.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  double deadline = MonotonicSeconds() + 2.0;
  std::string text;
  char buf[1024];
  while (text.find('\n') == std::string::npos && text.size() < 8192) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFd(fd, POLLIN, deadline)) continue;
    return false;
  }
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return false;
  *request = text.substr(0, nl);
  return true;
}

// The message must hold no newline, or ControlCall would take its rest for data.
void ControlWriteReply(int fd, const ControlReply& reply) {
  std::string text = reply.ok ? "ok\n"
                              : "error " + Hex32(reply.code) + " " + reply.message + "\n";
  text += reply.data;
  WriteAllFd(fd, text, MonotonicSeconds() + 5.0);
}

}  // namespace vboxsim
