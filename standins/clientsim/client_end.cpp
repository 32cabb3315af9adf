// CLIENT at the task's end, and the result it leaves: the wrapper's last run reaped, the task's
// VM powered off if it still runs (and said so when that fails), the VMs left registered
// listed; the summary and its cause line printed; the result document written to the slot
// (and to --json), the timeline page to --report. Also the result's JSON form and exit status.
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "standins/clientsim/client_task.h"
#include "standins/clientsim/host_tools.h"
#include "standins/clientsim/json.h"
#include "standins/clientsim/slot.h"

namespace {

// Longest a VBoxManage query may take.
constexpr double kVBoxTimeout = 20;

// Any outcome other than the three named here reads as "interrupted", so a new outcome string
// needs its own line or the summary will call it an interruption.
std::string summary_outcome(const std::string& outcome) {
  if (outcome == "finished") return "finished";
  if (outcome == "gave_up") return "gave up";
  if (outcome == "timed_out") return "stopped at the time limit";
  return "interrupted";
}

// The summary's lines on what the task reported: its last status, the exit codes, the
// trickle-ups and where its graphics were.
std::string reported_lines(const RUN_RESULT& r) {
  std::string out;
  if (r.has_status_report) {
    char buf[160];
    // The fraction is kept as 0 to 1 and printed as a percentage: 0.4567 comes out as "45.7%
    // done". snprintf cuts the text at the buffer's end rather than overrun it.
    std::snprintf(buf, sizeof buf,
                  "  last status: %.1f%% done, cpu %.1f s, checkpoint cpu %.1f s\n",
                  r.last_report.fraction_done * 100, r.last_report.current_cpu_time,
                  r.last_report.checkpoint_cpu_time);
    out += buf;
  } else {
    out += "  no status report arrived\n";
  }
  if (!r.exit_codes.empty()) {
    out += "  exit codes:";
    for (int c : r.exit_codes) out += " " + std::to_string(c);
    out += "\n";
  }
  if (!r.trickles.empty()) {
    out += "  trickle-ups: " + std::to_string(r.trickles.size()) + " (";
    // The separator goes before every item but the first, so two trickles of varieties a and b
    // give "(a, b)".
    for (size_t i = 0; i < r.trickles.size(); i++) out += (i ? ", " : "") + r.trickles[i].variety;
    out += ")\n";
  }
  if (r.web_graphics_url) out += "  web graphics: " + *r.web_graphics_url + "\n";
  if (r.remote_desktop_addr) out += "  remote desktop: " + *r.remote_desktop_addr + "\n";
  return out;
}

// The summary's lines on the VMs the task left: those registered, and its own if it still ran.
std::string vm_lines(const RUN_RESULT& r) {
  std::string out;
  // registered_vms has three cases: unset when the list was not obtained, which prints nothing;
  // empty, which prints "none"; and filled, which prints the names and the command that removes
  // them.
  if (r.registered_vms) {
    if (r.registered_vms->empty()) {
      out += "  registered VMs: none\n";
    } else {
      out += "  registered VMs:";
      for (const auto& v : *r.registered_vms) out += " " + v;
      // Only a finished task is said to have left VMs behind; after another outcome the slot can
      // be continued, and its VM may still be wanted.
      out += r.outcome == "finished" ? "  <- left behind by a finished task\n" : "\n";
      out += "  remove them with: clientsim clean " + r.slot + "\n";
    }
  }
  // An unset vm_power_off_error next to vm_left_running means that the power-off succeeded;
  // power_off_left_vm() sets the error only when VBoxManage failed.
  if (r.vm_left_running && !r.vm_power_off_error) {
    out +=
        "  the task's VM " + r.vm_name + " was still " + r.vm_left_state + " and was powered off\n";
  } else if (r.vm_left_running) {
    out += "  the task's VM " + r.vm_name + " was still " + r.vm_left_state +
           "; powering it off failed (" + *r.vm_power_off_error + "): it is left " +
           (r.vm_state_after.empty() ? "in an unknown state" : r.vm_state_after) + "\n";
  }
  return out;
}

}  // namespace

