// The slot's copies of VirtualBox's logs.

#include "dravik/vm/vbox_log_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "support/error_numbers.h"
#include "support/portable.h"
#include "support/unique_fd.h"

namespace vbox {

namespace {

// Bytes compared at the end of what was copied, to notice a source rewritten in place.
constexpr size_t kSeamBytes = 64;
constexpr size_t kChunk = 65536;

constexpr std::string_view kStateLine = "Changing the VM state from '";

// Counts the state-change lines in n new bytes, also one that straddles the previous bytes
// (still at the end of the tail).
long count_state_lines(const std::string& tail, const char* p, size_t n) {
  long count = 0;
  std::string_view text(p, n);
  for (size_t at = text.find(kStateLine); at != std::string_view::npos;
       at = text.find(kStateLine, at + 1)) {
    count++;
  }
  size_t keep = std::min(tail.size(), kStateLine.size() - 1);
  std::string seam = tail.substr(tail.size() - keep);
  seam.append(p, std::min(n, kStateLine.size() - 1));
  size_t at = seam.find(kStateLine);
  if (at != std::string::npos && at < keep) count++;
  return count;
}

void keep_tail(std::string& tail, const char* p, size_t n) {
  if (n >= LOG_TAIL_BYTES) {
    tail.assign(p + n - LOG_TAIL_BYTES, LOG_TAIL_BYTES);
    return;
  }
  tail.append(p, n);
  if (tail.size() > LOG_TAIL_BYTES) tail.erase(0, tail.size() - LOG_TAIL_BYTES);
}

ssize_t pread_some(int fd, char* buf, size_t n, off_t offset) {
  return static_cast<ssize_t>(keldo_pread(fd, buf, n, offset));
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Copies the source from `from` up to `size` (or its end, if sooner) into the copy at the same
// offsets, keeping the tail. The bytes copied, or a negative error code.
long long copy_range(LOG_COPY& rec, off_t from, off_t size, HOST& host, const std::string& copy,
                     int& write_error) {
  static char buf[kChunk];
  long long total = 0;
  while (from < size) {
    size_t want =
        static_cast<size_t>(size - from) < kChunk ? static_cast<size_t>(size - from) : kChunk;
    ssize_t r = pread_some(rec.source.get(), buf, want, from);
    if (r < 0) return ERR_FREAD;
    if (r == 0) break;
    write_error = host.write_file_data(copy, rec.copy.get(), buf, static_cast<size_t>(r), from);
    if (write_error) return ERR_FWRITE;
    rec.state_lines += count_state_lines(rec.tail, buf, static_cast<size_t>(r));
    keep_tail(rec.tail, buf, static_cast<size_t>(r));
    from += r;
    total += r;
  }
  return total;
}

// Appends what the source gained, after checking that the seam still matches. False when the
// source was rewritten in place (the caller copies it whole).
bool append_growth(LOG_COPY& rec, const struct stat& ss, int& error, HOST& host,
                   const std::string& copy, int& write_error) {
  static char buf[kChunk];
  size_t seam =
      rec.copied < static_cast<off_t>(kSeamBytes) ? static_cast<size_t>(rec.copied) : kSeamBytes;
  off_t at = rec.copied - static_cast<off_t>(seam);
  off_t gained = ss.st_size - rec.copied;
  size_t want = seam + static_cast<size_t>(gained < static_cast<off_t>(kChunk - seam)
                                               ? gained
                                               : static_cast<off_t>(kChunk - seam));
  // One read: the seam and the first of the new bytes.
  ssize_t r = pread_some(rec.source.get(), buf, want, at);
  if (r < static_cast<ssize_t>(seam) || rec.tail.size() < seam ||
      memcmp(buf, rec.tail.data() + rec.tail.size() - seam, seam) != 0) {
    return false;
  }
  size_t fresh = static_cast<size_t>(r) - seam;
  if (fresh)
    write_error = host.write_file_data(copy, rec.copy.get(), buf + seam, fresh, rec.copied);
  if (write_error) {
    error = ERR_FWRITE;
    return true;
  }
  rec.state_lines += count_state_lines(rec.tail, buf + seam, fresh);
  keep_tail(rec.tail, buf + seam, fresh);
  rec.copied += static_cast<off_t>(fresh);
  if (rec.copied < ss.st_size) {
    long long n = copy_range(rec, rec.copied, ss.st_size, host, copy, write_error);
    if (n < 0) {
      error = static_cast<int>(n);
      return true;
    }
    rec.copied += n;
  }
  rec.source_mtime = keldo_stat_mtime(ss);
  return true;
}

}  // namespace

int refresh_log_copy(LOG_COPIES& records, const std::string& source, const std::string& copy,
                     HOST& host, int* write_error) {
  int ignored_error = 0;
  int& werr = write_error ? *write_error : ignored_error;
  werr = 0;
  struct stat ss;
  if (keldo_stat(source.c_str(), ss) != 0) {
    records.erase(copy);
    return errno == ENOENT ? ERR_NOT_FOUND : ERR_FOPEN;
  }
  auto it = records.find(copy);
  long state_lines = 0;
  if (it != records.end()) {
    LOG_COPY& rec = it->second;
    state_lines = rec.state_lines;
    struct stat ds;
    KELDO_FILE_ID source_id;
    if (fstat(rec.copy.get(), &ds) == 0 && ds.st_nlink > 0 && ds.st_size == rec.copied &&
        ss.st_size >= rec.copied && keldo_path_file_id(source.c_str(), ss, source_id) &&
        source_id == rec.source_id) {
      if (ss.st_size == rec.copied && same_time(keldo_stat_mtime(ss), rec.source_mtime)) return 0;
      int error = 0;
      if (append_growth(rec, ss, error, host, copy, werr)) {
        if (error) {
          // The copy keeps what it had before this refresh, never a half-written tail.
          if (keldo_ftruncate(rec.copy.get(), rec.copied) != 0) keldo_unlink(copy.c_str());
          records.erase(it);
        }
        return error;
      }
    }
    records.erase(it);
  }

  LOG_COPY rec;
  rec.state_lines = state_lines;
  rec.source.reset(keldo_open(source.c_str(), O_RDONLY));
  if (rec.source.get() < 0 || fstat(rec.source.get(), &ss) != 0 ||
      !keldo_fd_file_id(rec.source.get(), ss, rec.source_id)) {
    return ERR_FOPEN;
  }
  // A whole copy is made beside the old one and renamed over it once complete: a copy cut
  // short would pass for the whole log, while the old one is at least a whole earlier log.
  std::string fresh = copy + ".new";
  rec.copy.reset(host.open_file(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
  if (rec.copy.get() < 0) {
    werr = errno;
    return ERR_FOPEN;
  }
  // Owner and permissions as the source's, like any copy in the slot; failures don't matter.
  keldo_copy_owner_and_mode(rec.copy.get(), ss);
  long long n = copy_range(rec, 0, ss.st_size, host, copy, werr);
  int rename_error = n < 0 ? 0 : host.rename_file(fresh, copy);
  if (n < 0 || rename_error) {
    if (rename_error) werr = rename_error;
    keldo_unlink(fresh.c_str());
    return n < 0 ? static_cast<int>(n) : ERR_FWRITE;
  }
  rec.source_mtime = keldo_stat_mtime(ss);
  rec.copied = n;
  records[copy] = std::move(rec);
  return 0;
}

long log_copy_state_lines(const LOG_COPIES& records, const std::string& copy) {
  auto it = records.find(copy);
  return it == records.end() ? -1 : it->second.state_lines;
}

const std::string* log_copy_tail(const LOG_COPIES& records, const std::string& copy) {
  auto it = records.find(copy);
  return it == records.end() ? nullptr : &it->second.tail;
}

}  // namespace vbox
