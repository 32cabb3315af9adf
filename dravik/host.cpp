// The host's shared helpers: the durable replacement of a file, appends that leave no torn
// record, and bounded logs. They are built on the host's own calls (open_file,
// write_file_data, rename_file), so a test's host fails them step by step, and on the
// portable descriptor calls ("support/portable.h"), the same on every platform.

#include "dravik/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "support/mapped_file.h"
#include "support/portable.h"
#include "support/unique_fd.h"

int HOST::replace_file(const std::string& path, const std::string& text, mode_t mode) {
  return replace_file_with(path, {text}, mode);
}

int HOST::replace_file_with(const std::string& path, std::initializer_list<std::string_view> pieces,
                            mode_t mode) {
  std::string tmp = path + ".new";
  UNIQUE_FD fd(open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return errno;
  keldo_set_mode(fd.get(), mode);  // a leftover temporary file keeps its old mode otherwise
  int error = 0;
  off_t offset = 0;
  for (std::string_view piece : pieces) {
    if (!error) error = write_file_data(tmp, fd.get(), piece.data(), piece.size(), offset);
    offset += static_cast<off_t>(piece.size());
  }
  if (!error && keldo_fsync(fd.get()) != 0) error = errno;
  if (close(fd.release()) != 0 && !error) error = errno;
  if (!error) error = rename_file(tmp, path);
  if (error) {
    keldo_unlink(tmp.c_str());
    return error;
  }
  // Make the rename itself durable.
  keldo_sync_directory(".");
  return 0;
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
  return replace_file_with(
      path, {text_now.substr(0, cut.head_end), cut.marker, text_now.substr(cut.tail_start)}, 0644);
}
