// HOST: what the VM controller and the wrapper's phases ask of the operating system while the
// task runs: the clock and sleeping, the VM process (whether it lives, its CPU time, its
// priority, killing it), and the slot's files (the checkpoint file, the guest's files in
// "shared"). One interface, one real implementation (`real_host()`, over the runtime and
// POSIX); a test hands a fake one to `VBOX_VM::host`, so bring-up and the monitoring loop run
// in process on a clock that only moves when they sleep.
//
// Paths are relative to the working directory, which is the slot directory. Spawning the
// management tool is not here: that is the runner seam ("dravik/vm/vbox_runner.h").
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

  // ---- Slot files.
  // True when `path` names anything, a dangling link included.
  virtual bool file_exists(const std::string& path) = 0;
  // The modification time of `path` (following links); false when it cannot be read.
  virtual bool file_mtime(const std::string& path, time_t& mtime) = 0;
  // The whole content of `path` into `text`; false (and `text` empty) when it cannot be read.
  virtual bool read_file(const std::string& path, std::string& text) = 0;
  // Writes all `size` bytes of `data` to `fd`, a descriptor opened for writing on `path` (the
  // name only tells a test which file it is): at `offset`, or at the descriptor's position
  // when `offset` is negative. 0, or the errno of the write that failed (ENOSPC on a full
  // disk); bytes written before the failure stay, so a caller that must leave nothing
  // half-written cuts them off. Every write dravik makes in the slot comes here, directly or
  // through `replace_file`, `append_file` and `append_bounded`, so a test can fail any one of them.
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

// The real host: the runtime's clock and sleeps, the process table, POSIX files. One per
// process; never destroyed.
HOST& real_host();

// `real_host().read_guest_file(...)`.
GUEST_FILE_READ read_guest_file(const std::string& path, std::string& text, std::size_t max_len,
                                long offset, bool refuse_larger);

#endif  // DRAVIK_HOST_H_
