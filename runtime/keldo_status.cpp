// Status reports, checkpoints and critical sections, and the ways out of the process.

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/keldo_internal.h"
#include "support/diagnostics.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/procinfo.h"
#include "support/util.h"

using namespace keldo_rt;

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

int keldo_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction,
                                int other_pid, double sent, double received) {
  if (standalone || !app_client_shm) return 0;
  char msg[MSG_CHANNEL_SIZE];
  size_t n = 0;
  auto add = [&](const char* fmt, auto... args) {
    if (n >= sizeof(msg)) return;
    int k = snprintf(msg + n, sizeof(msg) - n, fmt, args...);
    if (k > 0) n += static_cast<size_t>(k);
  };
  add("<current_cpu_time>%e</current_cpu_time>\n"
      "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
      "<fraction_done>%e</fraction_done>\n",
      cpu_time, checkpoint_cpu_time, fraction);
  if (other_pid) add("<other_pid>%d</other_pid>\n", other_pid);
  if (sent) add("<bytes_sent>%f</bytes_sent>\n", sent);
  if (received) add("<bytes_received>%f</bytes_received>\n", received);
  return app_client_shm->shm->app_status.send_msg(msg) ? 0 : ERR_WRITE;
}

int keldo_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction) {
  return keldo_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction, 0, 0, 0);
}

int keldo_fraction_done(double x) {
  fraction_done = x;
  return 0;
}

double keldo_get_fraction_done() { return fraction_done; }

void keldo_network_usage(double sent, double received) {
  bytes_sent = sent;
  bytes_received = received;
}

void keldo_need_network() {
  want_network = true;
  have_network = false;
}

int keldo_network_poll() { return have_network ? 0 : 1; }

void keldo_network_done() { want_network = false; }

int keldo_get_status(KELDO_STATUS* s) {
  *s = keldo_status;
  return 0;
}

double keldo_elapsed_time() { return running_interrupt_count.load(kRelaxed) * 0.1; }

int keldo_wu_cpu_time(double& cpu_time) {
  cpu_time = last_wu_cpu_time;
  return 0;
}

double keldo_worker_thread_cpu_time() { return process_cpu_time(); }

int keldo_time_to_checkpoint() {
  if (!ready_to_checkpoint) return 0;
  in_critical_section.fetch_add(1, kRelaxed);
  return 1;
}

int keldo_checkpoint_completed() {
  last_wu_cpu_time = process_cpu_time() + aid.wu_cpu_time;
  last_checkpoint_cpu_time = last_wu_cpu_time.load(kRelaxed);
  time_until_checkpoint = checkpoint_interval();
  keldo_end_critical_section();
  ready_to_checkpoint = false;
  return 0;
}

void keldo_begin_critical_section() { in_critical_section.fetch_add(1, kRelaxed); }

void keldo_end_critical_section() {
  // Only the worker thread changes the depth; the timer thread just reads it.
  int depth = in_critical_section.load(kRelaxed);
  if (depth > 0) depth--;
  in_critical_section.store(depth, kRelaxed);
  if (depth > 0) return;

  // A quit or abort that came inside the section is acted on here only for an application
  // that lets the runtime act for it; otherwise it stays recorded in keldo_status, and the
  // application ends the task itself (cleaning up what it must).
  if (!options.act_on_control) return;
  if (keldo_status.quit_requested == 1) keldo_exit(0);
  if (keldo_status.abort_requested == 1) keldo_exit(194);

  bool suspend_now = false;
  {
    WorkerLock lock;
    if (suspend_request) {
      suspend_request = false;
      keldo_status.suspended = 1;
      suspend_now = true;
    }
  }
  if (!suspend_now) return;
  if (options.manage_descendants) suspend_or_resume_descendants(false);
  while (keldo_status.suspended == 1) keldo_sleep(1);
}

int keldo_set_min_checkpoint_period(int seconds) {
  app_min_checkpoint_period = seconds;
  if (time_until_checkpoint.load(kRelaxed) < seconds) time_until_checkpoint = seconds;
  return 0;
}

void keldo_finish(int status) { keldo_finish_message(status, nullptr, false); }

void keldo_finish_message(int status, const char* msg, bool is_notice) {
  char buf[256];
  fraction_done = 1;
  fprintf(stderr, "%s called keldo_finish(%d)\n", keldo_msg_prefix(buf, sizeof(buf)), status);
  finishing = true;
  // Time for the timer thread's last automatic report.
  keldo_sleep(2);
  keldo_disable_timer_thread = true;
  if (options.slot_owner) {
    if (FILE* f = keldo_fopen(KELDO_FINISH_CALLED_FILE, "w")) {
      fprintf(f, "%d\n", status);
      if (msg) fprintf(f, "%s\n%s\n", msg, is_notice ? "notice" : "");
      fclose(f);
    }
  }
  keldo_exit(status);
}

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
  if (options.slot_owner && file_lock.locked()) file_lock.unlock(LOCKFILE);
  if (options.manage_descendants) kill_descendants();
  keldo_finish_diag();
  fflush(nullptr);
  _exit(status);
}
