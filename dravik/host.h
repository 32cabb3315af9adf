// HOST: what the VM controller and the wrapper's phases ask of the operating system while the
// task runs: the clock and sleeping, the VM process (whether it lives, its CPU time, its
// priority, its wait status, killing it), free ports for forwarding rules, and the files (the
// checkpoint file, the copies of VirtualBox's logs, the guest's files in "shared", the
// markers). One interface, one real implementation (`real_host()`, over the runtime and
// POSIX); a test hands a fake one to `VBOX_VM::host`, so bring-up and the monitoring loop run
// in process on a clock that only moves when they sleep.
//
// Every file dravik itself creates, opens for writing, writes, renames or copies, every
// directory it makes and every existence check goes through here, so a test can fail any one
// of them. Not here: reading the job file and the type checks of the job's own inputs (its
// media and copy_to_shared files), the removal of a failed write's leftovers, the floppy
// channel's stream (opened on the image just written through here), the runtime's own files
// (the finish file and markers it writes for the client, the trickles, the init data: the
// client's side), and spawning the management tool, which is the runner seam
// ("dravik/vm/vbox_runner.h").
//
// HOST_WRAPPER forwards every call to another HOST: a test host derives from it and overrides
// only what it changes (LevelDB's EnvWrapper).
//
// Paths are relative to the working directory, which is the slot directory.
//
// Thread-safety: main thread only.

#ifndef DRAVIK_HOST_H_
#define DRAVIK_HOST_H_

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/bounded_log.h"

// Result of reading a guest-written file.
enum class GUEST_FILE_READ {
  OK,           // a regular file, read (at most the bound)
  MISSING,      // nothing there, or it could not be opened
  LINK,         // a symbolic link (never followed)
  NOT_REGULAR,  // a directory, FIFO, socket or device
  TOO_LARGE,    // a regular file larger than the bound
};

class HOST {
 public:
  virtual ~HOST() = default;

  // ---- Clock.
  // Wall-clock seconds since the epoch: what is reported and compared with file times.
  virtual double now() = 0;
  // Seconds on a clock the wall clock being set does not move: for deadlines.
  virtual double monotonic() = 0;
  // Sleeps `seconds`; the runtime's timer ticks go on meanwhile.
  virtual void sleep(double seconds) = 0;
  // Sleeps up to `seconds`; true as soon as the client's requests change (quit, abort, a lost
  // client, the suspension starting or ending), or `also(arg)` is true (asked once a tick when
  // given), false after the full sleep.
  virtual bool sleep_until_request(double seconds, bool (*also)(void*) = nullptr,
                                   void* arg = nullptr) = 0;

  // ---- The VM process (`pid` > 0).
  virtual bool process_exists(int pid) = 0;
  // User plus system CPU time of `pid` and its descendants, seconds; 0 when unknown.
  virtual double process_tree_cpu_time(int pid) = 0;
  // Sets the nice value of `pid`; failures are ignored.
  virtual void set_process_priority(int pid, int nice) = 0;
  // Kills `pid`. 0, or an error code.
  virtual int kill_process(int pid) = 0;
  // True when `pid` is stopped by a signal (SIGSTOP, SIGTSTP, a tracer): it runs no more
  // until it is continued.
  virtual bool process_stopped(int pid) = 0;
  // The wait status of `pid` when it is an ended child of this process, reaped without
  // blocking; 0 otherwise (still running, not our child, or `pid` <= 0).
  virtual int process_wait_status(int pid) = 0;
  // A descriptor that becomes readable once `pid` has ended (a pidfd), or -1 when the system
  // gives none: then `process_exists` is what tells. The caller owns it.
  virtual int open_process_watch(int pid) = 0;
  // True when the process that `fd` (from `open_process_watch`) watches has ended, also while
  // it waits to be reaped. Does not block.
  virtual bool process_watch_ended(int fd) = 0;

  // ---- Network.
  // A port that is free now on the loopback address (on every address with `any_address`),
  // into `port`. 0, or an error code (the probe socket could not be made or bound).
  virtual int free_port(bool any_address, int& port) = 0;

