// The monitoring loop: once a second from the moment the VM is online until the task ends.

#include "dravik/task/monitor.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <utility>

#include "dravik/log.h"
#include "dravik/task/job_state.h"
#include "dravik/task/requests.h"
#include "support/util.h"

namespace {

// Seconds of elapsed time between two blocks of status lines.
constexpr double STATUS_REPORT_INTERVAL = 6000;
// Iterations between two readings of the network counters.
constexpr double NETWORK_POLL_INTERVAL = 600;
// 1024 GB/s in KB/s: the bandwidth limit that stands for none.
constexpr int NO_NETWORK_LIMIT_KB = 1024 * 1024 * 1024;
const char* const UNMANAGEABLE_REASON = "VM job unmanageable, restarting later.";
const char* const PAUSED_BY_VIRTUALBOX_REASON =
    "VirtualBox paused the VM on an error of the host, restarting later.";
// Iterations between two looks at whether the VM process is hung (a read of /proc).
constexpr int HUNG_CHECK_INTERVAL = 10;

// A pause the wrapper did not ask for: VirtualBox pauses a VM by itself on a runtime error of
// the host (a full disk above all). Resuming it would only meet the same error again.
OUTCOME paused_by_virtualbox(VBOX_VM& vm) {
  dravik_log("ERROR: VirtualBox paused the VM by itself.\n");
  if (vm.is_logged_failure_disk_full()) vm.note_disk_full_reported("the VM was paused");
  OUTCOME o = host_condition_outcome(vm, OUTCOME::POWER_OFF);
  if (o.ends()) return o;
  o = OUTCOME::temporary_exit(TEMPORARY_EXIT_DELAY, PAUSED_BY_VIRTUALBOX_REASON, false,
                              OUTCOME::POWER_OFF);
  o.reset_priority = true;
  return o;
}

OUTCOME job_unmanageable() {
  return OUTCOME::temporary_exit(TEMPORARY_EXIT_DELAY, UNMANAGEABLE_REASON, false,
                                 OUTCOME::POWER_OFF);
}

// Steps that may end the task whether it is suspended or not: quit, abort, completion, the VM
// stopping, the guest running out of memory.
OUTCOME check_end_conditions(WRAPPER& w) {
  VBOX_VM& vm = w.vm;
  OUTCOME o = client_request_outcome(w.keldo());
  if (o.ends()) return o;
  o = completion_outcome(w.task, vm);
  if (o.ends()) return o;
  // Conditions of the host come before the VM's own endings: a VM stopped for want of disk
  // space did not end its task, whatever its state says.
  if (w.iteration % HUNG_CHECK_INTERVAL == 0) vm.vm_process_hung();
  o = host_condition_outcome(vm, OUTCOME::POWER_OFF);
  if (o.ends()) return o;
  if (vm.state.vm_powered_on && vm.state.vm_paused && !vm.state.host_conditions.paused_by_wrapper) {
    return paused_by_virtualbox(vm);
  }
  if (!vm.state.vm_powered_on) {
    if (vm.is_logged_failure_host_out_of_memory()) {
      dravik_log("NOTE: VirtualBox has failed to allocate enough memory to continue.\n");
      dravik_log(
          "  This might be a temporary problem and so this job will be rescheduled for another "
          "time.\n");
      o = OUTCOME::temporary_exit(TEMPORARY_EXIT_DELAY,
                                  "VM Hypervisor was unable to allocate enough memory.", false,
                                  OUTCOME::POWER_OFF);
      o.reset_priority = true;
      return o;
    }
    if (vm.state.vm_crashed || w.task.job_duration > w.elapsed_time) {
      unsigned long exit_code = 0;
      vm.get_vm_exit_code(exit_code);
      o = OUTCOME::finish(exit_code ? static_cast<int>(exit_code) : 194, OUTCOME::REMOVE);
      o.message = "VM Premature Shutdown Detected.\n";
      o.dump_logs = 1;
      return o;
    }
    o = OUTCOME::finish(0, OUTCOME::REMOVE);
    o.message = "Virtual machine exited.\n";
    o.dump_logs = 0;
    return o;
  }
  if (vm.is_logged_failure_guest_job_out_of_memory()) {
    dravik_log("ERROR: VM reports there is not enough memory to finish the task.\n");
    // The task ends for good, so nothing would ever come back for a VM left registered.
    o = OUTCOME::finish(205, OUTCOME::REMOVE);
    o.reset_priority = true;
    o.dump_logs = 1;
    o.dump_before_cleanup = true;
    return o;
  }
  return OUTCOME::go_on();
}

// Brings the VM to the state the client asks for: paused while the task is suspended,
// running otherwise. A session lock in the way makes the job unmanageable.
OUTCOME follow_suspension(VBOX_VM& vm, bool suspended) {
  if (vm.state.vm_paused == suspended) return OUTCOME::go_on();
  int retval = suspended ? vm.pause() : vm.resume();
  if (retval && vm.is_virtualbox_error_recoverable(retval)) {
    dravik_log("ERROR: VM task failed to %s, rescheduling task for a later time.\n",
               suspended ? "pause" : "resume");
    return job_unmanageable();
  }
  return OUTCOME::go_on();
}

// Sends the progress. A traffic report still pending rides along in the same message: sent
// apart, it would always find the channel just filled by this one.
void report_progress(WRAPPER& w) {
  update_fraction_done(w);
  CLIENT& client = w.keldo();
  if (w.report_pending) {
    if (client.report_status_aux(w.current_cpu_time, w.last_checkpoint_cpu_time, w.fraction_done,
                                 w.vm.state.vm_process_id, w.bytes_sent, w.bytes_received) == 0) {
      w.report_pending = false;
    }
    return;
  }
  client.report_status(w.current_cpu_time, w.last_checkpoint_cpu_time, w.fraction_done);
}

void write_status_lines(WRAPPER& w) {
  if (w.elapsed_time - w.last_status_report_time < STATUS_REPORT_INTERVAL) return;
  VBOX_VM& vm = w.vm;
  if (w.task.job_duration != 0) {
    dravik_log("Status Report: Job Duration: '%f'\n", w.task.job_duration);
  }
  if (w.elapsed_time != 0) {
    dravik_log("Status Report: Elapsed Time: '%f'\n", w.elapsed_time);
  }
  dravik_log("Status Report: CPU Time: '%f'\n", w.current_cpu_time);
  if (w.aid.global_prefs.daily_xfer_limit_mb != 0) {
    dravik_log("Status Report: Network Bytes Sent (Total): '%f'\n", w.bytes_sent);
    dravik_log("Status Report: Network Bytes Received (Total): '%f'\n", w.bytes_received);
  }
  vm.dump_hypervisor_status_reports();
  w.last_status_report_time = w.elapsed_time;
}

// Takes a snapshot once the interval has passed and the client allows it. The client is asked
// only when a snapshot follows: each yes opens a critical section that only a completed
// checkpoint closes.
//
// The interval is measured in elapsed time from the elapsed time of the last checkpoint; the
// CPU time stored with the snapshot is read just before it, never the value of up to ten
// iterations ago (a snapshot stored with CPU time 0 would not be restored).
OUTCOME maybe_checkpoint(WRAPPER& w) {
  VBOX_VM& vm = w.vm;
  if (w.elapsed_time <
      w.task.minimum_checkpoint_interval + w.last_checkpoint_mark + w.checkpoint_offset) {
    return OUTCOME::go_on();
  }
  if (!w.keldo().time_to_checkpoint()) return OUTCOME::go_on();
  int retval = vm.create_snapshot(w.elapsed_time);
  w.checkpoint_offset = 0;
  if (retval) {
    // A quit or abort that came while the snapshot ran ends the task as the client asked.
    OUTCOME o = client_request_outcome(w.keldo());
    if (o.ends()) return o;
    dravik_log(
        "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d: %s)\n",
        retval, vbm_result_text(retval).c_str());
    return job_unmanageable();
  }
  w.current_cpu_time = w.checkpoint_cpu_time + vm.get_vm_cpu_time();
  w.last_checkpoint_mark = w.elapsed_time;
  w.last_checkpoint_cpu_time = w.current_cpu_time;
  write_checkpoint(w.elapsed_time, w.current_cpu_time, vm);
  w.keldo().checkpoint_completed();
  return OUTCOME::go_on();
}

void apply_changed_preferences(WRAPPER& w) {
  // Bring-up asks for the preferences to be applied once the loop runs.
  bool changed = w.keldo().take_preferences_changed();
  if (!std::exchange(w.apply_preferences, false) && !changed) return;
  dravik_log("Preference change detected\n");
  w.keldo().reread_init_data(w.aid);
  set_throttles(w.aid, w.vm);
  // The client's number, truncated without undefined behaviour for NaN or a huge value.
  dravik_log("Checkpoint Interval is now %d seconds.\n",
             clamp_to_int(w.aid.checkpoint_period, INT_MIN, INT_MAX, 0));
}

OUTCOME check_job_duration(WRAPPER& w) {
  VBOX_VM& vm = w.vm;
  if (w.task.job_duration == 0 || w.elapsed_time <= w.task.job_duration) return OUTCOME::go_on();
  OUTCOME o = OUTCOME::finish(0, OUTCOME::REMOVE);
  o.zolk_output = vm.options().enable_zolk_dataformat;
  return o;
}

void follow_network_suspension(VBOX_VM& vm, CLIENT& client) {
  if (!vm.options().enable_network) return;
  bool suspend = client.network_suspended();
  if (suspend && !vm.state.vm_network_blocked) {
    vm.set_network_access(false);
  } else if (!suspend && vm.state.vm_network_blocked) {
    vm.set_network_access(true);
  }
}

void report_network_traffic(WRAPPER& w) {
  VBOX_VM& vm = w.vm;
  if (w.aid.global_prefs.daily_xfer_limit_mb != 0 && vm.options().enable_network &&
      !vm.state.vm_paused) {
    w.network_poll_countdown -= 1;
    if (w.network_poll_countdown <= 0) {
      read_network_counters(w);
      w.network_poll_countdown = NETWORK_POLL_INTERVAL;
    }
  }
  if (w.report_pending) {
    // The CPU-time field carries the CPU time, as in every other report of the task. When the
    // channel is full the report goes out on a later tick (or with the next progress report).
    int retval =
        w.keldo().report_status_aux(w.current_cpu_time, w.last_checkpoint_cpu_time, w.fraction_done,
                                    vm.state.vm_process_id, w.bytes_sent, w.bytes_received);
    if (retval == 0) w.report_pending = false;
  }
}

}  // namespace

