// Bring-up of the VM and the meaning of a failed start.

#include "dravik/task/bringup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dravik/log.h"
#include "dravik/task/handoff.h"
#include "dravik/task/job_state.h"
#include "dravik/task/monitor.h"
#include "dravik/task/requests.h"
#include "dravik/vm/vbox_helpers.h"
#include "support/error_numbers.h"
#include "support/portable.h"

namespace {

// VirtualBox's management service went away (RPC_S_SERVER_UNAVAILABLE).
constexpr int VBOX_SERVICE_UNAVAILABLE = static_cast<int>(0x800706BA);
// `run` asks for the VM environment to be cleaned up.
// Seconds the VM has to come online after it was started.
constexpr double ONLINE_TIMEOUT = 300;

const char* const CLEANUP_REASON = "VM environment needed to be cleaned up.";

std::string hw_acceleration_disabled_note() {
  return std::string(
             "   NOTE: KELDO has detected that your computer's processor supports hardware "
             "acceleration for\n"
             "    virtual machines but the hypervisor failed to successfully launch with this "
             "feature enabled.\n"
             "    This means that the hardware acceleration feature has been disabled in the "
             "computer's BIOS.\n"
             "    Please enable this feature in your computer's BIOS.\n"
             "    Intel calls it 'VT-x'\n"
             "    AMD calls it 'AMD-V'\n"
             "    More information can be found here: ") +
         HW_VIRTUALIZATION_INFO_URL +
         "\n"
         "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
}

// A start failure that the client tries again later, with `reason`.
RUN_FAILURE retry_later(RUN_FAILURE_CAUSE cause, std::string note, std::string reason) {
  return {.cause = cause, .note = std::move(note), .temporary = true, .reason = std::move(reason)};
}

// Waits `seconds`, giving way within a second to a quit or abort of the client.
void wait_unless_stopped(HOST& host, CLIENT& client, double seconds) {
  double until = host.now() + seconds;
  while (!client_asks_to_stop(client)) {
    double left = until - host.now();
    if (left <= 0) return;
    host.sleep(left < 1 ? left : 1);
  }
}

OUTCOME failed_run_outcome(WRAPPER& w, const RUN_FAILURE& f) {
  VBOX_VM& vm = w.vm;
  CLIENT& client = w.keldo();
  if (f.temporary) {
    if (vm.state.vm_process_id) {
      client.report_status_aux(w.checkpoint_cpu_time, w.checkpoint_cpu_time, w.fraction_done,
                               vm.state.vm_process_id, 0, 0);
    }
    wait_unless_stopped(vm.os(), client, 5.0);
    // An abort that came meanwhile is the client's last word on the task.
    if (client.abort_requested()) return client_request_outcome(client);
    OUTCOME o =
        OUTCOME::temporary_exit(TEMPORARY_EXIT_DELAY, f.reason.c_str(), false, OUTCOME::KEEP);
    o.note = f.note;
    return o;
  }
  OUTCOME o = OUTCOME::finish(f.status, f.cleanup ? OUTCOME::REMOVE : OUTCOME::KEEP);
  o.write_checkpoint = true;
  o.note = f.note;
  if (f.dump_logs) o.dump_logs = 1;
  return o;
}

}  // namespace

