// clientsim's "run": the CLIENT's loop, which drives the phases of client_*.cpp, and what every
// phase uses (the elapsed time, event lines, the timeline). Also run_client and the names the
// wrapper derives from the task.
#include "standins/clientsim/client.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "standins/clientsim/client_task.h"
#include "support/md5.h"

int CLIENT::run() {
  int rc = setup();
  if (rc != 0) return rc;
  while (!done_) {
    tick();
    if (done_) break;
    wait_for_wakeup();
  }
  finish_up();
  return exit_status();
}

void CLIENT::tick() {
  if (take_resize()) display_->resize();
  handle_stop_signal();
  if (done_) return;
  CLOCK::time_point now = CLOCK::now();

  if (running()) {
    read_wrapper_output(false);
    int st = 0;
    if (wrapper_->try_wait(st)) {
      on_wrapper_exit(st);
      if (done_) return;
    }
  }
  if (!running() && restart_pending_ && now >= restart_at_) start_wrapper();
  if (!started_) start_wrapper();

  run_due_actions();
  if (running()) {
    send_pending_control();
    if (now - last_heartbeat_ >= std::chrono::seconds(1)) send_heartbeat();
    drain_channels();
  }
  if (now - last_log_poll_ >= std::chrono::seconds(1)) follow_log();

  check_stop_deadlines(now);
  serve_control();
  if (!done_) update_display();
}

// Sleeps a quarter of a second at most (less when a restart is due sooner), or until a signal,
// a key, the wrapper's output or a control request arrives; keys, output and requests are
// handled at once.
void CLIENT::wait_for_wakeup() {
  struct pollfd fds[4];
  int n = 0;
  fds[n++] = {wake_fd(), POLLIN, 0};
  int control_index = -1;
  if (control_.fd() >= 0) {
    control_index = n;
    fds[n++] = {control_.fd(), POLLIN, 0};
  }
  int key_index = -1;
  if (terminal_ && terminal_->active()) {
    key_index = n;
    fds[n++] = {STDIN_FILENO, POLLIN, 0};
  }
  int out_index = -1;
  if (wrapper_ && wrapper_->output_fd() >= 0) {
    out_index = n;
    fds[n++] = {wrapper_->output_fd(), POLLIN, 0};
  }
  int timeout_ms = 250;
  if (restart_pending_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(restart_at_ - CLOCK::now());
    if (left.count() < timeout_ms)
      timeout_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }
  int ready = poll(fds, static_cast<nfds_t>(n), timeout_ms);
  if (ready <= 0) return;
  if (fds[0].revents) drain_wake_pipe();
  if (key_index >= 0 && (fds[key_index].revents & POLLIN)) {
    char keys[16];
    ssize_t k = read(STDIN_FILENO, keys, sizeof keys);
    for (ssize_t i = 0; i < k; i++) handle_key(keys[i]);
  }
  if (out_index >= 0 && fds[out_index].revents) read_wrapper_output(false);
  if (control_index >= 0 && fds[control_index].revents) serve_control();
}

void CLIENT::update_display() {
  PROGRESS_VIEW v;
  v.elapsed = elapsed();
  v.has_fraction = result_.has_status_report && result_.last_report.has_fraction_done;
  v.fraction_done = result_.last_report.fraction_done;
  v.cpu_time = result_.last_report.current_cpu_time;
  v.vm_state = vm_state_;
  v.restarts = result_.restarts;
  v.wrapper_running = running();
  v.restart_in = restart_pending_ ? restart_in() : -1;
  if (v.restart_in < -0.5 && restart_pending_) v.restart_in = 0;
  v.suspended = suspended_;
  v.network_off = network_off_;
  v.heartbeat_off = !heartbeat_on_;
  display_->progress(v);
}

// Counts from the first start attempt, through restarts and the delays between them; script times
// and the time limit use this clock.
double CLIENT::elapsed() const {
  if (!started_) return 0;
  return std::chrono::duration<double>(CLOCK::now() - first_start_).count();
}

double CLIENT::restart_in() const {
  return std::chrono::duration<double>(restart_at_ - CLOCK::now()).count();
}

// Until setup() has created the display, events go straight to stdout. Both ways pass through
// redact().
void CLIENT::event(const std::string& text) {
  if (display_) {
    display_->event(elapsed(), redact(text, secrets_));
  } else {
    std::fprintf(stdout, "%s\n", redact(text, secrets_).c_str());
  }
}

// Timeline entries are redacted as they are stored, so the report starts from texts that have
// already been filtered.
void CLIENT::mark(const std::string& kind, const std::string& text) {
  TIMELINE_ENTRY e;
  e.t = elapsed();
  e.kind = kind;
  e.text = redact(text, secrets_);
  timeline_.add(e);
}

int run_client(const CLIENT_OPTIONS& opts) {
  // The object lives only for this call. Its destructor also covers a failed setup(): the members
  // then restore the terminal and end a wrapper that is still running.
  CLIENT client(opts);
  return client.run();
}

int epoch_checkpoint_offset(bool windows_app) {
  // The Windows C runtime: seed * 214013 + 2531011, bits 16 to 30 (RAND_MAX 32767).
  if (windows_app) {
    unsigned int seed = 0;
    unsigned int r = (seed * 214013u + 2531011u) >> 16 & 0x7fffu;
    return static_cast<int>(r / 32767.0 * 100000.0) % 600;
  }
  // glibc's rand() after srand(0), drawn from a private state so clientsim's own is untouched.
  char state[128] = {};
  struct random_data data = {};
  int32_t r = 0;
  if (initstate_r(0, state, sizeof state, &data) != 0 || random_r(&data, &r) != 0) return -1;
  return static_cast<int>(r / 2147483647.0 * 100000.0) % 600;
}

std::string task_vm_name(const std::string& result_name) {
  // Depends on the result name alone, so a continued slot arrives at the same VM again. The name
  // is 22 characters long: the prefix and the first 16 hex digits of the hash.
  return "keldo_" + md5_string(result_name).substr(0, 16);
}