// Records the outcome and stops the run by setting done_; the cleaning up and the summary are left
// to finish_up(). For "finished", result_.status has to be set before the call, as
// take_finish_marker() does, because the timeline text is built from it here and a missing status
// would read as 0.
void CLIENT::end_task(const std::string& outcome) {
  result_.outcome = outcome;
  std::string text = outcome == "finished"
                         ? "finished with status " + std::to_string(result_.status.value_or(0))
                     : outcome == "gave_up"   ? "gave up"
                     : outcome == "timed_out" ? "time limit"
                                              : "interrupted";
  mark("end", text);
  // No restart may stay scheduled once the task has ended; live_status() would also go on
  // reporting a countdown.
  restart_pending_ = false;
  done_ = true;
}

// The order matters. The elapsed time is fixed first, so that slow VBoxManage calls do not count
// towards it. The wrapper is reaped before its VM is looked at, so that it can no longer act on
// the VM. The VM steps fill in result_, so they come before the summary and the result files that
// are made from it.
void CLIENT::finish_up() {
  result_.elapsed = elapsed();
  if (wrapper_) {
    wrapper_->kill_and_reap();
    wrapper_.reset();
  }
  // The terminal's settings go back before the summary is printed, so that it does not appear in
  // raw mode.
  if (terminal_) terminal_->restore();
  // Skipped when no wrapper was ever started, since such a run has no VM of its own to look for.
  // The VM is powered off before the listing, so the list shows what is registered afterwards.
  if (vboxmanage_available() && started_) {
    power_off_left_vm();
    list_registered_vms();
  }
  block_.remove();
  control_.close();
  display_->clear_line();
  print_summary();
  write_result_files();
}

// Runs VBoxManage in the slot with the wrapper's environment, so that it talks to the same
// VirtualBox as the task did. The first element of argv is the program's name as it sees it; the
// file that is run is vboxmanage_. "-q" keeps the version banner out of the output that is parsed.
std::string CLIENT::run_vboxmanage(const std::vector<std::string>& args, int& code) const {
  std::vector<std::string> argv = {"VBoxManage", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(vboxmanage_, argv, slot_, wrapper_environment(), kVBoxTimeout, code);
}

// An empty answer means that the state is unknown: the query failed, ran out of time, or the VM is
// not registered. Callers must not read it as "powered off".
std::string CLIENT::query_vm_state(const std::string& vm) const {
  int code = -1;
  std::string out = run_vboxmanage({"showvminfo", vm, "--machinereadable"}, code);
  return code == 0 ? parse_vm_state(out) : "";
}

void CLIENT::power_off_left_vm() {
  std::string state = query_vm_state(result_.vm_name);
  // A state counts as alive unless it is known to be at rest, so "paused" or "stopping" also leads
  // to a power-off. The prefix test takes in "aborted" and longer states such as "aborted-saved".
  // An empty state is not alive, as there may be no VM at all.
  bool alive =
      !state.empty() && state != "poweroff" && state != "saved" && state.rfind("aborted", 0) != 0;
  if (!alive) return;
  result_.vm_left_running = true;
  result_.vm_left_state = state;
  event("the task's VM " + result_.vm_name + " is still " + state + ": powering it off");
  int code = -1;
  std::string out = run_vboxmanage({"controlvm", result_.vm_name, "poweroff"}, code);
  // On success vm_power_off_error and vm_state_after stay unset, which the summary and the JSON
  // take to mean that it worked.
  if (code == 0) return;
  // Say what is left, never that it was powered off.
  result_.vm_power_off_error =
      code == -1 && out.empty()
          ? "VBoxManage did not end within " + std::to_string(static_cast<int>(kVBoxTimeout)) + " s"
          : vbox_error_text(out);
  // The state is asked for again, because the VM may have stopped by itself or changed although
  // the command failed. An empty answer is shown as "in an unknown state".
  result_.vm_state_after = query_vm_state(result_.vm_name);
  event("could not power off the task's VM " + result_.vm_name + ": " +
        *result_.vm_power_off_error + "; it is left " +
        (result_.vm_state_after.empty() ? "in an unknown state" : result_.vm_state_after));
}

// On failure registered_vms stays unset, which keeps "could not be listed" (null in the JSON)
// apart from "none registered" (an empty array).
void CLIENT::list_registered_vms() {
  int code = -1;
  std::string out = run_vboxmanage({"list", "vms"}, code);
  if (code == 0) {
    result_.registered_vms = parse_vm_list(out);
  } else {
    event("could not list the registered VMs: " + first_line_preview(out, 120));
  }
}

void CLIENT::write_result_files() {
  std::string result_text = result_to_json(result_);
  if (FILE* f = std::fopen((slot_ + "/" + kResultFile).c_str(), "we")) {
    std::fputs(result_text.c_str(), f);
    std::fclose(f);
  }
  if (!opts_.report.empty()) write_report();
  if (!opts_.json.empty()) {
    std::string text = result_to_json(result_);
    FILE* f = std::fopen(opts_.json.c_str(), "w");
    if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) {
      std::fprintf(stderr, "clientsim: cannot write %s: %s\n", opts_.json.c_str(),
                   std::strerror(errno));
    }
  }
}