const char* run_failure_cause_text(RUN_FAILURE_CAUSE cause) {
  switch (cause) {
    case RUN_FAILURE_CAUSE::SERVICE_CRASHED:
      return "VirtualBox's service went away";
    case RUN_FAILURE_CAUSE::NEEDS_CLEAN_ENVIRONMENT:
      return "a clean VM environment is needed";
    case RUN_FAILURE_CAUSE::GUEST_NEEDS_ACCELERATION:
      return "the 64-bit guest needs hardware acceleration, which stays off";
    case RUN_FAILURE_CAUSE::LEFTOVER_VM_RUNNING:
      return "a VM left running did not power off";
    case RUN_FAILURE_CAUSE::TOOL_TIMED_OUT:
      return "VirtualBox did not answer in time";
    case RUN_FAILURE_CAUSE::REGISTERED_ONLY:
      return "the VM is registered only, as asked";
    case RUN_FAILURE_CAUSE::NO_GUEST_ADDITIONS_ISO:
      return "no Guest Additions ISO image on this host";
    case RUN_FAILURE_CAUSE::KERNEL_DRIVER_MISSING:
      return "VirtualBox's kernel driver is not loaded";
    case RUN_FAILURE_CAUSE::VM_PROCESS_DIED_EARLY:
      return "the VM process died before its log";
    case RUN_FAILURE_CAUSE::ACCELERATION_DISABLED:
      return "hardware acceleration is disabled in the firmware";
    case RUN_FAILURE_CAUSE::ACCELERATION_NOT_SUPPORTED:
      return "the processor lacks the hardware acceleration the VM needs";
    case RUN_FAILURE_CAUSE::ACCELERATION_IN_USE:
      return "another hypervisor holds hardware acceleration";
    case RUN_FAILURE_CAUSE::HOST_OUT_OF_MEMORY:
      return "the host has not enough memory for the VM";
    case RUN_FAILURE_CAUSE::SESSION_LOCKED:
      return "the VM's session is locked";
    case RUN_FAILURE_CAUSE::OTHER:
      break;
  }
  return "VirtualBox reported a failure";
}