OUTCOME completion_outcome(const TASK_OPTIONS& task, VBOX_VM& vm) {
  if (task.completion_trigger_file.empty() || !completion_file_exists(task, vm)) {
    return OUTCOME::go_on();
  }
  // A link or a special file is not the guest saying it is done: it counts as no file.
  if (guest_file_refused(vm, task.completion_trigger_file, "completion trigger file")) {
    return OUTCOME::go_on();
  }
  unsigned long status = 0;
  std::string message;
  read_completion_file_info(status, message, task, vm);
  OUTCOME o = OUTCOME::finish(static_cast<int>(status), OUTCOME::REMOVE);
  o.reset_priority = true;
  o.message = "VM Completion File Detected.\n";
  return o;
}

void update_fraction_done(WRAPPER& w) {
  if (w.task.job_duration != 0) {
    w.fraction_done = w.elapsed_time / w.task.job_duration;
  } else if (!w.task.fraction_done_filename.empty()) {
    read_fraction_done(w.fraction_done, w.task, w.vm);
  }
  if (w.fraction_done > 1) w.fraction_done = 1;
}

void read_network_counters(WRAPPER& w) {
  VBOX_VM& vm = w.vm;
  double value = 0;
  if (vm.get_vm_network_bytes_sent(value) == 0 && value != w.bytes_sent) {
    w.bytes_sent = value;
    w.report_pending = true;
  }
  value = 0;
  if (vm.get_vm_network_bytes_received(value) == 0 && value != w.bytes_received) {
    w.bytes_received = value;
    w.report_pending = true;
  }
}

