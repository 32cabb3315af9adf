// The host's shared helpers (and the calls of the real host that every platform shares,
// "dravik/host_system.h"): the durable replacement of a file, appends that leave no torn
// record, and bounded logs. They are built on the host's own calls (open_file,
// write_file_data, rename_file), so a test's host fails them step by step, and on the
// portable descriptor calls ("support/portable.h"), the same on every platform.

#include "dravik/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "dravik/host_system.h"
#include "runtime/keldo_api.h"
#include "support/filesys.h"
#include "support/mapped_file.h"
#include "support/network.h"
#include "support/portable.h"
#include "support/procinfo.h"
#include "support/unique_fd.h"
#include "support/util.h"

namespace {

// The first half of a replacement: `pieces` written to `tmp`, flushed to disk and closed.
// 0, or the errno of the step that failed (`tmp` is then gone).
int write_replacement(HOST& host, const std::string& tmp,
                      std::initializer_list<std::string_view> pieces, mode_t mode) {
  UNIQUE_FD fd(host.open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return errno;
  keldo_set_mode(fd.get(), mode);  // a leftover temporary file keeps its old mode otherwise
  int error = 0;
  off_t offset = 0;
  for (std::string_view piece : pieces) {
    if (!error) error = host.write_file_data(tmp, fd.get(), piece.data(), piece.size(), offset);
    offset += static_cast<off_t>(piece.size());
  }
  if (!error && keldo_fsync(fd.get()) != 0) error = errno;
  if (close(fd.release()) != 0 && !error) error = errno;
  if (error) keldo_unlink(tmp.c_str());
  return error;
}

// The second half: `tmp` renamed over `path`, durably. 0, or the errno of the rename (`tmp`
// is then gone).
int commit_replacement(HOST& host, const std::string& tmp, const std::string& path) {
  int error = host.rename_file(tmp, path);
  if (error) {
    keldo_unlink(tmp.c_str());
    return error;
  }
  // Make the rename itself durable.
  keldo_sync_directory(".");
  return 0;
}

}  // namespace

int HOST::replace_file(const std::string& path, const std::string& text, mode_t mode) {
  return replace_file_with(path, {text}, mode);
}

int HOST::replace_file_with(const std::string& path, std::initializer_list<std::string_view> pieces,
                            mode_t mode) {
  std::string tmp = path + ".new";
  int error = write_replacement(*this, tmp, pieces, mode);
  return error ? error : commit_replacement(*this, tmp, path);
}

int HOST::append_file(const std::string& path, const std::string& text) {
  UNIQUE_FD fd(open_file(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errno;
  int error = write_file_data(path, fd.get(), text.data(), text.size(), -1);
  // A record cut short by a full disk would be glued to the next one: take it back out.
  if (error && keldo_ftruncate(fd.get(), st.st_size) != 0) return error;
  return error;
}

int HOST::append_bounded(const std::string& path, const std::string& text, const LOG_BOUND& bound) {
  int error = append_file(path, text);
  if (error) return error;
  std::string tmp = path + ".new";
  {
    UNIQUE_FD fd(keldo_open(path.c_str(), O_RDONLY | O_NOFOLLOW));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) <= log_bound_limit(bound)) {
      return 0;
    }
    // Mapped, not read: a cut of a few megabytes leaves the heap as it was.
    MAPPED_FILE content(fd.get(), static_cast<std::size_t>(st.st_size));
    if (!content.ok()) return errno;
    std::string_view text_now = content.text();
    LOG_CUT cut;
    if (!plan_log_cut(text_now, bound, cut)) return 0;
    error = write_replacement(
        *this, tmp, {text_now.substr(0, cut.head_end), cut.marker, text_now.substr(cut.tail_start)},
        0644);
    if (error) return error;
  }
  // Renamed over only once unmapped and closed: Windows refuses to replace a mapped file.
  return commit_replacement(*this, tmp, path);
}

double SYSTEM_HOST::now() { return dtime(); }

double SYSTEM_HOST::monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SYSTEM_HOST::sleep(double seconds) { keldo_sleep(seconds); }

bool SYSTEM_HOST::sleep_until_request(double seconds, bool (*also)(void*), void* arg) {
  return keldo_sleep_until_request_or(seconds, also, arg) != 0;
}

bool SYSTEM_HOST::process_exists(int pid) { return ::process_exists(pid); }

double SYSTEM_HOST::process_tree_cpu_time(int pid) { return ::process_tree_cpu_time(pid); }

int SYSTEM_HOST::kill_process(int pid) { return kill_program(pid); }

int SYSTEM_HOST::free_port(bool any_address, int& port) {
  return keldo_get_port(any_address, port);
}

bool SYSTEM_HOST::file_exists(const std::string& path) {
  return keldo_file_exists(path.c_str()) != 0;
}

bool SYSTEM_HOST::file_mtime(const std::string& path, time_t& mtime) {
  struct stat st;
  if (keldo_stat(path.c_str(), st) != 0) return false;
  mtime = st.st_mtime;
  return true;
}

bool SYSTEM_HOST::read_file(const std::string& path, std::string& text) {
  text.clear();
  UNIQUE_FD fd(keldo_open(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return false;
  char buf[4096];
  for (;;) {
    long long n = keldo_pread(fd.get(), buf, sizeof(buf), static_cast<long long>(text.size()));
    if (n < 0) {
      text.clear();
      return false;
    }
    if (n == 0) return true;
    text.append(buf, static_cast<size_t>(n));
  }
}

int SYSTEM_HOST::open_file(const std::string& path, int flags, mode_t mode) {
  return keldo_open(path.c_str(), flags, static_cast<int>(mode));
}

int SYSTEM_HOST::make_directory(const std::string& path) { return keldo_mkdir(path.c_str()); }

int SYSTEM_HOST::copy_file(const std::string& from, const std::string& to) {
  return keldo_copy(from.c_str(), to.c_str());
}

int SYSTEM_HOST::write_file_data(const std::string&, int fd, const void* data, std::size_t size,
                                 off_t offset) {
  const char* p = static_cast<const char*>(data);
  bool ok = offset < 0 ? write_all(fd, p, size) : pwrite_all(fd, p, size, offset);
  return ok ? 0 : errno;
}

int SYSTEM_HOST::delete_file(const std::string& path) { return keldo_delete_file(path.c_str()); }

GUEST_FILE_READ SYSTEM_HOST::read_guest_file(const std::string& path, std::string& text,
                                             std::size_t max_len, long offset, bool refuse_larger) {
  return ::read_guest_file(path, text, max_len, offset, refuse_larger);
}