RUN_FAILURE classify_run_failure(const RUN_RESULT& result, VBOX_VM& vm) {
  using CAUSE = RUN_FAILURE_CAUSE;
  using KIND = RUN_RESULT::KIND;
  const int r = result.code();
  if (r == VBOX_SERVICE_UNAVAILABLE) {
    return {.cause = CAUSE::SERVICE_CRASHED,
            .note =
                "    VboxSvc crashed while attempting to restore the current snapshot.  This "
                "is a critical\n"
                "    operation and this job cannot be recovered.\n",
            .status = ERR_EXEC,
            .cleanup = true};
  }
  if (result.kind == KIND::NEEDS_CLEAN_ENVIRONMENT) {
    return retry_later(CAUSE::NEEDS_CLEAN_ENVIRONMENT,
                       "    KELDO will be notified that it needs to clean up the environment.\n"
                       "    This is a temporary problem and so this job will be rescheduled for "
                       "another time.\n",
                       CLEANUP_REASON);
  }
  if (r == ERR_INVALID_PARAM) {
    // Standalone, no client is too old: what is missing is the client itself.
    return retry_later(CAUSE::GUEST_NEEDS_ACCELERATION, "",
                       vm.options().standalone ? STANDALONE_64_BIT_REASON
                                               : "Please upgrade KELDO to the latest version.");
  }
  if (result.kind == KIND::LEFTOVER_NOT_STOPPED) {
    return retry_later(CAUSE::LEFTOVER_VM_RUNNING,
                       "   NOTE: VM was already running.\n"
                       "    KELDO will be notified that it needs to clean up the environment.\n"
                       "    This might be a temporary problem and so this job will be "
                       "rescheduled for another time.\n",
                       CLEANUP_REASON);
  }
  if (result.kind == KIND::TOOL_TIMED_OUT) {
    // A tool that hung is a condition of the host, not of the task.
    return retry_later(CAUSE::TOOL_TIMED_OUT,
                       "   NOTE: VirtualBox did not answer in time.\n"
                       "    This might be a temporary problem and so this job will be "
                       "rescheduled for another time.\n",
                       "VM Hypervisor did not answer in a timely fashion.");
  }
  if (result.kind == KIND::REGISTER_ONLY) {
    // Registering only: the VM stays registered with its disk, for the developer to use.
    return {.cause = CAUSE::REGISTERED_ONLY, .status = r};
  }
  if (r == ERR_FILE_MISSING && vm.options().enable_isocontextualization &&
      vm.state.guest_additions_iso.empty()) {
    // The job attaches the Guest Additions ISO and this host has none: it cannot run here.
    return {.cause = CAUSE::NO_GUEST_ADDITIONS_ISO,
            .note =
                "   NOTE: This job needs VirtualBox's Guest Additions ISO image "
                "(VBoxGuestAdditions.iso),\n"
                "    but VirtualBox reports none on this computer (its 'Default Guest "
                "Additions ISO' is empty).\n"
                "    Installing VirtualBox's Guest Additions package makes such jobs run.\n",
            .status = r,
            .cleanup = true};
  }
  if (vm.state.host_conditions.kernel_driver_missing ||
      vbox::mentions_missing_kernel_driver(vm.state.vm_log_excerpt)) {
    // A host problem the volunteer can mend (a kernel update often leaves the module unbuilt):
    // the VM is kept for the next try, the task never fails for it.
    return retry_later(CAUSE::KERNEL_DRIVER_MISSING,
                       std::string("   NOTE: ") + vbox::KERNEL_DRIVER_MISSING_MESSAGE + "\n",
                       vbox::KERNEL_DRIVER_MISSING_MESSAGE);
  }
  if (vm.state.host_conditions.vm_process_died_early && vm.state.vm_log_excerpt.empty()) {
    // Nothing of the job's VM ran: the host is at fault, the VM is kept for the next try.
    return retry_later(CAUSE::VM_PROCESS_DIED_EARLY,
                       std::string("   NOTE: ") + vbox::VM_PROCESS_DIED_EARLY_MESSAGE + "\n",
                       vbox::VM_PROCESS_DIED_EARLY_MESSAGE);
  }
  if (vm.is_logged_failure_vm_extensions_disabled()) {
    return {.cause = CAUSE::ACCELERATION_DISABLED,
            .note = hw_acceleration_disabled_note(),
            .status = ERR_EXEC,
            .cleanup = true};
  }
  if (vm.is_logged_failure_vm_extensions_not_supported()) {
    return {.cause = CAUSE::ACCELERATION_NOT_SUPPORTED,
            .note =
                "   NOTE: VirtualBox has reported an improperly configured virtual machine. "
                "It was configured to require\n"
                "    hardware acceleration for virtual machines, but your processor does "
                "not support the required feature.\n"
                "    Please report this issue to the project so that it can be "
                "addresssed.\n",
            .status = r,
            .cleanup = true};
  }
  if (vm.is_logged_failure_vm_extensions_in_use()) {
    return retry_later(CAUSE::ACCELERATION_IN_USE,
                       "   NOTE: VirtualBox hypervisor reports that another hypervisor has "
                       "locked the hardware acceleration\n"
                       "    for virtual machines feature in exclusive mode.\n",
                       "Forign VM Hypervisor locked hardware acceleration features.");
  }
  if (vm.is_logged_failure_host_out_of_memory()) {
    return retry_later(CAUSE::HOST_OUT_OF_MEMORY,
                       "   NOTE: VirtualBox has failed to allocate enough memory to start the "
                       "configured virtual machine.\n"
                       "    This might be a temporary problem and so this job will be "
                       "rescheduled for another time.\n",
                       "VM Hypervisor was unable to allocate enough memory to start VM.");
  }
  if (vm.is_virtualbox_error_recoverable(r)) {
    return retry_later(CAUSE::SESSION_LOCKED,
                       "   NOTE: VM session lock error encountered.\n"
                       "    KELDO will be notified that it needs to clean up the environment.\n"
                       "    This might be a temporary problem and so this job will be "
                       "rescheduled for another time.\n",
                       CLEANUP_REASON);
  }
  // The task fails for good: the VM goes, and the hypervisor's logs tell what happened.
  return {.cause = CAUSE::OTHER, .status = r, .cleanup = true, .dump_logs = true};
}