THROTTLES throttles_from_prefs(const GLOBAL_PREFS& prefs) {
  THROTTLES t;
  double cpu = prefs.cpu_usage_limit;
  if (cpu == 0) cpu = 100;
  // The execution cap's range is 1 to 100; NaN is the default, no cap.
  t.cpu_percent = clamp_to_int(cpu, 1, 100, 100);
  // A limit that is not a number counts as not set.
  double down = std::isnan(prefs.max_bytes_sec_down) ? 0 : prefs.max_bytes_sec_down;
  double up = std::isnan(prefs.max_bytes_sec_up) ? 0 : prefs.max_bytes_sec_up;
  double rate = (down != 0 && (up == 0 || up > down)) ? down : up;
  if (rate != 0) {
    // A limit below one kilobyte per second stays a limit; 0 would lift it altogether. Above,
    // the limit is clamped to 1024 GB/s, the value that stands for no limit.
    t.network_kb = clamp_to_int(rate / 1024, 1, NO_NETWORK_LIMIT_KB, 0);
  }
  return t;
}

void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm) {
  THROTTLES t = throttles_from_prefs(aid.global_prefs);
  vm.set_cpu_usage(t.cpu_percent);
  // 0 makes the group unlimited: a limit removed by the user must not stay in force.
  if (t.network_kb != 0 || vm.options().enable_network) vm.set_network_usage(t.network_kb);
}

