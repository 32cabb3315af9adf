// The wrapper program: what `main` does with one task, from the command line to the task's end.
//
// Three phases over one state record, `WRAPPER`, each returning an `OUTCOME`
// ("dravik/task/outcome.h"), each in a header of its own:
//   - `wrapper_startup` ("startup.h"): command line, runtime, checks, job file, shared
//     directory, names, checkpoint file;
//   - `wrapper_bringup` ("bringup.h"): `VBOX_VM::run` and what its result means, the wait for
//     the VM to come online, the hand-off to the guest, the first checkpoint file;
//   - `wrapper_monitor` ("monitor.h"): the once-a-second loop that keeps the VM under the
//     client's control until the task ends.
// A phase that ends the task returns how; `main` alone cleans up and ends the process
// (`prepare_ending`, "ending.h", then the finish or the temporary exit in dravik/main.cpp). A
// quit or an abort is acted on in every phase, within about a second ("requests.h").
//
// The pure decisions (command line, version check, failure table, throttles, pacing) are
// separate functions, so they can be tested without a VM or a client; the names and the CPU
// count are in "vm_names.h". The phases ask the operating system (clock, sleeps, the VM
// process, the slot's files) only through `vm.os()` ("dravik/host.h"), the keldo client only
// through `keldo()` ("dravik/client.h"), and run the tool only through `vm.runner`, so
// bring-up and the loop run in tests on a fake host, client and runner.
//
// Thread-safety: main thread only.

#ifndef DRAVIK_TASK_WRAPPER_H_
#define DRAVIK_TASK_WRAPPER_H_

#include <string>

#include "dravik/client.h"
#include "dravik/task/command_line.h"
#include "dravik/task/task_options.h"
#include "dravik/vm/vbox_vm.h"
#include "runtime/app_ipc.h"

// The state of one wrapper process.
struct WRAPPER {
  VBOX_VM vm;
  // The keldo client: its requests, the reports, the checkpoint handshake, the ways out; null
  // means `real_client()`. Not owned; must outlive its use.
  CLIENT* client = nullptr;
  CLIENT& keldo() const { return client ? *client : real_client(); }
  APP_INIT_DATA aid;
  COMMAND_LINE command_line;
  TASK_OPTIONS task;  // the job file's settings of the task
  // Seconds of wall-clock run time of the task while not suspended, over all runs; restored
  // from the checkpoint file at start-up and advanced by the monitoring loop.
  double elapsed_time = 0;
  // Seconds between two periodic trickle-ups of the elapsed time; 0 = off ("--trickle").
  double trickle_period = 0;
  // `elapsed_time` at the last periodic trickle-up; 0 when the process starts.
  double last_trickle_report_time = 0;
  int checkpoint_offset = 0;       // seconds added once to the first checkpoint interval
  double checkpoint_cpu_time = 0;  // CPU time from the checkpoint file: base of the VM's own
  std::string system_message;      // reason given by `is_system_ready`
  double fraction_done = 0;

  // Monitoring loop.
  int iteration = 1;
  double current_cpu_time = 0;
  double last_checkpoint_mark = 0;      // elapsed time of the last checkpoint (interval base)
  double last_checkpoint_cpu_time = 0;  // CPU time stored with the last checkpoint
  double last_status_report_time = 0;
  double bytes_sent = 0;
  double bytes_received = 0;
  // Iterations until the network counters are read: the first running iteration reads them,
  // so a short task reports its traffic too, then every 600th.
  double network_poll_countdown = 1;
  bool report_pending = false;
  // The preferences are applied on the loop's first running iteration, as if the client had
  // said they changed: the bring-up sets it.
  bool apply_preferences = false;
  bool monitoring = false;  // the loop has started: its readings are worth a final report
};

#endif  // DRAVIK_TASK_WRAPPER_H_
