// Status reports (the automatic one of the timer and the application's own), checkpoints and
// critical sections, and the ways out of the process.

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/keldo_api.h"
#include "runtime/keldo_internal.h"
#include "support/diagnostics.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/procinfo.h"
#include "support/util.h"

using namespace keldo_rt;

namespace {
// Turns the figures kept in state into text messages for the client, and gives the application the
// calls that change those figures. Both kinds of report end in send_status_report: the automatic
// one is filled from state, the application's own from its arguments. A checkpoint runs from
// keldo_time_to_checkpoint, which enters a critical section, to keldo_checkpoint_completed, which
// leaves it and may then act on a quit, abort or suspension that came meanwhile. Finishing, a
// temporary exit and those requests leave the process through keldo_exit.
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

namespace keldo_rt {

int send_status_report(const STATUS_REPORT& r) {
  if (state.standalone || !app_client_shm) return 0;
  char msg[MSG_CHANNEL_SIZE];
  size_t n = 0;
  auto add = [&](const char* fmt, auto... args) {
    // snprintf returns the length the full piece needed, so a piece that was cut takes n to the
    // buffer's size or beyond. Later pieces are then skipped, which also keeps the size
    // subtraction below from wrapping.
    if (n >= sizeof(msg)) return;
    int k = snprintf(msg + n, sizeof(msg) - n, fmt, args...);
    if (k > 0) n += static_cast<size_t>(k);
  };
  add("<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
      r.cpu_time, r.checkpoint_cpu_time);
  if (r.want_network) add("%s", "<want_network>1</want_network>\n");
  if (r.has_fraction) add("<fraction_done>%e</fraction_done>\n", r.fraction_done);
  if (r.other_pid) add("<other_pid>%d</other_pid>\n", r.other_pid);
  if (r.bytes_sent) add("<bytes_sent>%f</bytes_sent>\n", r.bytes_sent);
  if (r.bytes_received) add("<bytes_received>%f</bytes_received>\n", r.bytes_received);
  return app_client_shm->shm->app_status.send_msg(msg) ? 0 : ERR_WRITE;
}

void update_app_progress(double cpu_time, double checkpoint_cpu_time) {
  STATUS_REPORT r{.cpu_time = cpu_time,
                  .checkpoint_cpu_time = checkpoint_cpu_time,
                  .want_network = state.want_network.load(kRelaxed),
                  .bytes_sent = state.bytes_sent.load(kRelaxed),
                  .bytes_received = state.bytes_received.load(kRelaxed)};
  // The application's fraction, mapped into the part of the task this run covers.
  double fd = state.fraction_done.load(kRelaxed);
  // A negative fraction, or NaN, fails this test and the report goes out without the field.
  if (fd >= 0) {
    double start = state.aid_fraction_done_start.load(kRelaxed);
    double end = state.aid_fraction_done_end.load(kRelaxed);
    r.has_fraction = true;
    // With start 0.5 and end 1, an application fraction of 0.5 is reported as 0.5 + 0.5 * 0.5 =
    // 0.75.
    r.fraction_done = start + fd * (end - start);
  }
  send_status_report(r);
}

}  // namespace keldo_rt

// The fraction is sent as given, without the mapping to the task's range that update_app_progress
// applies, and even when it is zero.
int keldo_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction,
                                int other_pid, double sent, double received) {
  return send_status_report({.cpu_time = cpu_time,
                             .checkpoint_cpu_time = checkpoint_cpu_time,
                             .has_fraction = true,
                             .fraction_done = fraction,
                             .other_pid = other_pid,
                             .bytes_sent = sent,
                             .bytes_received = received});
}

int keldo_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction) {
  return keldo_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction, 0, 0, 0);
}

int keldo_fraction_done(double x) {
  state.fraction_done = x;
  return 0;
}

double keldo_get_fraction_done() { return state.fraction_done; }

void keldo_network_usage(double sent, double received) {
  state.bytes_sent = sent;
  state.bytes_received = received;
}

// Clearing have_network makes keldo_network_poll answer 1 until the flag is set again.
void keldo_need_network() {
  state.want_network = true;
  state.have_network = false;
}

// Zero means the network is available, 1 means keep waiting.
int keldo_network_poll() { return state.have_network ? 0 : 1; }

void keldo_network_done() { state.want_network = false; }

int keldo_get_status(KELDO_STATUS* s) {
  *s = keldo_status;
  return 0;
}

// Counts only ticks that were not suspended: 250 running ticks give 25 seconds.
double keldo_elapsed_time() { return state.running_interrupt_count.load(kRelaxed) * 0.1; }

int keldo_wu_cpu_time(double& cpu_time) {
  cpu_time = state.last_wu_cpu_time;
  return 0;
}

