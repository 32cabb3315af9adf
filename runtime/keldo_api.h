// The application runtime: the calls through which a program started by the keldo client
// becomes a well-behaved application of it.
//
// Start-up (keldo_init_options and friends) takes the slot lock, reads "init_data.xml",
// attaches the client's shared memory and starts the timer thread. From then on the calling
// thread is the "worker thread": it receives SIGALRM ten times a second (so its sleeps are
// interrupted and resumed), while the timer thread reads the client's messages and publishes
// them in the global keldo_status.
//
// With single_loop set there is neither a timer thread nor SIGALRM: the calling thread runs
// the timer's 0.1 s ticks itself, inside its keldo_sleep calls, on one fixed schedule (each
// sleep ends on a tick). Ticks that fall while the thread is busy elsewhere are counted when
// it next sleeps, and the messages that came meanwhile are read then. It suits an application
// that sleeps often, such as the wrapper's once-a-second loop.
//
// Thread-safety: every call below is meant for the worker thread. keldo_status may be read
// from any thread; its fields change at any time. The interval timer's SIGALRM goes to the
// process, so threads the application starts itself should block SIGALRM.

#ifndef RUNTIME_KELDO_API_H_
#define RUNTIME_KELDO_API_H_

#include <atomic>
#include <mutex>
#include <string>

#include "runtime/keldo_types.h"

struct APP_INIT_DATA;
struct APP_CLIENT_SHM;

// Published requests of the client.
extern KELDO_STATUS keldo_status;
// The attached shared-memory block; null in standalone mode.
extern APP_CLIENT_SHM* app_client_shm;
// The application's own lower bound for the checkpoint interval, seconds (default 0).
extern std::atomic<int> app_min_checkpoint_period;
// When set, the timer thread only sleeps.
extern std::atomic<bool> keldo_disable_timer_thread;
// Addresses to announce to the client (at most 255 characters) and their pending flags.
extern char web_graphics_url[256];
extern char remote_desktop_addr[256];
extern std::atomic<bool> send_web_graphics_url;
extern std::atomic<bool> send_remote_desktop_addr;
// Serialises the handling of a control message against the end of a critical section; also
// guards the addresses above while they are set or sent, and the recorded upload statuses.
extern std::mutex mutex;
// Points at the marker text "API_VERSION_7.5.0", which thereby stays in the executable.
extern const char* api_version;

// ---- Start-up -----------------------------------------------------------------------------

// Full start-up: diagnostics, slot lock, init data, shared memory, timer thread, SIGALRM.
// Returns 0, an error code of start-up, the error number of a failed pthread_create, or -1
// when the SIGALRM handler or the interval timer cannot be set.
// With fork_worker set, the parent becomes a relay and never returns.
int keldo_init_options(KELDO_OPTIONS* opt);
// Start-up without the timer thread and interval timer. 0; the error of starting the
// diagnostics; or -163 (ERR_FILE_MISSING) when the client's shared-memory file is in the slot
// but "init_data.xml" is missing, unreadable or malformed: the client is there and its set-up
// is incomplete, so there is no standalone mode (a line says so; nothing further is set up,
// and the caller should exit temporarily). Without that file, missing init data means
// standalone mode. A slot lock that another live process holds ends the process at once with
// 0, without a marker file and before anything of the task is read or written (another
// instance runs in the slot). A lock that cannot be taken for another reason is tried once
// more 35 s later; then the process ends with 0 after asking for a restart in 600 s.
int keldo_init_options_general(KELDO_OPTIONS& opt);
// Start-up with slot_owner, watch_client, handle_control_msgs, auto_status_reports and
// act_on_control set; starts diagnostics first and returns their error.
int keldo_init();
// As keldo_init, plus fork_worker.
int keldo_init_parallel();

// Writes the prefix of runtime log lines ("HH:MM:SS (pid):") into buf (cut to len - 1
// characters). Returns buf.
const char* keldo_msg_prefix(char* buf, int len);

// Deep copies of the runtime's init data into the caller's record. Always 0.
int keldo_get_init_data_p(APP_INIT_DATA* dst);
int keldo_get_init_data(APP_INIT_DATA& dst);
// 1 when running without a client (no init data or no shared memory), else 0.
int keldo_is_standalone();