  // ---- Slot files.
  // True when `path` names anything, a dangling link included.
  virtual bool file_exists(const std::string& path) = 0;
  // The modification time of `path` (following links); false when it cannot be read.
  virtual bool file_mtime(const std::string& path, time_t& mtime) = 0;
  // The whole content of `path` into `text`; false (and `text` empty) when it cannot be read.
  virtual bool read_file(const std::string& path, std::string& text) = 0;
  // Opens `path` with open(2)'s `flags` (O_CLOEXEC is added) and `mode`: the one way dravik
  // opens a file of the slot for writing. The descriptor, or -1 with errno set.
  virtual int open_file(const std::string& path, int flags, mode_t mode) = 0;
  // Renames `from` to `to` (replacing it). 0, or the errno of the failure.
  virtual int rename_file(const std::string& from, const std::string& to) = 0;
  // Makes the directory `path` (mode 0771, whatever the creation mask); 0 when it is one
  // already. 0, or an error code (errno set).
  virtual int make_directory(const std::string& path) = 0;
  // Copies the file `from` to `to` with the owner and permission bits of `from`; a copy that
  // fails leaves nothing under `to`. 0, or an error code (errno set to the failure's).
  virtual int copy_file(const std::string& from, const std::string& to) = 0;
  // Writes all `size` bytes of `data` to `fd`, a descriptor opened for writing on `path` (the
  // name only tells a test which file it is): at `offset`, or at the descriptor's position
  // when `offset` is negative. 0, or the errno of the write that failed (ENOSPC on a full
  // disk); bytes written before the failure stay, so a caller that must leave nothing
  // half-written cuts them off. Every write of data dravik makes in the slot but a copy's comes
  // here, directly or through `replace_file`, `append_file` and `append_bounded` (which open and
  // rename through `open_file` and `rename_file`), so a test can fail any one of them.
  virtual int write_file_data(const std::string& path, int fd, const void* data, std::size_t size,
                              off_t offset) = 0;
  // Replaces `path` by `text` durably: a temporary file beside it (mode `mode`), flushed to
  // disk and renamed over it, so the file holds the old or the new text, never a torn one.
  // 0, or the errno of the step that failed (the old file stays, the temporary one is gone).
  int replace_file(const std::string& path, const std::string& text, mode_t mode = 0644);
  // `replace_file` with the text given as the pieces that follow each other in it.
  int replace_file_with(const std::string& path, std::initializer_list<std::string_view> pieces,
                        mode_t mode);
  // Appends `text` to `path` (created with mode 0644 when missing): all of it or, when a write
  // fails, nothing (the file is cut back to its old length). 0, or the errno of the failure.
  int append_file(const std::string& path, const std::string& text);
  // Appends `text` to `path` as `append_file` does, then keeps the file within `bound`: once it
  // has grown past `log_bound_limit(bound)` it is replaced (as by `replace_file`) by the cut
  // `plan_log_cut` plans ("support/bounded_log.h"). 0, or the errno of the failure: of the
  // append (the file holds its old content), or of the cut (the file holds its old content and
  // `text`, over its bound until a later append cuts it).
  int append_bounded(const std::string& path, const std::string& text, const LOG_BOUND& bound);
  // Removes `path` itself (a link, never its target), retrying a while when it resists. 0, or
  // an error code.
  virtual int delete_file(const std::string& path) = 0;
  // Reads the guest file `path` into `text` without following a final symbolic link and
  // without blocking: at most `max_len` bytes from `offset` (a negative offset counts from the
  // end; a file shorter than that is read from its start). `text` is empty unless the result
  // is OK. With `refuse_larger`, a file longer than `max_len` gives TOO_LARGE instead of a cut
  // text.
  virtual GUEST_FILE_READ read_guest_file(const std::string& path, std::string& text,
                                          std::size_t max_len, long offset, bool refuse_larger) = 0;
};

// A HOST that forwards every call to `target` (not owned, outlives the wrapper). Derive from it
// to change a few calls of another host, a fault or a record, and leave the rest as they are.
class HOST_WRAPPER : public HOST {
 public:
  explicit HOST_WRAPPER(HOST& target) : target_(&target) {}
  HOST& target() const { return *target_; }

  double now() override { return target_->now(); }
  double monotonic() override { return target_->monotonic(); }
  void sleep(double seconds) override { target_->sleep(seconds); }
  bool sleep_until_request(double seconds, bool (*also)(void*) = nullptr,
                           void* arg = nullptr) override {
    return target_->sleep_until_request(seconds, also, arg);
  }
  bool process_exists(int pid) override { return target_->process_exists(pid); }
  double process_tree_cpu_time(int pid) override { return target_->process_tree_cpu_time(pid); }
  void set_process_priority(int pid, int nice) override {
    target_->set_process_priority(pid, nice);
  }
  int kill_process(int pid) override { return target_->kill_process(pid); }
  bool process_stopped(int pid) override { return target_->process_stopped(pid); }
  int process_wait_status(int pid) override { return target_->process_wait_status(pid); }
  int open_process_watch(int pid) override { return target_->open_process_watch(pid); }
  bool process_watch_ended(int fd) override { return target_->process_watch_ended(fd); }
  int free_port(bool any_address, int& port) override {
    return target_->free_port(any_address, port);
  }
  bool file_exists(const std::string& path) override { return target_->file_exists(path); }
  bool file_mtime(const std::string& path, time_t& mtime) override {
    return target_->file_mtime(path, mtime);
  }
  bool read_file(const std::string& path, std::string& text) override {
    return target_->read_file(path, text);
  }
  int open_file(const std::string& path, int flags, mode_t mode) override {
    return target_->open_file(path, flags, mode);
  }
  int rename_file(const std::string& from, const std::string& to) override {
    return target_->rename_file(from, to);
  }
  int make_directory(const std::string& path) override { return target_->make_directory(path); }
  int copy_file(const std::string& from, const std::string& to) override {
    return target_->copy_file(from, to);
  }
  int write_file_data(const std::string& path, int fd, const void* data, std::size_t size,
                      off_t offset) override {
    return target_->write_file_data(path, fd, data, size, offset);
  }
  int delete_file(const std::string& path) override { return target_->delete_file(path); }
  GUEST_FILE_READ read_guest_file(const std::string& path, std::string& text, std::size_t max_len,
                                  long offset, bool refuse_larger) override {
    return target_->read_guest_file(path, text, max_len, offset, refuse_larger);
  }

 private:
  HOST* target_;
};

// The real host: the runtime's clock and sleeps, the process table, POSIX files. One per
// process; never destroyed.
HOST& real_host();

// `real_host().read_guest_file(...)`.
GUEST_FILE_READ read_guest_file(const std::string& path, std::string& text, std::size_t max_len,
                                long offset, bool refuse_larger);

#endif  // DRAVIK_HOST_H_
