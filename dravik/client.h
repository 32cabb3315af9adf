// CLIENT: what the wrapper's phases and `main` ask of the keldo client through the runtime:
// starting the runtime and its init data, the client's requests (quit, abort, a lost client,
// suspension, network suspension, changed preferences), the reports the task sends (status and
// traffic, trickle-ups, the graphics and remote desktop addresses), the checkpoint handshake,
// and the ways the process ends. One interface, one real implementation (`real_client()`, over
// the `keldo_*` runtime); a test hands a fake one to `WRAPPER::client`, so the phases run
// against scripted requests and recorded reports, without the runtime's globals.
//
// The VM controller (dravik/vm/) never talks to the client: what it needs of the init data
// comes in through `VM_JOB_OPTIONS`, filled by the start-up.
//
// Thread-safety: main thread only.

#ifndef DRAVIK_CLIENT_H_
#define DRAVIK_CLIENT_H_

#include <string>

struct APP_INIT_DATA;

class CLIENT {
 public:
  virtual ~CLIENT() = default;

  // ---- Start-up and init data.
  // Starts the runtime as dravik runs it: owner of the slot, watching the client, taking its
  // control messages, the runtime's ticks in this thread's sleeps (single loop). 0 (also when
  // there is no client: standalone), or ERR_FILE_MISSING when the client is there but its init
  // data is missing (the runtime has said why).
  virtual int start() = 0;
  // Copies the init data the runtime holds into `aid`.
  virtual void get_init_data(APP_INIT_DATA& aid) = 0;
  // Reads the slot's init data file again (the client changed the preferences), then copies it
  // into `aid`.
  virtual void reread_init_data(APP_INIT_DATA& aid) = 0;
  // True when running without a client (no init data or no shared memory).
  virtual bool standalone() = 0;

  // ---- The client's requests, as last published.
  virtual bool quit_requested() = 0;
  virtual bool abort_requested() = 0;
  // The client was found dead (no heartbeat).
  virtual bool heartbeat_lost() = 0;
  virtual bool suspended() = 0;
  // The client asks the task to keep off the network.
  virtual bool network_suspended() = 0;
  // True once after the client said the preferences changed ("reread app info"); the request
  // is cleared by asking.
  virtual bool take_preferences_changed() = 0;
  // Reads the client's messages that came since the last sleep, so a caller busy outside the
  // sleeps (a tool call, a wait) still sees its requests.
  virtual void read_messages() = 0;

  // ---- Reports.
  // Status report: CPU time, the CPU time of the last checkpoint, the fraction done. 0 when the
  // client's channel took it (always standalone), ERR_WRITE when the previous report is not
  // taken yet.
  virtual int report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) = 0;
  // The same with the VM process's id and the traffic totals, bytes.
  virtual int report_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received) = 0;
  // True when the client allows a checkpoint now; each yes must be followed by
  // `checkpoint_completed`.
  virtual bool time_to_checkpoint() = 0;
  virtual void checkpoint_completed() = 0;
  // Sends a trickle-up message of `variety` with `body`. 0, or the runtime's error.
  virtual int send_trickle_up(const std::string& variety, const std::string& body) = 0;
  // Tells the client where the guest's web graphics or remote desktop can be reached.
  virtual void announce_web_graphics_url(const std::string& url) = 0;
  virtual void announce_remote_desktop_addr(const std::string& addr) = 0;

  // ---- Ways out (called by `main` only).
  // The task is over: the finish file (with `status`), then the process ends with `status`.
  [[noreturn]] virtual void finish(int status) = 0;
  // The process ends with `status` and no finish file (after a temporary-exit marker, or
  // without one, either way a restart).
  [[noreturn]] virtual void exit(int status) = 0;
};

// The real client: the `keldo_*` runtime. One per process; never destroyed.
CLIENT& real_client();

#endif  // DRAVIK_CLIENT_H_
