// VBOX_VM: bringing the VM up, starting, pausing, resuming and powering it off, following its
// state once a second, and the VM process's priority.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "dravik/command_line.h"
#include "dravik/vbox_helpers.h"
#include "dravik/vbox_vm.h"
#include "support/error_numbers.h"
#include "support/procinfo.h"
#include "support/util.h"

namespace {

constexpr unsigned int kTimeout = 45;
constexpr int kCleanEnvironment = -1000;  // asks the main program for a clean VM environment
constexpr int kStartTries = 46;
constexpr auto kPoweroffWait = std::chrono::seconds(300);

// The last VM state name that `poll` reported; shared by every VBOX_VM of the process.
std::string vmstate_old = "poweroff";

}  // namespace

int VBOX_VM::run(bool from_snapshot) {
  int retval = is_registered();
  if (retval == ERR_TIMEOUT) return kCleanEnvironment;
  if (retval == ERR_NOT_FOUND) {
    if (is_vm_machine_configuration_available()) {
      retval = register_vm();
    } else {
      if (is_hdd_registered()) {
        retval = deregister_stale_vm();
        if (retval) return retval;
      }
      retval = create_vm();
      // A creation that stopped half-way leaves no half-made VM behind for the next start;
      // the media files stay.
      if (retval) {
        bool (*stop)() = stop_requested;
        stop_requested = nullptr;  // the removal must run to its end
        target_vm_name = job_vm_name;
        deregister_vm(false);
        stop_requested = stop;
      }
    }
    if (retval) return retval;
  }

  if (register_only) return ERR_FOPEN;

  target_vm_name = job_vm_name;
  poll(false);
  if (vm_powered_on && poweroff()) return ERR_NOT_EXITED;
  if (stop_requested && stop_requested()) return VBM_STOPPED;

  if (from_snapshot) {
    retval = restore_snapshot();
    if (retval) return retval;
  }
  return start();
}

int VBOX_VM::start() {
  char buf[256];
  fprintf(stderr, "%s Starting VM.\n", vbox::prefix(buf));
  // The start begins a new VM log whose time stamps count from zero again: relay its guest
  // lines from its beginning, not only those later than the last line of the log it replaces.
  last_guest_log_hour = 0;
  last_guest_log_minute = 0;
  last_guest_log_second = 0;
  last_guest_log_millisecond = 0;
  std::string tmpl = "startvm \"{target_vm_name}\"";
  if (run_headless) tmpl += " --type headless";
  VBM_COMMAND command = vbm_command(tmpl, {{"target_vm_name", target_vm_name}});
  std::string output;
  int retval = vbm_popen(command, output, "start VM", true, false, 0, true);
  poll_schedule.ask_next = true;
  if (retval) {
    fprintf(stderr, "%s VM failed to start.\n", vbox::prefix(buf));
    return retval;
  }
  for (int i = 0; i < kStartTries; i++) {
    if (stop_requested && stop_requested()) return VBM_STOPPED;
    keldo_sleep(1.0);
    // Only an id read from the log now counts, not one left from an earlier start.
    if (get_vm_process_id() == 0) {
      fprintf(stderr, "%s Successfully started VM. (PID = '%d')\n", vbox::prefix(buf),
              vm_process_id);
      return 0;
    }
  }
  fprintf(stderr, "%s VM failed to start.\n", vbox::prefix(buf));
  return ERR_TIMEOUT;
}

int VBOX_VM::get_vm_process_id() {
  std::string log;
  if (get_vm_log(log, false, 8192)) return ERR_NOT_FOUND;
  int pid = 0;
  if (!vbox::parse_process_id(log, pid)) return ERR_NOT_FOUND;
  vm_process_id = pid;
  return 0;
}

int VBOX_VM::poweroff() {
  char buf[256];
  fprintf(stderr, "%s Powering off VM.\n", vbox::prefix(buf));
  if (!vm_powered_on) return 0;

  VBM_COMMAND command = vbm_command("controlvm \"{target_vm_name}\" poweroff",
                                    {{"target_vm_name", target_vm_name}});
  std::string output;
  int retval = vbm_popen(command, output, "poweroff VM", true, false, kTimeout, true);
  if (retval == 0) {
    auto deadline = std::chrono::steady_clock::now() + kPoweroffWait;
    for (;;) {
      poll(false);
      if (!vm_powered_on && !vm_saving) break;
      keldo_sleep(1.0);
      if (std::chrono::steady_clock::now() > deadline) break;
    }
  }

  if (vm_powered_on) {
    fprintf(stderr, "%s VM did not power off when requested.\n", vbox::prefix(buf));
    // Without the VM's own process id there is nothing that may be signalled.
    retval = vm_process_id > 0 ? kill_program(vm_process_id) : ERR_KILL;
    if (retval) {
      fprintf(stderr, "%s VM was NOT successfully terminated.\n", vbox::prefix(buf));
      return retval;
    }
    fprintf(stderr, "%s VM was successfully terminated.\n", vbox::prefix(buf));
    return 0;
  }
  fprintf(stderr, "%s Successfully powered off VM.\n", vbox::prefix(buf));
  return 0;
}

