// What the runtime's files leave to the platform (keldo_platform_posix.cpp,
// keldo_platform_windows.cpp). Private to the runtime.

#ifndef RUNTIME_KELDO_PLATFORM_H_
#define RUNTIME_KELDO_PLATFORM_H_

#ifdef _WIN32
// Windows has no signals to mask: the worker thread is never interrupted by the timer.
struct WORKER_SIGNAL_MASK {};
#else
#include <signal.h>
using WORKER_SIGNAL_MASK = sigset_t;
#endif

struct KELDO_OPTIONS;

namespace keldo_rt {

// Starts the timer thread (detached, with SIGALRM blocked on POSIX). 0, or the error of the
// thread's creation.
int start_timer_thread();
// Starts what lets the timer reach the worker thread: on POSIX SIGALRM every 0.1 s with its
// handler. 0 or -1.
int start_worker_signals();
// Fork mode: the worker runs in a child and this process relays the client's requests to it.
// Returns in the child only (its start-up's result).
int init_fork_mode(const KELDO_OPTIONS& opt);

}  // namespace keldo_rt

#endif  // RUNTIME_KELDO_PLATFORM_H_
