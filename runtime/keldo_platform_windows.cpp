// The runtime's Windows part.
//
// Windows has no signals that reach one chosen thread, so the timer thread never interrupts
// the worker: it decides an exit (quit, abort, a dead client) and carries it out itself,
// ending the process. Not on Windows yet: act_on_control's holding of the worker thread while
// the task is suspended (the POSIX SIGALRM handler's parking; here the worker goes on running
// and the suspension is only published in keldo_status, as without act_on_control) and fork
// mode (fork has no Windows form: keldo_init_options fails with -147, ERR_FORK).

#include <pthread.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "runtime/keldo_api.h"
#include "runtime/keldo_internal.h"
#include "runtime/keldo_platform.h"
#include "support/error_numbers.h"
#include "support/util.h"

namespace keldo_rt {

namespace {

// The crash report's stack walk (dbghelp) on the timer thread needs more than POSIX's 32 KB.
constexpr size_t kWindowsTimerStack = 256 * 1024;

double seconds_of(const FILETIME& t) {
  ULARGE_INTEGER u;
  u.LowPart = t.dwLowDateTime;
  u.HighPart = t.dwHighDateTime;
  return static_cast<double>(u.QuadPart) / 1e7;  // 100 ns units
}

}  // namespace

int init_fork_mode(const KELDO_OPTIONS&) {
  char buf[256];
  fprintf(stderr, "%s fork mode is not available on Windows\n", keldo_msg_prefix(buf, sizeof(buf)));
  return ERR_FORK;
}

int start_timer_thread() {
  char buf[256];
  state.worker_thread_handle = pthread_self();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max(TIMER_STACK_SIZE, kWindowsTimerStack));
  int retval = pthread_create(&state.timer_thread_handle, &attr, timer_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (retval) {
    fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
            keldo_msg_prefix(buf, sizeof(buf)), retval);
    return retval;
  }
  return 0;
}

int start_worker_signals() { return 0; }

void exit_from_timer_thread(int status) {
  // Nothing would carry the exit to the worker: the process ends from here.
  state.worker_thread_exit_status = status;
  state.worker_thread_exit_flag = true;
  keldo_exit(status);
}

void* timer_thread(void*) {
  for (;;) {
    keldo_sleep(TICK_SECONDS);
    timer_pass();
  }
  return nullptr;
}

WorkerLock::WorkerLock() { mutex.lock(); }

WorkerLock::~WorkerLock() { mutex.unlock(); }

double process_cpu_time() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return seconds_of(user) + seconds_of(kernel);
}

}  // namespace keldo_rt
