// Single-loop mode: the timer's ticks run on the application's own thread, inside its sleeps,
// on one fixed 0.1 s schedule. The process then wakes once per tick and never by a signal.

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "runtime/keldo_api.h"
#include "runtime/keldo_internal.h"
#include "support/util.h"

namespace keldo_rt {

namespace {

double mono() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double tick_time(int64_t n) { return state.loop.base + static_cast<double>(n) * TICK_SECONDS; }

void sleep_until(double t) {
  timespec ts;
  double whole = std::floor(t);
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = static_cast<long>((t - whole) * 1e9);
  if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The due tick's pass, after counting the ones missed before it. When the missed ticks hold a
// tick of the once-a-second work (or of the client's probe, every ten seconds), the pass takes
// the place of the latest such tick and the rest are counted after it: a thread that looks in
// between ticks (a caller waiting on a tool, every quarter second) must not skip the client
// check for ever.
void run_one_due() {
  double now = mono();
  if (now < tick_time(state.loop.next)) return;
  int64_t due = static_cast<int64_t>(std::floor((now - state.loop.base) / TICK_SECONDS));
  if (due < state.loop.next) due = state.loop.next;
  long ticks = static_cast<long>(due - state.loop.next) + 1;  // the missed ones and this one
  state.loop.next = due + 1;
  long first = state.interrupt_count.load(std::memory_order_relaxed) + 1;
  long last = first + ticks - 1;
  long pass = last;
  for (long every :
       {static_cast<long>(TICKS_PER_SECOND) * 10, static_cast<long>(TICKS_PER_SECOND)}) {
    long boundary = last / every * every;
    if (boundary >= first) {
      pass = boundary;
      break;
    }
  }
  if (pass > first) skip_ticks(pass - first);
  timer_pass();
  if (last > pass) skip_ticks(last - pass);
}

// Ends on the tick nearest the requested end, so a sleep never adds a wake-up of its own;
// wake, when given, is asked after every tick and ends the sleep early.
int loop_sleep(double seconds, bool (*wake)(int), int arg) {
  run_due_ticks();
  if (!(seconds > 0)) return 0;
  double end = mono() + seconds;
  if (seconds < TICK_SECONDS) {
    keldo_sleep_plain(seconds);
    run_due_ticks();
    return 0;
  }
  const int64_t last = std::llround((end - state.loop.base) / TICK_SECONDS);
  while (state.loop.next <= last) {
    sleep_until(tick_time(state.loop.next));
    run_due_ticks();
    if (wake && wake(arg)) return 1;
  }
  return 0;
}

void sleep_hook(double seconds) {
  if (!pthread_equal(pthread_self(), state.loop.thread)) {
    keldo_sleep_plain(seconds);
    return;
  }
  loop_sleep(seconds, nullptr, 0);
}

bool on_loop_thread() {
  return single_loop_active() && pthread_equal(pthread_self(), state.loop.thread);
}

bool request_changed(int suspended_before) {
  return keldo_status.quit_requested || keldo_status.abort_requested ||
         keldo_status.heartbeat_lost || keldo_status.suspended != suspended_before;
}

}  // namespace

void start_single_loop() {
  state.loop.thread = pthread_self();
  state.loop.base = mono();
  state.loop.next = 1;
  state.loop.active = true;
  keldo_set_sleep_hook(sleep_hook);
}

void run_due_ticks() {
  run_one_due();
  // With act_on_control the thread is held here while suspended, as the SIGALRM handler
  // holds the worker in the timer-thread mode.
  while (state.options.act_on_control && keldo_status.suspended == 1 &&
         state.in_critical_section == 0) {
    sleep_until(tick_time(state.loop.next));
    run_one_due();
  }
}

void skip_ticks(long n) {
  if (keldo_disable_timer_thread || state.finishing) return;
  for (long i = 0; i < n; i++) {
    if (count_tick() % TICKS_PER_SECOND == 0) count_checkpoint_second();
  }
}

}  // namespace keldo_rt

using namespace keldo_rt;

void keldo_run_due_ticks() {
  if (on_loop_thread()) run_due_ticks();
}

namespace {

// What ends a request-aware sleep early: a change of the client's requests, or the caller's own
// condition.
struct SLEEP_WAKE {
  int suspended_before;
  bool (*also)(void*);
  void* arg;
};
SLEEP_WAKE sleep_wake;

bool request_or_condition(int) {
  return request_changed(sleep_wake.suspended_before) ||
         (sleep_wake.also && sleep_wake.also(sleep_wake.arg));
}

}  // namespace

int keldo_sleep_until_request(double seconds) {
  return keldo_sleep_until_request_or(seconds, nullptr, nullptr);
}

int keldo_sleep_until_request_or(double seconds, bool (*also)(void*), void* arg) {
  sleep_wake = {keldo_status.suspended, also, arg};
  if (on_loop_thread()) {
    return loop_sleep(seconds, request_or_condition, 0);
  }
  // Timer-thread mode: look at the published requests once a tick.
  double end = dtime() + seconds;
  for (;;) {
    if (request_or_condition(0)) return 1;
    double left = end - dtime();
    if (left <= 0) return 0;
    keldo_sleep_plain(left < TICK_SECONDS ? left : TICK_SECONDS);
  }
}