double keldo_worker_thread_cpu_time() { return process_cpu_time(); }

// A return of 1 has already entered a critical section, so the caller must end it with
// keldo_checkpoint_completed; after a 0 there is nothing to end.
int keldo_time_to_checkpoint() {
  if (!state.ready_to_checkpoint) return 0;
  state.in_critical_section.fetch_add(1, kRelaxed);
  return 1;
}

int keldo_checkpoint_completed() {
  // CPU time of this process plus the amount the init data carries: 120 s here on top of 600 s
  // gives 720 s. Stored before the section ends, because ending it may exit or hold the thread.
  state.last_wu_cpu_time = process_cpu_time() + state.aid.wu_cpu_time;
  state.last_checkpoint_cpu_time = state.last_wu_cpu_time.load(kRelaxed);
  state.time_until_checkpoint = checkpoint_interval();
  keldo_end_critical_section();
  state.ready_to_checkpoint = false;
  return 0;
}

void keldo_begin_critical_section() { state.in_critical_section.fetch_add(1, kRelaxed); }

void keldo_end_critical_section() {
  // Only the worker thread changes the depth; the timer thread just reads it.
  int depth = state.in_critical_section.load(kRelaxed);
  // An end without a matching begin leaves the depth at 0 instead of going negative, and pending
  // requests are still looked at.
  if (depth > 0) depth--;
  state.in_critical_section.store(depth, kRelaxed);
  if (depth > 0) return;

  // A quit or abort that came inside the section is acted on here only for an application
  // that lets the runtime act for it; otherwise it stays recorded in keldo_status, and the
  // application ends the task itself (cleaning up what it must).
  if (!state.options.act_on_control) return;
  if (keldo_status.quit_requested == 1) keldo_exit(0);
  if (keldo_status.abort_requested == 1) keldo_exit(194);

  bool suspend_now = false;
  {
    // The deferred request becomes a published suspension in one step under the lock. The lock is
    // released before the wait below, since the timer thread needs it to deliver the resume.
    WorkerLock lock;
    if (state.suspend_request) {
      state.suspend_request = false;
      keldo_status.suspended = 1;
      suspend_now = true;
    }
  }
  if (!suspend_now) return;
  if (state.options.manage_descendants) suspend_or_resume_descendants(false);
  while (keldo_status.suspended == 1) keldo_sleep(1);
}

int keldo_set_min_checkpoint_period(int seconds) {
  app_min_checkpoint_period = seconds;
  // Only lengthens the running countdown: with 60 asked for, 40 seconds left become 60, while 200
  // stay.
  if (state.time_until_checkpoint.load(kRelaxed) < seconds) state.time_until_checkpoint = seconds;
  return 0;
}

void keldo_finish(int status) { keldo_finish_message(status, nullptr, false); }

void keldo_finish_message(int status, const char* msg, bool is_notice) {
  char buf[256];
  // Set before the sleep below so that an automatic report sent meanwhile shows the work as
  // complete.
  state.fraction_done = 1;
  fprintf(stderr, "%s called keldo_finish(%d)\n", keldo_msg_prefix(buf, sizeof(buf)), status);
  state.finishing = true;
  // Time for the timer thread's last automatic report.
  keldo_sleep(2);
  keldo_disable_timer_thread = true;
  // In fork mode the child has slot_owner cleared, so the parent writes this file when it finishes
  // with the child's status.
  if (state.options.slot_owner) {
    if (FILE* f = keldo_fopen(KELDO_FINISH_CALLED_FILE, "w")) {
      fprintf(f, "%d\n", status);
      if (msg) fprintf(f, "%s\n%s\n", msg, is_notice ? "notice" : "");
      fclose(f);
    }
  }
  keldo_exit(status);
}

// Returns only when the file cannot be opened; otherwise the process ends with status 0 and the
// delay stands on the file's first line.
int keldo_temporary_exit(int delay, const char* reason, bool is_notice) {
  FILE* f = keldo_fopen(TEMPORARY_EXIT_FILE, "w");
  if (!f) return ERR_FOPEN;
  fprintf(f, "%d\n", delay);
  if (reason) {
    fprintf(f, "%s\n", reason);
    if (is_notice) fputs("notice\n", f);
  }
  fclose(f);
  keldo_exit(0);
}

void keldo_exit(int status) {
  if (state.options.slot_owner && state.file_lock.locked()) state.file_lock.unlock(LOCKFILE);
  if (state.options.manage_descendants) kill_descendants();
  keldo_finish_diag();
  // _exit runs no exit handlers and flushes no stdio buffers, so output still buffered would be
  // lost without this.
  fflush(nullptr);
  _exit(status);
}
