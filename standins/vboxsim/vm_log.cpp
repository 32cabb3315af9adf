/*
 * Open rotates older logs and starts a new one; Line then appends stamped text and keeps any write
 * error until TakeWriteError collects it.
 */
#include "standins/vboxsim/vm_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "standins/vboxsim/util.h"

namespace vboxsim {

VmLog::~VmLog() {
  if (fd_ >= 0) close(fd_);
}

bool VmLog::Open(const std::string& log_dir, std::string_view banner) {
  start_ = MonotonicSeconds();
  if (!MakeDirs(log_dir, 0755)) return false;
  std::string base = log_dir + "/VBox.log";
  // Goes from the highest number down, so .2 moves to .3 before .1 takes its place.
  for (int i = 2; i >= 1; i--) {
    std::string from = base + "." + std::to_string(i);
    if (PathExists(from)) rename(from.c_str(), (base + "." + std::to_string(i + 1)).c_str());
  }
  if (PathExists(base)) rename(base.c_str(), (base + ".1").c_str());
  fd_ = open(base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  std::string first(banner);
  first += '\n';
  if (write(fd_, first.data(), first.size()) < 0) return false;
  return true;
}

void VmLog::Line(std::string_view text) {
  if (fd_ < 0) return;
  double t = MonotonicSeconds() - start_;
  long long micros = static_cast<long long>(t * 1e6);
  char stamp[32];
  // Hours are not wrapped: 3661.5 seconds give 01:01:01.500000.
  std::snprintf(stamp, sizeof stamp, "%02lld:%02lld:%02lld.%06lld ", micros / 3600000000LL,
                (micros / 60000000LL) % 60, (micros / 1000000LL) % 60, micros % 1000000LL);
  std::string line = stamp;
  // Line breaks become spaces, so each call yields exactly one log line.
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  if (write(fd_, line.data(), line.size()) < 0) write_error_ = errno;
}

// Reading and clearing in one atomic step loses no error set concurrently.
int VmLog::TakeWriteError() { return write_error_.exchange(0); }

}  // namespace vboxsim