void CLIENT::write_report() {
  // With exceptions turned off, text that does not parse gives a discarded value instead of
  // throwing, so a bad result cannot end the program here.
  nlohmann::json result = nlohmann::json::parse(result_to_json(result_), nullptr, false);
  std::string html = render_report_html(timeline_.entries(), result,
                                        "clientsim: " + std::string(aid_.result_name));
  FILE* f = std::fopen(opts_.report.c_str(), "we");
  // The page is redacted as a whole, after rendering, so that secrets carried in by timeline
  // entries are covered as well as those in the result.
  bool ok = f && std::fputs(redact(html, secrets_).c_str(), f) >= 0;
  // fclose() is reached even when the write failed, so the file gets closed, and its own failure
  // counts too: buffered text may not reach the disk until then.
  if (!f || std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "clientsim: cannot write the report %s: %s\n", opts_.report.c_str(),
                 std::strerror(errno));
    return;
  }
  std::printf("  report: %s\n", absolute_path(opts_.report).c_str());
  std::fflush(stdout);
}

// The summary's "cause:" line: the likeliest reason the task did not simply succeed.
std::string CLIENT::failure_cause() const {
  const RUN_RESULT& r = result_;
  const std::string& said = cause_line();
  // For a finished task the wrapper's own message comes first, then the log's line with the status
  // in brackets, then the status alone. With status 194 and a log line X this gives "X (the task
  // finished with status 194 (aborted))".
  if (r.outcome == "finished") {
    if (!r.finish_message.empty()) return r.finish_message;
    std::string why = "the task finished with status " + std::to_string(r.status.value_or(0));
    if (r.status.value_or(0) == 194) why += " (aborted)";
    return said.empty() ? why : said + " (" + why + ")";
  }
  if (r.outcome == "interrupted") {
    return exit_signal_ == SIGINT ? "interrupted by Ctrl-C" : "stopped by a signal";
  }
  std::string log_said = said.empty() ? "" : "; the task's log said: " + said;
  if (r.outcome == "timed_out") {
    return "the time limit of " + format_seconds(opts_.timeout) + " ran out" + log_said;
  }
  // Searched from the newest exit back to the first that gave a reason, while the count covers all
  // temporary exits. With reasons "A", "B" and none, the cause is "B (the wrapper asked to be
  // restarted 3 times)". The log's line is added only when it says something else.
  for (auto it = r.temporary_exits.rbegin(); it != r.temporary_exits.rend(); ++it) {
    if (it->reason && !it->reason->empty()) {
      return *it->reason + " (the wrapper asked to be restarted " +
             std::to_string(r.temporary_exits.size()) + " time" +
             (r.temporary_exits.size() == 1 ? "" : "s") + ")" +
             (said == *it->reason ? "" : log_said);
    }
  }
  if (!said.empty()) return said;
  return "the wrapper kept ending without finishing (last: " + last_exit_how_ + ")";
}

std::string CLIENT::summary_text() const {
  std::string s = summary_outcome(result_.outcome);
  if (result_.outcome == "finished")
    s += " with status " + std::to_string(result_.status.value_or(0));
  std::string out = "\nclientsim: task " + s + " after " + format_clock(result_.elapsed) +
                    " (restarts: " + std::to_string(result_.restarts) + ")\n";
  // The cause line is left out only for a task that finished with status 0.
  if (exit_status_for(result_) != 0 || result_.outcome == "interrupted") {
    out += "clientsim: cause: " + failure_cause() + "\n";
  }
  out += reported_lines(result_);
  out += vm_lines(result_);
  out += "  slot: " + result_.slot + "\n";
  // A finished slot gets no such command, because open_slot() refuses to run one that holds a
  // finish marker.
  if (result_.outcome != "finished") {
    out += "  to go on with this task: clientsim run " + opts_.job_dir + " --slot " + result_.slot +
           "\n";
  }
  return out;
}