namespace {

// What an earlier run of the wrapper may have left when it was stopped before its task ended.
OUTCOME take_over_from_an_interrupted_run(const TASK_OPTIONS& task, VBOX_VM& vm) {
  // The guest finished, but the wrapper was stopped while ending the task (before or during
  // the clean-up, possibly after it had already removed the VM's media): end the task now,
  // as the loop would have.
  OUTCOME o = completion_outcome(task, vm);
  if (o.ends()) return o;

  // The checkpoint file is written once the VM is online. A VM registered without one comes
  // from a creation or start that never completed, and may lack disks, devices or the shared
  // folder: remove it, keeping the media files, so that it is created anew.
  if (vm.os().file_exists(CHECKPOINT_FILENAME) || vm.is_registered() != 0) return o;
  dravik_log("Removing the VM of a start that did not complete.\n");
  vm.poll(false);
  vm.find_leftover_vm_process();
  if (vm.state.vm_powered_on) vm.poweroff();
  vm.deregister_vm(false);
  return o;
}

// True when the VM log exists and was written at or after `since`: only such a log tells why
// this start failed. A log left by an earlier start would give every later start its class.
bool vm_log_written_since(const VBOX_VM& vm, time_t since) {
  time_t mtime = 0;
  return vm.os().file_mtime(vm.options().job_vm_name + "/Logs/VBox.log", mtime) && mtime >= since;
}

// The checkpoint's snapshot is gone, so the guest starts from its disk and the work since its
// first start is lost. The elapsed time (and the progress that job_duration derives from it)
// counts that work: it starts again from 0, or the task would end early. The CPU time was
// spent and already reported, and the client adds it up: it stays as the base, so the
// reported CPU time never goes backwards. The guest's progress file, as the lost run left it,
// is not read as progress until the guest writes another. The checkpoint file says so at
// once, in case this run ends before the VM is online.
void start_afresh(WRAPPER& w) {
  dravik_log(
      "The checkpoint's snapshot is gone; starting the guest afresh from its disk (elapsed "
      "time %f s of lost work reset to 0, CPU time %f s kept).\n",
      w.elapsed_time, w.checkpoint_cpu_time);
  w.elapsed_time = 0;
  w.last_trickle_report_time = 0;
  w.fraction_done = 0;
  set_aside_stale_progress(w.task, w.vm);
  write_checkpoint(w.elapsed_time, w.checkpoint_cpu_time, w.vm);
}

// Checks the media the VM is built from, which the job must bring into the slot: the disk
// image, or with ISO contextualization the ISO image and the cache disk (the floppy image is
// the wrapper's own). 0, or -163 after a line naming the first that is missing or is not a
// regular file: VirtualBox would only fail on it later, without its name.
int check_media(const VM_JOB_OPTIONS& job) {
  struct MEDIUM {
    const char* what;
    const std::string& file;
    bool needed;
  };
  const MEDIUM media[] = {
      {"disk image", job.disk_image_filename, !job.enable_isocontextualization},
      {"ISO image", job.iso_image_filename, job.enable_isocontextualization},
      {"cache disk", job.cache_image_filename,
       job.enable_isocontextualization && job.enable_cache_disk},
  };
  for (const MEDIUM& m : media) {
    if (!m.needed) continue;
    struct stat st;
    if (keldo_stat(m.file.c_str(), st) != 0) {
      dravik_log("ERROR: the %s %s is missing from the slot directory (%s): no VM is built.\n",
                 m.what, m.file.c_str(), strerror(errno));
      return ERR_FILE_MISSING;
    }
    if (!S_ISREG(st.st_mode)) {
      dravik_log("ERROR: the %s %s is not a regular file (%s): no VM is built.\n", m.what,
                 m.file.c_str(), S_ISDIR(st.st_mode) ? "a directory" : "not a file of data");
      return ERR_FILE_MISSING;
    }
  }
  return 0;
}

// The ending for a quit or abort that came during the bring-up.
OUTCOME stopped_bringup(CLIENT& client) {
  dravik_log("The client asked the task to stop while the VM was coming up.\n");
  return client_request_outcome(client);
}

}  // namespace

