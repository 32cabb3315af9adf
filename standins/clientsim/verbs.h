// The verbs that act on an existing slot (clientsim status|suspend|resume|quit|abort|clean|
// logs|report SLOT). Each returns clientsim's exit status: 0 done, 1 it could not be done
// (no run to reach, nothing to read), 2 bad usage.
#pragma once

#include <string>

// What "clientsim run" leaves in the slot about itself, for the verbs: how to reach its
// VirtualBox home and which VM is the task's.
constexpr const char* kRunInfoFile = "clientsim_run.json";

struct RUN_INFO {
  std::string job_dir;
  std::string vboxmanage;  // empty: VirtualBox cannot be asked
  std::string vbox_home;   // empty: the inherited one
  bool private_home = true;  // the home belongs to this slot alone
  std::string vm_name;
};

int write_run_info(const std::string& slot, const RUN_INFO& info);
// The slot's run info, or a best guess (the stand-in beside clientsim, the home in the slot).
RUN_INFO read_run_info(const std::string& slot);

// status: the live state from a running clientsim, or what the last run left.
int verb_status(const std::string& slot);
// suspend / resume / quit / abort, sent to the clientsim running the slot.
int verb_request(const std::string& slot, const std::string& request);
// clean: powers off and unregisters (with --delete) what the task left in its VirtualBox home.
int verb_clean(const std::string& slot);
// logs: the task's log and the guest's log lines; follow keeps following them.
int verb_logs(const std::string& slot, bool follow);
// report: writes the slot's timeline page to out (default SLOT/clientsim_report.html).
int verb_report(const std::string& slot, const std::string& out);

// The guest's own lines ("VMMDev: Guest Log: TEXT") of a VM log line; false for other lines.
bool guest_log_text(const std::string& vm_log_line, std::string& text);
