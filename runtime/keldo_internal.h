// Process-wide state of the runtime and the pieces of the timer thread, shared by the
// runtime's own files (and reachable from its unit tests). Applications use keldo_api.h.
//
// Fields written by one thread and read by the other are atomic (relaxed): the worker thread
// (the application) and the timer thread. options, aid and file_lock belong to the worker
// thread; the timer thread reads only the copies of aid's fields published below.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/app_ipc.h"
#include "runtime/keldo_api.h"
#include "support/filesys.h"

namespace keldo_rt {

// One upload-status notice of the client.
struct UPLOAD_FILE_STATUS {
  std::string name;
  int status;
};

extern KELDO_OPTIONS options;
extern APP_INIT_DATA aid;
extern std::atomic<bool> standalone;
extern FILE_LOCK file_lock;

// Copies of aid's fields the timer thread reads, published after every parse.
extern std::atomic<int> aid_client_pid;
extern std::atomic<double> aid_fraction_done_start;
extern std::atomic<double> aid_fraction_done_end;

extern std::atomic<double> initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<double> fraction_done;
extern std::atomic<int> time_until_checkpoint;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> in_critical_section;
extern std::atomic<bool> suspend_request;
extern std::atomic<int> interrupt_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;
extern std::atomic<bool> finishing;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;
// Stack of the timer thread. Sanitizers multiply stack use, so their builds get more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t TIMER_STACK_SIZE = 1 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t TIMER_STACK_SIZE = 1 << 20;
#else
constexpr size_t TIMER_STACK_SIZE = 32768;
#endif
#else
constexpr size_t TIMER_STACK_SIZE = 32768;
#endif
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;
extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> handle_trickle_downs;
extern std::atomic<bool> have_trickle_down;
extern std::atomic<bool> want_network;
extern std::atomic<bool> have_network;
extern std::atomic<void (*)()> timer_callback;
// Appended to by the timer thread, searched by the worker; both under `mutex`.
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;

// Ticks of 0.1 s before a silent client counts as dead.
constexpr int HEARTBEAT_GIVEUP_TICKS = 300;
// Checkpoint interval when neither the init data nor the application gives one.
constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;

// The checkpoint interval now in force: the larger of app_min_checkpoint_period and the init
// data's checkpoint_period (whole seconds); 300 when that is 0.
int checkpoint_interval();
// Publishes aid's fields for the timer thread.
void publish_init_data();

// The worker thread's hold on `mutex`, with SIGALRM blocked meanwhile: the SIGALRM handler
// may park the worker during a suspension, and must never do so while it holds the lock the
// timer thread needs to deliver the resume.
class WorkerLock {
public:
  WorkerLock();
  ~WorkerLock();
  WorkerLock(const WorkerLock&) = delete;
  WorkerLock& operator=(const WorkerLock&) = delete;

 private:
  sigset_t old_mask_;
};

// ---- Single-loop mode ----

// Makes the calling thread run the ticks in its sleeps from now on (single_loop).
void start_single_loop();
// True once start_single_loop ran.
bool single_loop_active();
// Runs the pass of the tick that is due, if any; earlier ticks that were missed are counted
// first (skip_ticks). With act_on_control, holds the thread while the task is suspended.
void run_due_ticks();
// Advances the tick counters and the checkpoint countdown by n ticks without reading messages.
void skip_ticks(long n);

// ---- Timer thread ----

// The thread function: one pass every 0.1 s for the life of the process.
void* timer_thread(void*);
// The work of one pass after its sleep (steps 2 to 13).
void timer_pass();
// Reads and applies one heartbeat message, if any.
void handle_heartbeat_msg();
// Applies one process-control message; takes `mutex` for the whole message and releases it
// before ending the timer thread on a quit or an abort.
void handle_process_control_msg(const char* msg);
// Reads the trickle_down channel and acts on its notice.
void handle_trickle_down_msg();
// Scans the slot for upload-status files and records them.
void handle_upload_file_status();
// True (after logging why) when the client is gone.
bool client_dead();
// The worker thread's SIGALRM handler.
void worker_signal_handler(int);
// Hands an exit to the worker thread and ends the calling (timer) thread.
[[noreturn]] void exit_from_timer_thread(int status);
// The automatic status report of the timer thread; dropped when the channel is full.
void update_app_progress(double cpu_time, double checkpoint_cpu_time);
// User plus system CPU time of the process, seconds.
double process_cpu_time();

}  // namespace keldo_rt
