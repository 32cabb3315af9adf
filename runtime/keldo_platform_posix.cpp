// The runtime's POSIX part: the timer thread with SIGALRM blocked, the worker thread's
// interval timer and SIGALRM handler (which parks the worker while the task is suspended),
// the worker's lock that blocks SIGALRM, the process's CPU time and fork mode.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/keldo_api.h"
#include "runtime/keldo_internal.h"
#include "runtime/keldo_platform.h"
#include "support/diagnostics.h"
#include "support/error_numbers.h"
#include "support/util.h"

namespace keldo_rt {

namespace {

constexpr int kTimerPeriodUsec = 100000;

// A dead child's end as an exit status: its exit code, or the fatal-signal code.
int child_exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return KELDO_SIGNAL_EXIT_CODE;
}

// The parent of fork mode: relays the client's requests to the working child by signals
// and finishes with the child's status.
[[noreturn]] void run_relay(pid_t child) {
  char buf[MSG_CHANNEL_SIZE];
  for (;;) {
    keldo_sleep(0.1);
    int ticks = state.interrupt_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (app_client_shm) {
      handle_heartbeat_msg();
      if (app_client_shm->shm->process_control.get_msg(buf)) {
        if (strstr(buf, "<suspend/>")) {
          kill(child, SIGSTOP);
        } else if (strstr(buf, "<resume/>")) {
          kill(child, SIGCONT);
        } else if (strstr(buf, "<quit/>")) {
          kill(child, SIGKILL);
          keldo_exit(0);
        } else if (strstr(buf, "<abort/>")) {
          kill(child, SIGKILL);
          keldo_exit(194);
        }
      }
      if (client_dead()) {
        kill(child, SIGKILL);
        keldo_exit(0);
      }
    }
    if (ticks % 10 == 0) {
      int status;
      if (waitpid(child, &status, WNOHANG) == child) keldo_finish(child_exit_status(status));
    }
  }
}

}  // namespace

int init_fork_mode(const KELDO_OPTIONS& opt) {
  pid_t child = fork();
  if (child < 0) return ERR_FORK;
  if (child == 0) {
    KELDO_OPTIONS o = opt;
    o.slot_owner = 0;
    o.watch_client = 0;
    o.handle_control_msgs = 0;
    o.fork_worker = 0;
    o.manage_descendants = 0;
    return keldo_init_options(&o);
  }
  KELDO_OPTIONS o = opt;
  o.auto_status_reports = 0;
  int retval = keldo_init_options_general(o);
  if (retval) {
    kill(child, SIGKILL);
    return retval;
  }
  run_relay(child);
}

int start_timer_thread() {
  char buf[256];
  state.worker_thread_handle = pthread_self();

  // The new thread starts with SIGALRM blocked, so the signal only ever reaches the worker.
  sigset_t alrm, old;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alrm, &old);
  // Nobody joins the timer thread: it lives as long as the process, or ends itself.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, TIMER_STACK_SIZE);
  int retval = pthread_create(&state.timer_thread_handle, &attr, timer_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (retval == EINVAL) {
    // A thread's static TLS is carved from its stack; when the program's thread-local data
    // leaves no room in the small stack, the system's default size is used instead.
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    retval = pthread_create(&state.timer_thread_handle, &attr, timer_thread, nullptr);
    pthread_attr_destroy(&attr);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (retval) {
    fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
            keldo_msg_prefix(buf, sizeof(buf)), retval);
    return retval;
  }
  return 0;
}

int start_worker_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = worker_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGALRM, &sa, nullptr)) {
    perror("keldo start_timer_thread() sigaction");
    return -1;
  }
  struct itimerval value;
  value.it_value.tv_sec = 0;
  value.it_value.tv_usec = kTimerPeriodUsec;
  value.it_interval = value.it_value;
  if (setitimer(ITIMER_REAL, &value, nullptr)) {
    perror("keldo start_timer_thread() setitimer");
    return -1;
  }
  return 0;
}

void exit_from_timer_thread(int status) {
  // In single-loop mode the pass runs on the worker itself, which can leave at once.
  if (single_loop_active()) keldo_exit(status);
  state.worker_thread_exit_status = status;
  state.worker_thread_exit_flag = true;
  pthread_exit(nullptr);
}

void* timer_thread(void*) {
  sigset_t alrm;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alrm, nullptr);
  for (;;) {
    keldo_sleep(TICK_SECONDS);
    timer_pass();
  }
  return nullptr;
}

WorkerLock::WorkerLock() {
  sigset_t alrm;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alrm, &old_mask_);
  mutex.lock();
}

WorkerLock::~WorkerLock() {
  mutex.unlock();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

double process_cpu_time() {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru)) return 0;
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

}  // namespace keldo_rt
