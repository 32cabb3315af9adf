// The timer thread: ten passes a second reading the client's messages into keldo_status,
// and once a second the checkpoint countdown, the client check, automatic reports and the
// notices to the client. Also the worker thread's SIGALRM handler. The thread itself and its
// way out are in keldo_platform_posix.cpp and keldo_platform_windows.cpp.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/keldo_api.h"
#include "runtime/keldo_internal.h"
#include "support/diagnostics.h"
#include "support/procinfo.h"
#include "support/util.h"
#include "support/xml.h"

namespace keldo_rt {

namespace {

// Ticks between two probes of the client's process.
constexpr int kClientProbeTicks = 100;

// Sends a pending address on the graphics channel once the client has emptied it. The text
// is taken under `mutex`, against a new call of the application changing it meanwhile.
void send_pending_address(std::atomic<bool>& pending, const char* text, const char* tag) {
  if (!pending.load(std::memory_order_relaxed)) return;
  MSG_CHANNEL& ch = app_client_shm->shm->graphics_info;
  if (ch.has_msg()) return;
  char msg[MSG_CHANNEL_SIZE];
  {
    std::lock_guard<std::mutex> lock(mutex);
    snprintf(msg, sizeof(msg), "<%s>%s</%s>", tag, text, tag);
    pending.store(false, std::memory_order_relaxed);
  }
  ch.send_msg(msg);
}

void send_trickle_notices() {
  bool trickle = state.have_new_trickle_up.load(std::memory_order_relaxed);
  bool upload = state.have_new_upload_file.load(std::memory_order_relaxed);
  if (!(trickle || upload) || state.standalone || !app_client_shm) return;
  char msg[MSG_CHANNEL_SIZE];
  snprintf(msg, sizeof(msg), "%s%s", trickle ? "<have_new_trickle_up/>\n" : "",
           upload ? "<have_new_upload_file/>\n" : "");
  if (app_client_shm->shm->trickle_up.send_msg(msg)) {
    state.have_new_trickle_up = false;
    state.have_new_upload_file = false;
  }
}

// CPU time of the task so far, stored as the last known one.
double update_wu_cpu_time() {
  double t = process_cpu_time() + state.initial_wu_cpu_time.load(std::memory_order_relaxed);
  state.last_wu_cpu_time = t;
  return t;
}

}  // namespace

int count_tick() {
  int ticks = state.interrupt_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (keldo_status.suspended == 0) {
    state.running_interrupt_count.fetch_add(1, std::memory_order_relaxed);
  }
  return ticks;
}

void count_checkpoint_second() {
  if (state.ready_to_checkpoint) return;
  if (state.time_until_checkpoint.fetch_sub(1, std::memory_order_relaxed) - 1 <= 0) {
    state.ready_to_checkpoint = true;
  }
}

void handle_heartbeat_msg() {
  char buf[MSG_CHANNEL_SIZE];
  if (!app_client_shm->shm->heartbeat.get_msg(buf)) return;
  if (strstr(buf, "<heartbeat/>")) {
    state.heartbeat_giveup_count = state.interrupt_count + HEARTBEAT_GIVEUP_TICKS;
  }
  double x;
  if (parse_double(buf, "<wss>", x) && keldo_is_finite(x)) keldo_status.wss = x;
  if (parse_double(buf, "<max_wss>", x) && keldo_is_finite(x)) keldo_status.max_wss = x;
  // Every heartbeat says whether the network is suspended; stored once, so that the
  // application's thread never sees it cleared for a moment while it stays suspended.
  bool b = false;
  keldo_status.suspend_network = parse_bool(buf, "suspend_network", b) && b ? 1 : 0;
}

void handle_process_control_msg(const char* msg) {
  std::unique_lock<std::mutex> lock(mutex);
  const bool act = state.options.act_on_control;
  if (strstr(msg, "<suspend/>")) {
    if (!act) {
      keldo_status.suspended = 1;
    } else if (state.in_critical_section) {
      state.suspend_request = true;
    } else {
      keldo_status.suspended = 1;
      state.suspend_request = false;
      if (state.options.manage_descendants) suspend_or_resume_descendants(false);
    }
  }
  if (strstr(msg, "<resume/>")) {
    if (act) {
      if (keldo_status.suspended == 1) {
        if (state.options.manage_descendants) suspend_or_resume_descendants(true);
      } else if (state.suspend_request) {
        state.suspend_request = false;
      }
    }
    keldo_status.suspended = 0;
  }
  if (strstr(msg, "<quit/>") || keldo_status.quit_requested == 1) {
    keldo_status.quit_requested = 1;
    if (!state.in_critical_section && act) {
      lock.unlock();
      exit_from_timer_thread(0);
    }
  }
  if (strstr(msg, "<abort/>") || keldo_status.abort_requested == 1) {
    keldo_status.abort_requested = 1;
    if (!state.in_critical_section && act) {
      diagnostics_set_aborted_via_gui();
      PrintBacktrace();
      lock.unlock();
      exit_from_timer_thread(194);
    }
  }
  if (strstr(msg, "<reread_app_info/>")) keldo_status.reread_app_info = 1;
  if (strstr(msg, "<network_available/>")) state.have_network = true;
}

bool client_dead() {
  char buf[256];
  int pid = state.aid_client_pid.load(std::memory_order_relaxed);
  int ticks = state.interrupt_count.load(std::memory_order_relaxed);
  if (pid) {
    // A probe refused for lack of permission still shows the process is there.
    if (ticks % kClientProbeTicks || process_exists(pid)) return false;
    fprintf(stderr, "%s KELDO client no longer exists - exiting\n",
            keldo_msg_prefix(buf, sizeof(buf)));
    return true;
  }
  if (ticks <= state.heartbeat_giveup_count.load(std::memory_order_relaxed)) return false;
  fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n",
          keldo_msg_prefix(buf, sizeof(buf)));
  return true;
}

