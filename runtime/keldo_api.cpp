// Start-up, the owner of the runtime's state: options, slot lock, init data, shared memory,
// the timer thread and the interval timer; the init-data accessors. What differs by platform
// (the timer thread's start, the worker's signals, fork mode) is in keldo_platform_posix.cpp
// and keldo_platform_windows.cpp.

#include "runtime/keldo_api.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/app_ipc.h"
#include "runtime/keldo_internal.h"
#include "runtime/keldo_platform.h"
#include "support/diagnostics.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/util.h"

using namespace keldo_rt;

namespace {

constexpr int kLockRetryDelay = 35;

// A slot lock that another live process holds: another instance of this task is running in
// the slot (a second client, or a wrapper left over from a client that was restarted). Leaves
// at once, before anything of the task is read or written: no marker file, no finish file, no
// status message, no trickle taken; the lock file stays the holder's. The exit is 0 without a
// marker, which the client that started this instance takes as "start it again later", as
// after any ending without a finish file: such a restart is refused the same way while the
// holder lives and runs normally once it has gone. A temporary-exit marker would be a file
// in the slot that the holder's client reads, and a finish or abort status would end a task
// that the holder is still working on.
void leave_if_slot_taken(int lock_result) {
  if (lock_result != ERR_FCNTL) return;
  int holder = state.file_lock.holder();
  if (holder <= 0) return;
  char buf[256];
  fprintf(stderr,
          "%s Can't acquire lockfile (%d: %s): process %d holds it, so another instance of this "
          "task runs in this slot - exiting at once without touching the task's files\n",
          keldo_msg_prefix(buf, sizeof(buf)), lock_result, keldoerror(lock_result), holder);
  keldo_exit(0);
}

// Reads "init_data.xml" into aid, without a message: 0, -108 when the file is missing or
// cannot be opened (opened false), or the parse's error.
int read_init_data_file(bool& opened) {
  // A re-read that fails (the client rewriting the file, a short read) keeps the last good
  // data: clearing it would publish client pid 0 and a live client would be taken for dead.
  APP_INIT_DATA fresh;
  fresh.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;

  // A file that vanishes or cannot be opened after the existence test is reported like a
  // missing one: there is nothing to parse.
  FILE* f = keldo_file_exists(INIT_DATA_FILE) ? keldo_fopen(INIT_DATA_FILE, "r") : nullptr;
  opened = f != nullptr;
  int retval = ERR_FOPEN;
  if (f) {
    retval = parse_init_data_file(f, fresh);
    fclose(f);
  }
  if (retval == 0 || !state.have_good_init_data) {
    state.aid.copy(fresh);
    state.have_good_init_data = retval == 0;
    publish_init_data();
  }
  return retval;
}

// Start-up's reading of the init data. Without it the process runs standalone, unless the
// client's shared-memory file is in the slot: then the client is there and its set-up is
// incomplete, and running standalone would do the task under the wrong names, unreported.
// 0 (have_data telling whether it was read), or -163 (ERR_FILE_MISSING) for an incomplete
// set-up.
int read_init_data_at_start(bool& have_data) {
  char buf[256];
  bool opened;
  have_data = read_init_data_file(opened) == 0;
  if (have_data) return 0;
  const char* what = opened ? "parse" : "open";
  if (keldo_file_exists(MMAPPED_FILE_NAME)) {
    fprintf(stderr,
            "%s Can't %s init data file, but the client's shared memory file %s is in the slot: "
            "the client's set-up is incomplete - not running in standalone mode\n",
            keldo_msg_prefix(buf, sizeof(buf)), what, MMAPPED_FILE_NAME);
    return ERR_FILE_MISSING;
  }
  fprintf(stderr, "%s Can't %s init data file - running in standalone mode\n",
          keldo_msg_prefix(buf, sizeof(buf)), what);
  return 0;
}

}  // namespace

int keldo_parse_init_data_file() {
  char buf[256];
  bool opened;
  int retval = read_init_data_file(opened);
  if (retval) {
    fprintf(stderr, "%s Can't %s init data file - running in standalone mode\n",
            keldo_msg_prefix(buf, sizeof(buf)), opened ? "parse" : "open");
  }
  return retval;
}