int VBOX_VM::pause() {
  reset_vm_process_priority();
  VBM_COMMAND command =
      vbm_command("controlvm \"{target_vm_name}\" pause", {{"target_vm_name", target_vm_name}});
  std::string output;
  int retval = vbm_popen(command, output, "pause VM", true, true, kTimeout, true);
  poll_schedule.ask_next = true;
  if (retval == 0) vm_paused = true;
  return retval;
}

int VBOX_VM::resume() {
  lower_vm_process_priority();
  VBM_COMMAND command =
      vbm_command("controlvm \"{target_vm_name}\" resume", {{"target_vm_name", target_vm_name}});
  std::string output;
  int retval = vbm_popen(command, output, "resume VM", true, true, kTimeout, true);
  poll_schedule.ask_next = true;
  if (retval == 0) vm_paused = false;
  return retval;
}

void VBOX_VM::lower_vm_process_priority() {
  if (vm_process_id <= 0) return;
  setpriority(PRIO_PROCESS, static_cast<id_t>(vm_process_id), 10);
  char buf[256];
  fprintf(stderr, "%s Lowering VM Process priority.\n", vbox::prefix(buf));
}

void VBOX_VM::reset_vm_process_priority() {
  if (vm_process_id <= 0) return;
  setpriority(PRIO_PROCESS, static_cast<id_t>(vm_process_id), 0);
  char buf[256];
  fprintf(stderr, "%s Restoring VM Process priority.\n", vbox::prefix(buf));
}

void VBOX_VM::cleanup() {
  // The flags may be older than the VM's state (a start that found no process id never
  // polled): a VM left running could be neither powered off nor unregistered.
  poll(false);
  poweroff();
  deregister_vm(true);
  keldo_sleep(5.0);
}

// Whether this poll must ask the tool for the state. The main loop's polls (log_state) skip
// it while nothing can have changed: the VM process is there, the VM log has shown no new
// state-change line, dravik has not acted on the VM, and the last query is younger than
// poll_interval seconds. Every other poll asks.
bool VBOX_VM::poll_must_ask(bool log_state, bool process_gone) {
  POLL_SCHEDULE& ps = poll_schedule;
  if (!log_state || !ps.reported || poll_interval <= 1 || ps.ask_next || process_gone) {
    return true;
  }
  std::string copy = log_slot_directory() + "/VBox.log";
  if (vbox::refresh_log_copy(log_slot_directory() + "/" + job_vm_name + "/Logs/VBox.log", copy)) {
    return true;
  }
  long lines = vbox::log_copy_state_lines(copy);
  if (lines <= 0) {
    // A VirtualBox whose log shows no state changes: every poll asks.
    if (!ps.fallback_said && vm_powered_on) {
      char buf[256];
      fprintf(stderr,
              "%s The VM log shows no state changes; asking VirtualBox for the state every "
              "second.\n",
              vbox::prefix(buf));
      ps.fallback_said = true;
    }
    return true;
  }
  if (lines != ps.state_lines) return true;
  return dtime() - ps.last_query >= poll_interval;
}

void VBOX_VM::poll(bool log_state) {
  char buf[256];
  bool process_gone = false;
  if (vm_process_id && !process_exists(vm_process_id)) {
    process_gone = true;
    fprintf(stderr, "%s Status Report: virtualbox/vboxheadless is no longer running.\n",
                vbox::prefix(buf));
  }

  if (poll_must_ask(log_state, process_gone)) {
    poll_schedule.ask_next = false;
    poll_schedule.last_query = dtime();
    if (log_state) poll_schedule.reported = true;
    VBM_COMMAND command = vbm_command("showvminfo \"{target_vm_name}\" --machinereadable ",
                                      {{"target_vm_name", target_vm_name}});
    std::string output, state;
    int retval = vbm_popen(command, output, "VM state", false, false, kTimeout, false);
    if (retval == 0 && vbox::parse_vm_state(output, state)) {
      vbox::VM_STATE_FLAGS flags = vbox::vm_state_flags(state);
      vm_powered_on = flags.powered_on;
      vm_paused = flags.paused;
      vm_saving = flags.saving;
      vm_restoring = flags.restoring;
      vm_crashed = flags.crashed;
      if (log_state) {
        if (!flags.known) {
          fprintf(stderr, "%s VM is no longer is a running state. It is in '%s'.\n",
                  vbox::prefix(buf), state.c_str());
        }
        if (state != vmstate_old) {
          fprintf(stderr, "%s VM state change detected. (old = '%s', new = '%s')\n",
                  vbox::prefix(buf), vmstate_old.c_str(), state.c_str());
          vmstate_old = state;
        }
      }
    } else {
      // No answer: the next poll asks again.
      poll_schedule.ask_next = true;
    }
  }

  get_vm_log(vm_log_excerpt, true, 8192);
  // The state lines as of this answer; any later one makes the next poll ask.
  poll_schedule.state_lines = vbox::log_copy_state_lines(log_slot_directory() + "/VBox.log");
  dump_vmguestlog_entries();
}