// ---- Status and progress ------------------------------------------------------------------

// Sends a status report on the app_status channel. 0 when taken (or in standalone mode),
// -103 when the previous report has not been taken yet.
int keldo_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);
int keldo_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
// Progress for the automatic reports (-1 = not reported). Returns 0.
int keldo_fraction_done(double fraction);
double keldo_get_fraction_done();
// Traffic for the automatic reports.
void keldo_network_usage(double sent, double received);
// The application wants the network: 0 from keldo_network_poll once the client says
// "<network_available/>", 1 before.
void keldo_need_network();
int keldo_network_poll();
void keldo_network_done();
// Copies keldo_status. Returns 0.
int keldo_get_status(KELDO_STATUS* s);
// Sleeps as keldo_sleep does, but returns 1 as soon as the client's requests change (quit,
// abort, a lost client, or the suspension starting or ending): within a tick of the message.
// 0 after the full sleep.
int keldo_sleep_until_request(double seconds);
// As keldo_sleep_until_request, and also returns 1 within a tick once `also(arg)` is true
// (asked once a tick, on the sleeping thread; `also` may be null).
int keldo_sleep_until_request_or(double seconds, bool (*also)(void*), void* arg);
// In single-loop mode, on the loop's thread, runs the ticks that fell due since the last one
// (client messages, heartbeat check, status), so a caller busy outside its sleeps still sees
// the client's requests. Does nothing in timer-thread mode, where the timer thread runs them.
void keldo_run_due_ticks();
// Seconds run unsuspended since start-up, counted in timer ticks.
double keldo_elapsed_time();
// Last computed CPU time of the task (this run plus earlier runs). Returns 0.
int keldo_wu_cpu_time(double& cpu_time);
// User plus system CPU time of the whole process, seconds.
double keldo_worker_thread_cpu_time();

// ---- Checkpoints and critical sections ----------------------------------------------------

// 1 (and a critical section opened) when a checkpoint is due, else 0.
int keldo_time_to_checkpoint();
// Restarts the checkpoint countdown and closes the critical section (see
// keldo_end_critical_section for a pending quit or abort). Returns 0.
int keldo_checkpoint_completed();
void keldo_begin_critical_section();
// Closes one critical section (never below 0). At depth 0, with act_on_control only: exits on a
// pending quit (0) or abort (194), turns a deferred suspend into a suspension and holds the
// worker meanwhile. Without act_on_control a pending request just stays in keldo_status.
void keldo_end_critical_section();
// Sets the application's lower bound for the checkpoint interval. Returns 0.
int keldo_set_min_checkpoint_period(int seconds);

// ---- Ways out -----------------------------------------------------------------------------

// Finish for good: writes "keldo_finish_called" (when slot_owner) and exits with status.
[[noreturn]] void keldo_finish(int status);
[[noreturn]] void keldo_finish_message(int status, const char* msg, bool is_notice);
// Ask to be restarted after delay seconds: writes "keldo_temporary_exit" and exits with 0.
// Returns -108 (and the process keeps running) only when the file cannot be created.
int keldo_temporary_exit(int delay, const char* reason = nullptr, bool is_notice = false);
// The common end of every way out: releases the lock, ends descendants when asked,
// flushes and leaves at once with status.
[[noreturn]] void keldo_exit(int status);

// ---- Trickles, graphics and remote desktop ------------------------------------------------

// Writes "trickle_up.xml" and notifies the client within a second. 0, -108 or -103.
int keldo_send_trickle_up(char* variety, char* text);
// Announce addresses to the client (cut to 255 characters); no effect in standalone mode.
void keldo_web_graphics_url(char* url);
void keldo_remote_desktop_addr(char* addr);
// Copies the name of a waiting trickle-down file into buf (at most len characters).
bool keldo_receive_trickle_down(char* buf, int len);
// Asks the client to upload the output file with this logical name. 0, -108, or the error of
// resolving the name.
int keldo_upload_file(std::string& name);
// Status the client reported for an upload; -161 when none has arrived.
int keldo_upload_status(std::string& name);

// Called by the timer's pass once a second (null: none): on the timer thread, or in
// single-loop mode on the loop's own thread.
void keldo_register_timer_callback(void (*callback)());

#endif  // RUNTIME_KELDO_API_H_