OUTCOME wrapper_bringup(WRAPPER& w) {
  VBOX_VM& vm = w.vm;
  CLIENT& client = w.keldo();
  // Every command and wait from here to the ending gives way to a quit or abort (or the
  // client's death) within a second, however long the tool hangs.
  stop_vm_on_client_request(vm, client);
  // Nothing is built, taken over or removed in a slot that cannot be written: the VM's files,
  // the checkpoint file and the task's end could not be kept there. The host is at fault, not
  // the task: try again later.
  if (vm.probe_slot()) return host_condition_outcome(vm, OUTCOME::KEEP);
  OUTCOME o = take_over_from_an_interrupted_run(w.task, vm);
  if (o.ends()) return o;
  if (client_asks_to_stop(client)) return stopped_bringup(client);
  // Checked after the take-over: a task whose guest finished ends as it finished, even when its
  // clean-up had already removed the media.
  if (int missing = check_media(vm.options())) {
    // A VM of an earlier run of this task goes with the task; with none, nothing is cleaned.
    return OUTCOME::finish(missing, vm.is_registered() == 0 ? OUTCOME::REMOVE : OUTCOME::KEEP);
  }

  time_t started = static_cast<time_t>(vm.os().now());
  // A checkpoint with elapsed time was written after a snapshot, even if the CPU time it
  // records is still 0.
  RUN_RESULT result = vm.run(w.checkpoint_cpu_time > 0 || w.elapsed_time > 0);
  if (vm.state.snapshot_missing) start_afresh(w);
  if (client_asks_to_stop(client)) return stopped_bringup(client);
  // The first report to the client carries the progress the task had, not 0: from the elapsed
  // time of the checkpoint, or the guest's progress file as the last run left it.
  update_fraction_done(w);
  if (!result.is_started()) {
    // A full disk or a missing tool is the host's, whatever the failure looks like.
    o = host_condition_outcome(vm, OUTCOME::POWER_OFF);
    if (o.ends()) return o;
    // Classify on the log as it is now, not on the excerpt of a poll made before the failure,
    // and only on a log this start wrote.
    vm.get_vm_log(vm.state.vm_log_excerpt, true, 8192);
    if (!vm_log_written_since(vm, started)) vm.state.vm_log_excerpt.clear();
    RUN_FAILURE f = classify_run_failure(result, vm);
    dravik_log("The VM was not started: %s (%d).\n", run_failure_cause_text(f.cause),
               result.code());
    return failed_run_outcome(w, f);
  }

  dravik_log("Reporting VM Process ID to KELDO.\n");
  client.report_status_aux(w.checkpoint_cpu_time, w.checkpoint_cpu_time, w.fraction_done,
                           vm.state.vm_process_id, 0, 0);

  HOST& host = vm.os();
  double deadline = host.now() + ONLINE_TIMEOUT;
  do {
    vm.poll(false);
    if (client_asks_to_stop(client)) return stopped_bringup(client);
    if (vm.state.vm_powered_on && !vm.state.vm_restoring) break;
    host.sleep(1.0);
  } while (deadline >= host.now());
  vm.lower_vm_process_priority();
  vm.poll(true);
  if (host.now() >= deadline) {
    dravik_log("NOTE: VM failed to enter an online state within the timeout period.\n");
    dravik_log(
        "  This might be a temporary problem and so this job will be rescheduled for another "
        "time.\n");
    o = OUTCOME::temporary_exit(TEMPORARY_EXIT_DELAY,
                                "VM Hypervisor failed to enter an online state in a timely "
                                "fashion.",
                                false, OUTCOME::POWER_OFF);
    o.reset_priority = true;
    return o;
  }

  // The link follows the client's wish from the start: a cable pulled by an earlier run of
  // the task stays pulled in the VM's settings until it is plugged back.
  if (vm.options().enable_network) vm.set_network_access(!client.network_suspended());
  set_floppy_image(w.aid, vm);
  set_web_graphics_url(vm, client);
  set_remote_desktop_info(vm, client);
  write_checkpoint(w.elapsed_time, w.checkpoint_cpu_time, vm);
  o = host_condition_outcome(vm, OUTCOME::POWER_OFF);
  if (o.ends()) return o;
  w.apply_preferences = true;
  return OUTCOME::go_on();
}
