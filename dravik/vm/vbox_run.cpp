// VBOX_VM: starting, pausing, resuming and powering off the VM, following its state once a
// second, and the VM process's priority. Calls no other operation file of VBOX_VM.


#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/log.h"
#include "dravik/vm/vbm_command.h"
#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_log_copy.h"
#include "dravik/vm/vbox_vm.h"
#include "support/error_numbers.h"
#include "support/procinfo.h"

namespace {

constexpr int kStartTries = 46;
constexpr double kPoweroffWait = 300;  // seconds
constexpr int kKillWaitTicks = 50;     // tenths of a second a killed VM process may take to go
// While the events (the VM log's state lines, the VM process's end, the client's requests)
// make sense, the state query is only their cross-check. Every real `showvminfo` costs about
// 0.1 s of CPU (the tool's processes and its service); one in three minutes keeps the whole
// cost of watching a VM, with dravik's own work, under 0.15 % of a core.
constexpr double kCrossCheckInterval = 180;  // seconds
// VirtualBox writes the state lines of a pause or resume before the command returns; a log
// without them this long after is not being followed.
constexpr double kStateLineWait = 10;  // seconds

// The last VM state name that `poll` reported; shared by every VBOX_VM of the process.
std::string vmstate_old = "poweroff";

constexpr std::string_view kStateLinePrefix = "Changing the VM state from '";

// The VMM's state names, as the VM log writes them.
bool is_vmm_state(std::string_view name) {
  static const char* const kNames[] = {"CREATING",
                                       "CREATED",
                                       "LOADING",
                                       "POWERING_ON",
                                       "RESUMING",
                                       "RUNNING",
                                       "RUNNING_LS",
                                       "RESETTING",
                                       "RESETTING_LS",
                                       "SOFT_RESETTING",
                                       "SOFT_RESETTING_LS",
                                       "SUSPENDING",
                                       "SUSPENDING_LS",
                                       "SUSPENDING_EXT_LS",
                                       "SUSPENDED",
                                       "SUSPENDED_LS",
                                       "SUSPENDED_EXT_LS",
                                       "SAVING",
                                       "DEBUGGING",
                                       "DEBUGGING_LS",
                                       "POWERING_OFF",
                                       "POWERING_OFF_LS",
                                       "OFF",
                                       "OFF_LS",
                                       "FATAL_ERROR",
                                       "FATAL_ERROR_LS",
                                       "GURU_MEDITATION",
                                       "GURU_MEDITATION_LS",
                                       "LOAD_FAILURE",
                                       "TERMINATED",
                                       "DESTROYING"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// The new state of one state line (from its prefix to its end, without the line feed): the
// name after "' to '"; a reason in parentheses or a period may follow. "" when the line does
// not read so.
std::string parse_state_line(std::string_view line) {
  std::string_view rest = line.substr(kStateLinePrefix.size());
  size_t end_old = rest.find('\'');
  if (end_old == std::string_view::npos || !is_vmm_state(rest.substr(0, end_old))) return "";
  rest.remove_prefix(end_old);
  constexpr std::string_view kTo = "' to '";
  if (rest.substr(0, kTo.size()) != kTo) return "";
  rest.remove_prefix(kTo.size());
  size_t end_new = rest.find('\'');
  if (end_new == std::string_view::npos || !is_vmm_state(rest.substr(0, end_new))) return "";
  std::string_view after = rest.substr(end_new + 1);
  while (!after.empty() && (after.back() == '\r' || after.back() == ' ')) after.remove_suffix(1);
  if (!after.empty() && after != "." &&
      !(after.front() == ' ' && after.size() > 2 && after[1] == '(' && after.back() == ')')) {
    return "";
  }
  return std::string(rest.substr(0, end_new));
}

// The events stopped making sense: from now on every poll_interval asks (and the next poll
// does), said once.
void fall_back(VBOX_VM& vm, const std::string& reason) {
  VM_RUN_STATE::POLL_SCHEDULE& ps = vm.state.poll_schedule;
  if (ps.events_failed) return;
  ps.ask_next = true;
  ps.events_failed = true;
  dravik_log("Asking VirtualBox for the VM state every %d seconds again: %s.\n",
             vm.options().poll_interval, reason.c_str());
}

// Reads the state lines that the copy of the VM log gained since the last call (those still
// in its tail): the newest one's new state becomes `log_state`; an unreadable one ends the
// trust in the events. A line not yet ended waits for the next call. Clears the line due after
// an own action once one came.
void follow_state_lines(VBOX_VM& vm, const std::string& copy) {
  VM_RUN_STATE::POLL_SCHEDULE& ps = vm.state.poll_schedule;
  long lines = vbox::log_copy_state_lines(vm.state.log_copies, copy);
  const std::string* tail = vbox::log_copy_tail(vm.state.log_copies, copy);
  if (lines < 0 || !tail) return;
  if (lines < ps.parsed_lines) ps.parsed_lines = lines;
  if (ps.line_due_by >= 0 && lines > ps.lines_at_action) ps.line_due_by = -1;
  long fresh = lines - ps.parsed_lines;
  if (fresh <= 0) return;
  // The fresh lines' starts, newest first, as far as the tail reaches back.
  std::vector<size_t> starts;
  for (size_t at = tail->rfind(kStateLinePrefix);
       at != std::string::npos && static_cast<long>(starts.size()) < fresh;
       at = at ? tail->rfind(kStateLinePrefix, at - 1) : std::string::npos) {
    starts.push_back(at);
  }
  long done = 0;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    size_t eol = tail->find('\n', *it);
    if (eol == std::string::npos) break;  // still being written
    std::string_view line(tail->data() + *it, eol - *it);
    // A VM log written on Windows ends its lines with CR LF.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string next = parse_state_line(line);
    if (next.empty()) {
      fall_back(vm, "the VM log has a state line it cannot read: " + log_value(line));
    } else {
      ps.log_state = next;
    }
    done++;
  }
  // Lines no longer in the tail are passed over; an unended one is read next time.
  ps.parsed_lines = lines - (static_cast<long>(starts.size()) - done);
}

// Whether the tool's state and the newest state line say the same: a running VM or a paused
// one is each named so by both. Transitions and other states are not compared.
bool tool_contradicts_log(const std::string& log_state, const std::string& vmstate) {
  bool log_running = log_state == "RUNNING" || log_state == "RUNNING_LS";
  bool log_paused =
      log_state == "SUSPENDED" || log_state == "SUSPENDED_LS" || log_state == "SUSPENDED_EXT_LS";
  if (log_running) return vmstate != "running" && vmstate != "livesnapshotting";
  if (log_paused) return vmstate != "paused";
  return false;
}

}  // namespace

int VBOX_VM::start() {
  dravik_log("Starting VM.\n");
  // The start begins a new VM log whose time stamps count from zero again: relay its guest
  // lines from its beginning, not only those later than the last line of the log it replaces.
  state.last_guest_log_hour = 0;
  state.last_guest_log_minute = 0;
  state.last_guest_log_second = 0;
  state.last_guest_log_millisecond = 0;
  state.host_conditions.paused_by_wrapper = false;
  state.host_conditions.stopped_since = -1;
  state.host_conditions.hung = false;
  state.host_conditions.kernel_driver_missing = false;
  state.host_conditions.vm_process_died_early = false;
  // A new VM log: its events are trusted afresh.
  state.poll_schedule.events_failed = false;
  state.poll_schedule.line_due_by = -1;
  state.poll_schedule.log_state.clear();
  std::string tmpl = "startvm \"{target_vm_name}\"";
  if (options().run_headless) tmpl += " --type headless";
  VBM_COMMAND command = vbm_command(tmpl, {{"target_vm_name", target_vm_name_}});
  std::string output;
  int retval = vbm_popen(command, output,
                         {.label = "start VM", .retry_any = false, .timeout = VBM_START_TIMEOUT});
  state.poll_schedule.ask_next = true;
  if (retval) {
    dravik_log("VM failed to start.\n");
    // The VM process may die before it writes any log: the launcher's warning (or the
    // process's error) in the start's own output is then all there is to tell why.
    state.host_conditions.kernel_driver_missing = vbox::mentions_missing_kernel_driver(output);
    state.host_conditions.vm_process_died_early =
        output.find("has terminated unexpectedly during startup") != std::string::npos;
    return retval;
  }
  for (int i = 0; i < kStartTries; i++) {
    if (stop_requested && stop_requested()) return VBM_STOPPED;
    os().sleep(1.0);
    // Only an id read from the log now counts, not one left from an earlier start.
    if (get_vm_process_id() == 0) {
      dravik_log("Successfully started VM. (PID = '%d')\n", state.vm_process_id);
      return 0;
    }
  }
  dravik_log("VM failed to start.\n");
  return ERR_TIMEOUT;
}

int VBOX_VM::get_vm_process_id() {
  std::string log;
  if (get_vm_log(log, false, 8192)) return ERR_NOT_FOUND;
  int pid = 0;
  if (!vbox::parse_process_id(log, pid)) return ERR_NOT_FOUND;
  state.vm_process_id = pid;
  return 0;
}

int VBOX_VM::poweroff() {
  dravik_log("Powering off VM.\n");
  if (!state.vm_powered_on) return 0;

  int retval;
  if (state.host_conditions.hung && state.vm_process_id > 0) {
    // A stopped process answers nothing: the command would only wait for its time-out.
    dravik_log("The VM process is hung: ending it without asking VirtualBox.\n");
    retval = ERR_TIMEOUT;
  } else {
    VBM_COMMAND command = vbm_command("controlvm \"{target_vm_name}\" poweroff",
                                      {{"target_vm_name", target_vm_name_}});
    std::string output;
    retval = vbm_popen(command, output, {.label = "poweroff VM", .retry_any = false});
  }
  // A VM that stopped by itself since the last poll refuses the command ("not currently
  // running"): look again before killing anything.
  if (retval) poll(false);
  if (retval == 0) {
    // No longer than the tool's time is limited to (limit_tool_time): past it, no poll could
    // see the VM go.
    double deadline = os().monotonic() + kPoweroffWait;
    if (tool_deadline_ >= 0 && tool_deadline_ < deadline) deadline = tool_deadline_;
    for (;;) {
      poll(false);
      if (!state.vm_powered_on && !state.vm_saving) break;
      os().sleep(1.0);
      if (os().monotonic() > deadline) break;
    }
  }

  if (state.vm_powered_on) {
    dravik_log("VM did not power off when requested.\n");
    // Without the VM's own process id there is nothing that may be signalled.
    retval = state.vm_process_id > 0 ? os().kill_process(state.vm_process_id) : ERR_KILL;
    if (retval) {
      dravik_log("VM was NOT successfully terminated.\n");
      return retval;
    }
    dravik_log("VM was successfully terminated.\n");
    // The signal takes a moment; then VirtualBox's state is read again, so what follows (the
    // removal, the next start) sees a VM that is off.
    for (int i = 0; i < kKillWaitTicks && os().process_exists(state.vm_process_id); i++) {
      os().sleep(0.1);
    }
    poll(false);
    return 0;
  }
  dravik_log("Successfully powered off VM.\n");
  return 0;
}

void VBOX_VM::find_leftover_vm_process() {
  if (!state.vm_powered_on) return;
  if (state.vm_process_id <= 0) get_vm_process_id();
  if (state.vm_process_id <= 0 || !os().process_stopped(state.vm_process_id)) return;
  // Nobody continues the process of a run that is over: it is hung from the start.
  dravik_log("The VM process left by an earlier run (PID = '%d') is stopped: ending it.\n",
             state.vm_process_id);
  state.host_conditions.hung = true;
}

bool VBOX_VM::vm_process_hung() {
  VM_RUN_STATE::HOST_CONDITIONS& h = state.host_conditions;
  if (h.hung) return true;
  if (state.vm_process_id <= 0 || !os().process_stopped(state.vm_process_id)) {
    h.stopped_since = -1;
    return false;
  }
  // Stopped at two looks VM_HUNG_GRACE apart, and without CPU time in between: a process that
  // was continued meanwhile (and stopped again) has gained some.
  double cpu = os().process_tree_cpu_time(state.vm_process_id);
  double now = os().monotonic();
  if (h.stopped_since < 0 || cpu != h.stopped_cpu_time) {
    h.stopped_since = now;
    h.stopped_cpu_time = cpu;
    return false;
  }
  if (now - h.stopped_since < VM_HUNG_GRACE) return false;
  h.hung = true;
  dravik_log(
      "ERROR: The VM process (PID = '%d') has been stopped for %d seconds without using "
      "CPU time: the VM is hung.\n",
      state.vm_process_id, static_cast<int>(now - h.stopped_since));
  return true;
}

int VBOX_VM::pause() {
  reset_vm_process_priority();
  return set_paused(true);
}

int VBOX_VM::resume() {
  lower_vm_process_priority();
  return set_paused(false);
}

int VBOX_VM::set_paused(bool paused) {
  VBM_COMMAND command = vbm_command(
      paused ? "controlvm \"{target_vm_name}\" pause" : "controlvm \"{target_vm_name}\" resume",
      {{"target_vm_name", target_vm_name_}});
  std::string output;
  int retval = vbm_popen(command, output, {.label = paused ? "pause VM" : "resume VM"});
  state.poll_schedule.ask_next = true;
  if (retval == 0) {
    state.vm_paused = paused;
    state.host_conditions.paused_by_wrapper = paused;
    long lines = vbox::log_copy_state_lines(state.log_copies, log_slot_directory() + "/VBox.log");
    if (lines > 0) {
      state.poll_schedule.line_due_by = os().now() + kStateLineWait;
      state.poll_schedule.lines_at_action = lines;
    }
  }
  return retval;
}

void VBOX_VM::lower_vm_process_priority() {
  if (state.vm_process_id <= 0) return;
  os().set_process_priority(state.vm_process_id, 10);
  dravik_log("Lowering VM Process priority.\n");
}

void VBOX_VM::reset_vm_process_priority() {
  if (state.vm_process_id <= 0) return;
  os().set_process_priority(state.vm_process_id, 0);
  dravik_log("Restoring VM Process priority.\n");
}

// Whether this poll must ask the tool for the state. The main loop's polls (log_state) skip
// it while the events say nothing changed: the VM process is there, the VM log has shown no
// new state-change line, dravik has not acted on the VM (or its action's state line came), and
// the last query is younger than the cross-check interval (poll_interval seconds, when longer,
// or once the events stopped making sense). Every other poll asks.
bool VBOX_VM::poll_must_ask(bool log_state, bool process_gone) {
  VM_RUN_STATE::POLL_SCHEDULE& ps = state.poll_schedule;
  if (!log_state || !ps.reported || options().poll_interval <= 1 || ps.ask_next || process_gone) {
    return true;
  }
  std::string copy = log_slot_directory() + "/VBox.log";
  int write_error = 0;
  int retval = vbox::refresh_log_copy(
      state.log_copies, log_slot_directory() + "/" + options().job_vm_name + "/Logs/VBox.log", copy,
      os(), &write_error);
  note_write_failure(copy, write_error);
  if (retval) return true;
  long lines = vbox::log_copy_state_lines(state.log_copies, copy);
  if (lines <= 0) {
    // A VirtualBox whose log shows no state changes: every poll asks.
    if (!ps.fallback_said && state.vm_powered_on) {
      dravik_log(
          "The VM log shows no state changes; asking VirtualBox for the state every "
          "second.\n");
      ps.fallback_said = true;
    }
    return true;
  }
  long parsed = ps.parsed_lines;
  follow_state_lines(*this, copy);
  if (ps.ask_next) return true;  // the events stopped making sense just now
  // A new state line, or one that was still being written at the last look.
  if (lines != ps.state_lines || ps.parsed_lines != parsed) return true;
  double now = os().now();
  if (ps.line_due_by >= 0 && now >= ps.line_due_by) {
    ps.line_due_by = -1;
    fall_back(*this, "the VM log shows no state change " +
                         std::to_string(static_cast<int>(kStateLineWait)) +
                         " seconds after the VM was paused or resumed");
    return true;
  }
  double interval = options().poll_interval;
  if (!ps.events_failed && interval < kCrossCheckInterval) interval = kCrossCheckInterval;
  return now - ps.last_query >= interval;
}

bool VBOX_VM::vm_process_just_ended() {
  VM_RUN_STATE::PROCESS_WATCH& w = state.vm_process_watch;
  if (state.vm_process_id <= 0) return false;
  if (w.pid != state.vm_process_id) {
    w.pid = state.vm_process_id;
    w.fd.reset(os().open_process_watch(state.vm_process_id));
    w.ended = false;
  }
  if (w.ended) return false;
  bool gone;
  if (w.fd.get() >= 0) {
    gone = os().process_watch_ended(w.fd.get());
  } else {
    gone = !os().process_exists(state.vm_process_id);
  }
  w.ended = gone;
  return gone;
}

void VBOX_VM::poll(bool log_state) {
  // The pidfd tells of the end at once, also while the ended process waits to be reaped.
  vm_process_just_ended();
  bool process_gone = false;
  if (state.vm_process_id &&
      ((state.vm_process_watch.pid == state.vm_process_id && state.vm_process_watch.ended) ||
       !os().process_exists(state.vm_process_id))) {
    process_gone = true;
    dravik_log("Status Report: virtualbox/vboxheadless is no longer running.\n");
  }

  VM_RUN_STATE::POLL_SCHEDULE& ps = state.poll_schedule;
  std::string vmstate;
  bool answered = false;
  // Only a query that no event or own action prompted cross-checks the events.
  bool cross_check = false;
  if (poll_must_ask(log_state, process_gone)) {
    cross_check =
        log_state && !ps.ask_next && !process_gone && ps.line_due_by < 0 && !ps.events_failed;
    ps.ask_next = false;
    ps.last_query = os().now();
    if (log_state) ps.reported = true;
    VBM_COMMAND command = vbm_command("showvminfo \"{target_vm_name}\" --machinereadable ",
                                      {{"target_vm_name", target_vm_name_}});
    std::string output;
    int retval = vbm_popen(command, output,
                           {.label = "VM state",
                            .log_errors = false,
                            .retry_any = false,
                            .timeout = VBM_POLL_TIMEOUT,
                            .trace = false,
                            .direct = true});
    if (retval == 0 && vbox::parse_vm_state(output, vmstate)) {
      answered = true;
      vbox::VM_STATE_FLAGS flags = vbox::vm_state_flags(vmstate);
      state.vm_powered_on = flags.powered_on;
      state.vm_paused = flags.paused;
      state.vm_saving = flags.saving;
      state.vm_restoring = flags.restoring;
      state.vm_crashed = flags.crashed;
      if (log_state) {
        if (!flags.known) {
          dravik_log("VM is no longer is a running state. It is in '%s'.\n", vmstate.c_str());
        }
        if (vmstate != vmstate_old) {
          dravik_log("VM state change detected. (old = '%s', new = '%s')\n", vmstate_old.c_str(),
                     vmstate.c_str());
          vmstate_old = vmstate;
        }
      }
    } else {
      // No answer: the next poll asks again.
      ps.ask_next = true;
    }
  }

  get_vm_log(state.vm_log_excerpt, true, 8192);
  // The state lines as of this answer; any later one makes the next poll ask.
  std::string copy = log_slot_directory() + "/VBox.log";
  ps.state_lines = vbox::log_copy_state_lines(state.log_copies, copy);
  if (log_state && ps.state_lines > 0) {
    follow_state_lines(*this, copy);
    if (answered && process_gone && state.vm_powered_on) {
      fall_back(*this, "the VM process (PID = '" + std::to_string(state.vm_process_id) +
                           "') ended, but VirtualBox reports the VM '" + vmstate + "'");
    } else if (answered && cross_check && ps.parsed_lines == ps.state_lines &&
               tool_contradicts_log(ps.log_state, vmstate)) {
      fall_back(*this, "VirtualBox reports the VM '" + vmstate + "', the VM log's last state is '" +
                           ps.log_state + "'");
    }
  }
  dump_vmguestlog_entries();
}
