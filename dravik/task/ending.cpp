#include "dravik/task/ending.h"

#include <cstdio>
#include <cstring>

#include "dravik/log.h"
#include "dravik/task/job_state.h"
#include "dravik/task/monitor.h"
#include "dravik/task/requests.h"
#include "runtime/app_ipc.h"

namespace {

// Seconds an ending waits for the client's channel to take the final report.
constexpr double FINAL_REPORT_WAIT = 3;

// Reads what the final report carries before the VM is powered off: CPU time, progress, and
// the traffic while the VM still runs. A VM that stopped by itself (or hangs) has no counters
// to give: the totals of the last reading stand.
void read_final_values(WRAPPER& w) {
  VBOX_VM& vm = w.vm;
  w.current_cpu_time = w.checkpoint_cpu_time + vm.get_vm_cpu_time();
  update_fraction_done(w);
  if (w.aid.global_prefs.daily_xfer_limit_mb != 0 && vm.options().enable_network &&
      vm.state.vm_powered_on && !vm.state.host_conditions.hung) {
    read_network_counters(w);
  }
}

void send_final_report(WRAPPER& w) {
  HOST& host = w.vm.os();
  double deadline = host.now() + FINAL_REPORT_WAIT;
  for (;;) {
    int retval =
        w.keldo().report_status_aux(w.current_cpu_time, w.last_checkpoint_cpu_time, w.fraction_done,
                                    w.vm.state.vm_process_id, w.bytes_sent, w.bytes_received);
    if (retval == 0 || host.now() >= deadline) return;
    host.sleep(0.1);
  }
}

}  // namespace

int write_temporary_exit_marker(VBOX_VM& vm, const OUTCOME& o) {
  std::string text = std::to_string(o.delay) + "\n";
  if (o.has_reason) {
    text += o.reason + "\n";
    if (o.is_notice) text += "notice\n";
  }
  int error = vm.os().replace_file(TEMPORARY_EXIT_FILE, text);
  vm.note_write_failure(TEMPORARY_EXIT_FILE, error);
  return error;
}

void prepare_ending(WRAPPER& w, OUTCOME& o) {
  VBOX_VM& vm = w.vm;
  CLIENT& client = w.keldo();
  // The clean-up itself must run to its end, whatever the client asks meanwhile. After a stop
  // request (or with the tool hung) its commands share one bounded budget, so that a hanging
  // tool cannot hold the task beyond it.
  bool stopping = client_asks_to_stop(client) || vm.tool_hung();
  vm.stop_requested = nullptr;
  if (stopping) vm.limit_tool_time(VBM_STOP_BUDGET);
  if (w.monitoring) read_final_values(w);
  if (o.reset_priority) vm.reset_vm_process_priority();
  if (o.dump_logs >= 0 && o.dump_before_cleanup) vm.dump_hypervisor_logs(o.dump_logs != 0);
  if (o.cleanup == OUTCOME::POWER_OFF) {
    // The flags may be older than the VM (a bring-up stopped before it polled).
    vm.poll(false);
    vm.poweroff();
  } else if (o.cleanup == OUTCOME::REMOVE) {
    vm.cleanup();
    if (o.kind == OUTCOME::FINISH && vm.tool_unavailable() && !client.abort_requested()) {
      dravik_log("The task is not finished while its VM stays registered; restarting later.\n");
      OUTCOME later = host_condition_outcome(vm, OUTCOME::KEEP);
      later.message = o.message;
      later.note = o.note;
      later.dump_logs = o.dump_logs;
      o = later;
    }
  }
  // The zolk marker is written before the finish is settled: a full disk it finds is one the
  // finish would find too. Any other failure is only noted: the guest's work is not in it.
  if (o.zolk_output) {
    vm.note_write_failure("output", vm.os().replace_file("output", "Work Unit completed!\n"));
  }
  // A finish that the slot cannot record (no finish file can be written there) would leave the
  // client only an exit status, which it takes for a failed task: the end is told again once
  // the slot can be written (the guest's completion file stays for the next run). So is one
  // after a full disk was seen: the space reserve it freed is for the marker, not the finish.
  // An abort stays the client's last word.
  if (o.kind == OUTCOME::FINISH && !client.abort_requested() &&
      (vm.probe_slot() != 0 || vm.state.host_conditions.disk_full)) {
    dravik_log("The task's end (status %d) cannot be recorded in the slot; restarting later.\n",
               o.status);
    OUTCOME later = host_condition_outcome(vm, OUTCOME::KEEP);
    later.message = o.message;
    later.note = o.note;
    later.dump_logs = o.dump_logs;
    o = later;
  }
  if (o.write_checkpoint) write_checkpoint(w.elapsed_time, w.checkpoint_cpu_time, vm);
  char buf[256];
  if (!o.note.empty())
    fprintf(stderr, "%s\n%s", dravik_msg_prefix(buf, sizeof(buf)), o.note.c_str());
  if (!o.message.empty()) {
    dravik_log("%s", o.message.c_str());
  }
  if (o.dump_logs >= 0 && !o.dump_before_cleanup) vm.dump_hypervisor_logs(o.dump_logs != 0);
  if (w.monitoring) send_final_report(w);
}