// Flushed at once, so that error messages on stderr from the result files that follow do not
// overtake it when stdout is a pipe.
void CLIENT::print_summary() {
  std::fputs(redact(summary_text(), secrets_).c_str(), stdout);
  std::fflush(stdout);
}

// An interrupted run follows the shell's custom of 128 plus the signal's number: 130 for SIGINT
// (2), 129 for SIGHUP (1), and 143, as for SIGTERM (15), otherwise.
int CLIENT::exit_status() const {
  if (result_.outcome == "interrupted") {
    return exit_signal_ == SIGINT ? 130 : exit_signal_ == SIGHUP ? 129 : 143;
  }
  return exit_status_for(result_);
}

// 0 is a task finished with status 0, 1 one finished with any other status (194 gives 1, not 194),
// and 3 one that did not finish. 2 is left to setup() for a failed preparation.
int exit_status_for(const RUN_RESULT& r) {
  if (r.outcome == "finished") return r.status.value_or(0) == 0 ? 0 : 1;
  return 3;
}

std::string result_to_json(const RUN_RESULT& r) {
  // A text, or null when it is absent.
  auto text_or_null = [](const std::optional<std::string>& t) -> JSON_DOCUMENT {
    return t ? JSON_DOCUMENT(*t) : JSON_DOCUMENT(nullptr);
  };
  // A number of the last status report, or null when that report lacked it.
  const STATUS_REPORT& s = r.last_report;
  // Both the report and the field in it must have arrived; otherwise null is written, so that a
  // reader does not take a default 0 for a measured value.
  auto reported = [&](bool has, double value) -> JSON_DOCUMENT {
    return r.has_status_report && has ? json_number(value) : JSON_DOCUMENT(nullptr);
  };
  JSON_DOCUMENT j;
  j["outcome"] = r.outcome;
  j["status"] = r.status ? JSON_DOCUMENT(*r.status) : JSON_DOCUMENT(nullptr);
  j["finish_message"] = r.status && !r.finish_message.empty() ? JSON_DOCUMENT(r.finish_message)
                                                              : JSON_DOCUMENT(nullptr);
  j["exit_codes"] = r.exit_codes;
  j["temporary_exits"] = JSON_DOCUMENT::array();
  for (const auto& t : r.temporary_exits) {
    j["temporary_exits"].push_back(
        {{"delay", t.delay}, {"reason", text_or_null(t.reason)}, {"notice", t.is_notice}});
  }
  j["restarts"] = r.restarts;
  j["fraction_done"] = reported(s.has_fraction_done, s.fraction_done);
  j["cpu_time"] = reported(s.has_cpu_time, s.current_cpu_time);
  j["checkpoint_cpu_time"] = reported(s.has_checkpoint_cpu_time, s.checkpoint_cpu_time);
  j["max_fraction_done"] = json_number(r.max_fraction_done);
  j["last_status_message"] =
      r.has_status_report ? JSON_DOCUMENT(r.last_status_message) : JSON_DOCUMENT(nullptr);
  j["other_pid"] = r.other_pid ? JSON_DOCUMENT(r.other_pid) : JSON_DOCUMENT(nullptr);
  j["bytes_sent"] = json_number(r.bytes_sent);
  j["bytes_received"] = json_number(r.bytes_received);
  j["trickles"] = JSON_DOCUMENT::array();
  for (const auto& t : r.trickles) {
    j["trickles"].push_back({{"variety", t.variety}, {"body", t.body}});
  }
  j["web_graphics_url"] = text_or_null(r.web_graphics_url);
  j["remote_desktop_addr"] = text_or_null(r.remote_desktop_addr);
  j["registered_vms"] =
      r.registered_vms ? JSON_DOCUMENT(*r.registered_vms) : JSON_DOCUMENT(nullptr);
  j["vm_name"] = r.vm_name;
  j["vm_left_running"] = r.vm_left_running;
  j["vm_power_off_error"] = text_or_null(r.vm_power_off_error);
  // Rounded to a tenth of a second: 12.34 becomes 123.4, then 123, then 12.3.
  j["elapsed"] = json_number(std::round(r.elapsed * 10) / 10);
  j["slot"] = r.slot;
  return json_text(j);
}