int keldo_init_options_general(KELDO_OPTIONS& opt) {
  char buf[256];
  state.options = opt;

  if (!diagnostics_is_initialized()) {
    int retval = keldo_init_diagnostics(KELDO_DIAG_DEFAULTS);
    if (retval) return retval;
  }

  keldo_status.heartbeat_lost = 0;
  keldo_status.suspended = 0;
  keldo_status.quit_requested = 0;
  keldo_status.abort_requested = 0;

  if (state.options.slot_owner) {
    int retval = state.file_lock.lock(LOCKFILE);
    if (retval) leave_if_slot_taken(retval);
    if (retval) {
      int saved_errno = errno;
      fprintf(stderr, "%s Can't acquire lockfile (%d: %s%s%s) - waiting %ds\n",
              keldo_msg_prefix(buf, sizeof(buf)), retval, keldoerror(retval),
              retval == ERR_OPEN ? ": " : "", retval == ERR_OPEN ? strerror(saved_errno) : "",
              kLockRetryDelay);
      keldo_sleep(kLockRetryDelay);
      retval = state.file_lock.lock(LOCKFILE);
      if (retval) leave_if_slot_taken(retval);
    }
    if (retval) {
      fprintf(stderr, "%s Can't acquire lockfile (%d: %s) - exiting\n",
              keldo_msg_prefix(buf, sizeof(buf)), retval, keldoerror(retval));
      keldo_temporary_exit(600, "Waiting to acquire lock", false);
      // Without the marker file the client still restarts a task that ended with 0; going
      // on without the lock would run two instances in one slot.
      keldo_exit(0);
    }
  }

  bool have_init_data = false;
  int retval = read_init_data_at_start(have_init_data);
  if (retval) return retval;
  if (!have_init_data) {
    state.standalone = true;
  } else if (state.standalone) {
    fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
            keldo_msg_prefix(buf, sizeof(buf)));
  } else {
    void* p = nullptr;
    retval = state.aid.shm_key == -1 ? attach_shmem_mmap(MMAPPED_FILE_NAME, &p)
                                     : attach_shmem(state.aid.shm_key, &p);
    if (retval || !p) {
      app_client_shm = nullptr;
      fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
              keldo_msg_prefix(buf, sizeof(buf)), -1);
      state.standalone = true;
    } else {
      state.shm.shm = static_cast<SHARED_MEM*>(p);
      app_client_shm = &state.shm;
    }
  }

  state.initial_wu_cpu_time = state.aid.wu_cpu_time;
  state.last_wu_cpu_time = state.aid.wu_cpu_time;
  state.last_checkpoint_cpu_time = state.aid.wu_cpu_time;
  state.fraction_done = -1;
  state.time_until_checkpoint = checkpoint_interval();
  if (state.standalone) state.options.watch_client = 0;
  state.heartbeat_giveup_count = state.interrupt_count + HEARTBEAT_GIVEUP_TICKS;
  return 0;
}

int keldo_init_options(KELDO_OPTIONS* opt) {
  if (opt->fork_worker) return init_fork_mode(*opt);
  int retval = keldo_init_options_general(*opt);
  if (retval) return retval;
  if (opt->single_loop) {
    start_single_loop();
    return 0;
  }
  retval = start_timer_thread();
  if (retval) return retval;
  return start_worker_signals();
}

namespace {

// The options of keldo_init: a slot owner that the client fully controls.
KELDO_OPTIONS full_control_options() {
  KELDO_OPTIONS opt;
  opt.slot_owner = 1;
  opt.watch_client = 1;
  opt.handle_control_msgs = 1;
  opt.auto_status_reports = 1;
  opt.act_on_control = 1;
  return opt;
}

}  // namespace

int keldo_init() {
  int retval = keldo_init_diagnostics(KELDO_DIAG_DEFAULTS);
  if (retval) return retval;
  KELDO_OPTIONS opt = full_control_options();
  return keldo_init_options(&opt);
}

int keldo_init_parallel() {
  KELDO_OPTIONS opt = full_control_options();
  opt.fork_worker = 1;
  return keldo_init_options(&opt);
}

int keldo_get_init_data_p(APP_INIT_DATA* dst) {
  *dst = state.aid;
  return 0;
}

int keldo_get_init_data(APP_INIT_DATA& dst) {
  dst = state.aid;
  return 0;
}

int keldo_is_standalone() { return state.standalone ? 1 : 0; }

void keldo_register_timer_callback(void (*callback)()) { state.timer_callback = callback; }
