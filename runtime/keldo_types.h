// The runtime's two records that its API and its internals share: the caller's choice of
// behaviour (`KELDO_OPTIONS`) and the client's requests as published (`KELDO_STATUS`).
//
// Thread-safety: see the fields.

#ifndef RUNTIME_KELDO_TYPES_H_
#define RUNTIME_KELDO_TYPES_H_

#include <atomic>

// The caller's choice of runtime behaviour. Every field is a boolean (0 or nonzero).
struct KELDO_OPTIONS {
  int reserved_flag = 0;        // read by nothing
  int slot_owner = 0;           // hold "keldo_lockfile"; write "keldo_finish_called" on finish
  int watch_client = 0;         // read heartbeats; notice a dead client (off in standalone mode)
  int handle_control_msgs = 0;  // publish suspend/resume/quit/abort/... in keldo_status
  int auto_status_reports = 0;  // the timer thread reports status once a second
  int act_on_control = 0;       // suspend stops the worker; quit/abort/dead client end the process
  int fork_worker = 0;          // fork into a relay parent and a working child
  int manage_descendants = 0;   // suspend, resume and exit also act on descendant processes
  int single_loop = 0;          // no timer thread or SIGALRM: the ticks run in keldo_sleep
};

// The client's requests as the runtime publishes them. Written by the timer thread, read by
// the application; each field is atomic (relaxed) so reading it never races. Copying takes a
// field-by-field snapshot.
struct KELDO_STATUS {
  std::atomic<int> heartbeat_lost{0};   // client found dead while act_on_control is off
  std::atomic<int> suspended{0};        // 1 after "<suspend/>", 0 after "<resume/>"
  std::atomic<int> quit_requested{0};   // 1 after "<quit/>"; sticky
  std::atomic<int> reread_app_info{0};  // 1 after "<reread_app_info/>"; cleared by the app
  std::atomic<int> abort_requested{0};  // 1 after "<abort/>"; sticky
  std::atomic<double> wss{0};           // working-set size from the last heartbeat carrying one
  std::atomic<double> max_wss{0};       // working-set limit from the last heartbeat carrying one
  std::atomic<int> suspend_network{0};  // the client asks the application to keep off the network

  KELDO_STATUS() = default;
  KELDO_STATUS(const KELDO_STATUS& o) { *this = o; }
  KELDO_STATUS& operator=(const KELDO_STATUS& o);
};

#endif  // RUNTIME_KELDO_TYPES_H_
