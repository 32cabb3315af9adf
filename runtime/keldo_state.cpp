// The runtime's state record and the public variables of keldo_api.h, with the small pieces
// every runtime file uses: the worker's lock, the checkpoint interval, the log-line prefix.

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>

#include "runtime/keldo_api.h"
#include "runtime/keldo_internal.h"
#include "support/util.h"

// The status and the runtime's counters are read in the SIGALRM handler: lock-free only.
static_assert(std::atomic<double>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

KELDO_STATUS keldo_status;
APP_CLIENT_SHM* app_client_shm = nullptr;
std::atomic<int> app_min_checkpoint_period{0};
std::atomic<bool> keldo_disable_timer_thread{false};
char web_graphics_url[256];
char remote_desktop_addr[256];
std::atomic<bool> send_web_graphics_url{false};
std::atomic<bool> send_remote_desktop_addr{false};
std::mutex mutex;

namespace {
const char kApiVersion[] = "API_VERSION_7.5.0";
}  // namespace
const char* api_version = kApiVersion;

namespace keldo_rt {

RUNTIME_STATE state;

int checkpoint_interval() {
  // The init data's number is the client's: NaN counts as no period (so the default applies),
  // a period beyond int's range (1e10, inf) is clamped to the largest one.
  int period = clamp_to_int(state.aid.checkpoint_period, INT_MIN, INT_MAX, 0);
  int min = app_min_checkpoint_period.load(std::memory_order_relaxed);
  int n = min > period ? min : period;
  return n ? n : DEFAULT_CHECKPOINT_PERIOD;
}

void publish_init_data() {
  state.aid_client_pid.store(state.aid.client_pid, std::memory_order_relaxed);
  state.aid_fraction_done_start.store(state.aid.fraction_done_start, std::memory_order_relaxed);
  state.aid_fraction_done_end.store(state.aid.fraction_done_end, std::memory_order_relaxed);
}

}  // namespace keldo_rt

KELDO_STATUS& KELDO_STATUS::operator=(const KELDO_STATUS& o) {
  constexpr auto r = std::memory_order_relaxed;
  heartbeat_lost.store(o.heartbeat_lost.load(r), r);
  suspended.store(o.suspended.load(r), r);
  quit_requested.store(o.quit_requested.load(r), r);
  reread_app_info.store(o.reread_app_info.load(r), r);
  abort_requested.store(o.abort_requested.load(r), r);
  wss.store(o.wss.load(r), r);
  max_wss.store(o.max_wss.load(r), r);
  suspend_network.store(o.suspend_network.load(r), r);
  return *this;
}

const char* keldo_msg_prefix(char* buf, int len) {
  if (len <= 0) return buf;
  time_t x = time(nullptr);
  if (x == static_cast<time_t>(-1)) {
    snprintf(buf, len, "%s", "time() failed");
    return buf;
  }
  struct tm tm;
  if (!localtime_r(&x, &tm)) {
    snprintf(buf, len, "%s", "localtime() failed");
    return buf;
  }
  char tbuf[256];
  if (!strftime(tbuf, sizeof(tbuf), "%H:%M:%S", &tm)) {
    snprintf(buf, len, "%s", "strftime() failed");
    return buf;
  }
  if (snprintf(buf, len, "%s (%d):", tbuf, static_cast<int>(getpid())) < 0) {
    snprintf(buf, len, "%s", "sprintf() failed");
  }
  return buf;
}
