// The client loop: clientsim's "run" command from slot preparation to the result.
//
// One task, one thread. The loop wakes four times a second (or when the wrapper writes output,
// a key is pressed or a signal arrives): it reaps the wrapper, carries out due requests,
// sends a heartbeat each second, empties the application-to-client channels, follows the
// task's log and refreshes the display. After the wrapper ends it reads the marker files and
// either reports the result or starts the wrapper again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "standins/clientsim/messages.h"
#include "standins/clientsim/options.h"
#include "standins/clientsim/slot_files.h"

// How a task ended, as shown at the end and written by --json.
struct RUN_RESULT {
  std::string outcome;            // "finished", "gave_up", "timed_out", "interrupted"
  std::optional<int> status;      // from "keldo_finish_called"
  std::string finish_message;     // its message line, if any
  std::vector<int> exit_codes;    // every run's exit code; -N when killed by signal N
  std::vector<TEMPORARY_EXIT_INFO> temporary_exits;
  int restarts = 0;
  bool has_status_report = false;
  STATUS_REPORT last_report;      // the last status message
  std::string last_status_message;
  double max_fraction_done = 0;
  int other_pid = 0;              // 0: none reported
  double bytes_sent = 0;
  double bytes_received = 0;
  std::vector<TRICKLE> trickles;
  std::optional<std::string> web_graphics_url;
  std::optional<std::string> remote_desktop_addr;
  std::optional<std::vector<std::string>> registered_vms;  // empty optional: not listed
  bool vm_left_running = false;   // the task's VM still ran at the end (clientsim powered it off)
  std::string vm_left_state;      // the state it was found in
  std::optional<std::string> vm_power_off_error;  // set when that power-off failed: why
  std::string vm_state_after;     // its state after a failed power-off ("" when unknown)
  std::string vm_name;
  std::string slot;
  double elapsed = 0;
};

// Runs the task as opts says. Returns clientsim's exit status: 0 finished with status 0,
// 1 finished with another status, 2 bad usage (or a setup that cannot work), 3 gave up
// (too many restarts, or --timeout), 130 / 143 interrupted by SIGINT / SIGTERM.
int run_client(const CLIENT_OPTIONS& opts);

// The --json document for r.
std::string result_to_json(const RUN_RESULT& r);
// The exit status that goes with r (not for interruptions).
int exit_status_for(const RUN_RESULT& r);

// The checkpoint offset the wrapper draws when its random seed is 0 (an image dated at the
// epoch): the first number of the C library's generator after srand(0), mapped to 0..599.
// A Windows wrapper (--wine) draws from the Windows C runtime's generator instead.
int epoch_checkpoint_offset(bool windows_app = false);

// The name the wrapper gives a task's VM: "keldo_" and 16 hex digits of the result name's MD5.
std::string task_vm_name(const std::string& result_name);