void worker_signal_handler(int) {
  if (state.worker_thread_exit_flag) keldo_exit(state.worker_thread_exit_status);
  if (state.options.act_on_control) {
    // The timer thread may decide an exit (quit, abort, dead client) while the worker is
    // parked here; nothing would resume it then, so the exit is carried out from the loop.
    while (keldo_status.suspended == 1 && state.in_critical_section == 0) {
      if (state.worker_thread_exit_flag) keldo_exit(state.worker_thread_exit_status);
      keldo_sleep(1);
    }
  }
}

void timer_pass() {
  if (keldo_disable_timer_thread) return;
  if (state.finishing) {
    if (state.options.auto_status_reports) {
      update_app_progress(update_wu_cpu_time(), state.last_checkpoint_cpu_time);
    }
    keldo_disable_timer_thread = true;
    return;
  }
  int ticks = count_tick();

  if (app_client_shm) {
    if (state.options.watch_client) handle_heartbeat_msg();
    if (state.handle_trickle_downs) handle_trickle_down_msg();
    if (state.options.handle_control_msgs) {
      char buf[MSG_CHANNEL_SIZE];
      if (app_client_shm->shm->process_control.get_msg(buf)) handle_process_control_msg(buf);
    }
  }
  if (ticks % TICKS_PER_SECOND) return;

  count_checkpoint_second();
  if (!state.in_critical_section && state.options.watch_client && client_dead()) {
    char buf[256];
    fprintf(stderr, "%s timer handler: client dead, exiting\n", keldo_msg_prefix(buf, sizeof(buf)));
    if (state.options.act_on_control) exit_from_timer_thread(0);
    keldo_status.heartbeat_lost = 1;
  }
  if (state.options.auto_status_reports && keldo_status.suspended == 0) {
    update_app_progress(update_wu_cpu_time(), state.last_checkpoint_cpu_time);
  }
  send_trickle_notices();
  if (void (*cb)() = state.timer_callback.load()) cb();
  if (app_client_shm) {
    send_pending_address(send_web_graphics_url, web_graphics_url, "web_graphics_url");
    send_pending_address(send_remote_desktop_addr, remote_desktop_addr, "remote_desktop_addr");
  }
}

}  // namespace keldo_rt