PACE pace_iteration(double d) {
  if (d < 0) d = 0;
  if (d > 60) d = 0;
  PACE p;
  p.sleep = 1 - d;
  p.elapsed_step = p.sleep > 0 ? 1 : d;
  return p;
}

OUTCOME wrapper_monitor(WRAPPER& w) {
  VBOX_VM& vm = w.vm;
  CLIENT& client = w.keldo();
  stop_vm_on_client_request(vm, client);  // a hung command gives way to the client's request
  w.current_cpu_time = w.checkpoint_cpu_time;
  w.last_checkpoint_mark = w.elapsed_time;
  w.last_checkpoint_cpu_time = w.checkpoint_cpu_time;
  w.monitoring = true;
  for (;; w.iteration++) {
    double t0 = vm.os().now();
    vm.poll(true);
    OUTCOME o = check_end_conditions(w);
    if (o.ends()) return o;
    o = follow_suspension(vm, client.suspended());
    if (o.ends()) return o;
    if (!client.suspended()) {
      if (w.iteration % 10 == 0) {
        w.current_cpu_time = w.checkpoint_cpu_time + vm.get_vm_cpu_time();
        check_trickle_triggers(w.task, client, vm);
      }
      report_progress(w);
      write_status_lines(w);
      o = maybe_checkpoint(w);
      if (o.ends()) return o;
      if (w.trickle_period != 0) {
        check_trickle_period(client, w.elapsed_time, w.trickle_period, w.last_trickle_report_time);
      }
      apply_changed_preferences(w);
      o = check_job_duration(w);
      if (o.ends()) return o;
    }
    follow_network_suspension(vm, client);
    report_network_traffic(w);
    PACE pace = pace_iteration(vm.os().now() - t0);
    // A suspend, resume, quit or abort, or the end of the VM process, ends the sleep within a
    // tick; the next iteration acts.
    if (pace.sleep > 0) {
      vm.os().sleep_until_request(
          pace.sleep, [](void* v) { return static_cast<VBOX_VM*>(v)->vm_process_just_ended(); },
          &vm);
    }
    if (!client.suspended() && !vm.state.vm_paused) w.elapsed_time += pace.elapsed_step;
  }
}
