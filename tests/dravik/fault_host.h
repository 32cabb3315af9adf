// A HOST over another one that records every write dravik makes in the slot and fails the
// chosen one: the Nth of them, or those of a kind whose path contains a given part, with a
// given errno (ENOSPC, EIO, EACCES, ...). Everything else is the other host's (a FAKE_HOST, or
// the real one), forwarded by HOST_WRAPPER.
//
// A write is one call of: open_file that may create the file (O_CREAT: CREATE), write_file_data
// (DATA), rename_file (RENAME), make_directory (DIRECTORY), copy_file (COPY). A failed data write
// is a torn one, as on a disk that fills up while it is written: the first half of its bytes is
// written, then the error is returned.

#ifndef TESTS_DRAVIK_FAULT_HOST_H_
#define TESTS_DRAVIK_FAULT_HOST_H_

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dravik/host.h"
#include "support/error_numbers.h"

enum class WRITE_KIND { CREATE, DATA, RENAME, DIRECTORY, COPY };

inline const char* write_kind_name(WRITE_KIND kind) {
  switch (kind) {
    case WRITE_KIND::CREATE:
      return "create";
    case WRITE_KIND::DATA:
      return "data";
    case WRITE_KIND::RENAME:
      return "rename";
    case WRITE_KIND::DIRECTORY:
      return "directory";
    case WRITE_KIND::COPY:
      return "copy";
  }
  return "?";
}

class FAULT_HOST : public HOST_WRAPPER {
 public:
  explicit FAULT_HOST(HOST& target) : HOST_WRAPPER(target) {}

  struct WRITE {
    WRITE_KIND kind;
    std::string path;  // for a rename, the target's
    bool failed = false;
  };
  std::vector<WRITE> writes;  // every write asked for, in order, the failed ones included

  // Fails the write with index `n` (0 is the first) with `error`.
  void fail_nth(size_t n, int error) {
    fail_index_ = n;
    error_ = error;
  }
  // Fails the next `count` writes of `kind` whose path contains `path_part` with `error`.
  void fail_matching(WRITE_KIND kind, const std::string& path_part, int error, int count = 1) {
    match_kind_ = kind;
    match_part_ = path_part;
    match_count_ = count;
    error_ = error;
  }

  int open_file(const std::string& path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) && fails(WRITE_KIND::CREATE, path)) {
      errno = error_;
      return -1;
    }
    return HOST_WRAPPER::open_file(path, flags, mode);
  }
  int write_file_data(const std::string& path, int fd, const void* data, std::size_t size,
                      off_t offset) override {
    if (!fails(WRITE_KIND::DATA, path)) {
      return HOST_WRAPPER::write_file_data(path, fd, data, size, offset);
    }
    if (size > 1) HOST_WRAPPER::write_file_data(path, fd, data, size / 2, offset);
    return error_;
  }
  int rename_file(const std::string& from, const std::string& to) override {
    if (fails(WRITE_KIND::RENAME, to)) return error_;
    return HOST_WRAPPER::rename_file(from, to);
  }
  int make_directory(const std::string& path) override {
    if (fails(WRITE_KIND::DIRECTORY, path)) {
      errno = error_;
      return ERR_MKDIR;
    }
    return HOST_WRAPPER::make_directory(path);
  }
  int copy_file(const std::string& from, const std::string& to) override {
    if (fails(WRITE_KIND::COPY, to)) {
      errno = error_;
      return ERR_FWRITE;
    }
    return HOST_WRAPPER::copy_file(from, to);
  }

 private:
  // Records the write; true when it is the one to fail.
  bool fails(WRITE_KIND kind, const std::string& path) {
    bool fail = writes.size() == fail_index_;
    if (!fail && match_count_ > 0 && kind == match_kind_ &&
        path.find(match_part_) != std::string::npos) {
      --match_count_;
      fail = true;
    }
    writes.push_back({kind, path, fail});
    return fail;
  }

  size_t fail_index_ = static_cast<size_t>(-1);
  WRITE_KIND match_kind_ = WRITE_KIND::DATA;
  std::string match_part_;
  int match_count_ = 0;
  int error_ = 0;
};

#endif  // TESTS_DRAVIK_FAULT_HOST_H_
