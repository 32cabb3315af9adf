// The monitoring phase: the once-a-second loop that keeps the VM under the client's control
// until the task ends, and its pure decisions (throttles, pacing) and readings.
//
// Thread-safety: main thread only.

#ifndef DRAVIK_TASK_MONITOR_H_
#define DRAVIK_TASK_MONITOR_H_

#include "dravik/task/outcome.h"
#include "dravik/task/wrapper.h"
#include "dravik/vm/vbox_vm.h"
#include "runtime/app_ipc.h"

// Limits from the user's preferences.
struct THROTTLES {
  int cpu_percent = 100;  // execution cap, 1 to 100
  int network_kb = 0;     // KB/s; 0 = no limit
};

// CPU: `cpu_usage_limit` (0 means 100) truncated to 1..100; NaN means 100. Network: the
// smaller of the nonzero download and upload limits (NaN counts as not set), in whole KB/s,
// at least 1 (0 would mean no limit) and at most 1024 GB/s (the value that means no limit);
// 0 when neither is set.
THROTTLES throttles_from_prefs(const GLOBAL_PREFS& prefs);

// Applies `throttles_from_prefs` of the init data's preferences to the VM. Without a network
// limit the VM's bandwidth group is made unlimited again, so a limit the user removed (in this
// run or an earlier one) does not stay in force.
void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm);

// Pacing of one loop iteration that took `d` seconds (wall clock, may be negative).
struct PACE {
  double sleep = 0;         // seconds to sleep; positive only when the iteration took < 1 s
  double elapsed_step = 0;  // seconds the iteration adds to the elapsed time while running
};
// An iteration counts as one second; one that alone took longer counts as its length, unless
// it took more than 60 seconds (then it counts as one second again and a full second follows).
PACE pace_iteration(double d);

// The monitoring loop; returns only with an ending.
OUTCOME wrapper_monitor(WRAPPER& w);

// The ending when the guest's completion file is in the shared directory: finish with its
// status (BAD_COMPLETION_STATUS, "job_state.h", when its first line is no status), the VM
// removed. GO_ON when there is no completion file to act on: none, or a link or special file
// in its place (logged once, never a success).
OUTCOME completion_outcome(const TASK_OPTIONS& task, VBOX_VM& vm);

// Refreshes the fraction done from the job duration or the guest's progress file.
void update_fraction_done(WRAPPER& w);
// Reads both network counters; a changed total sets `report_pending`. A failed read (a VM no
// longer running among them) keeps the old totals.
void read_network_counters(WRAPPER& w);

#endif  // DRAVIK_TASK_MONITOR_H_
