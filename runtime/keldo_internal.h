// The runtime's state, one record, and the pieces of the timer thread, shared by the
// runtime's own files (and reachable from its unit tests). Applications use keldo_api.h.
//
// Start-up (keldo_init_options_general and friends in keldo_api.cpp) fills the record; the
// other files only read it or change the fields they own. Fields written by one thread and
// read by the other are atomic (relaxed): the worker thread (the application) and the timer
// thread. options, aid, shm and file_lock belong to the worker thread; the timer thread reads
// only the copies of aid's fields published below.
//
// Files depend one way: keldo_state.cpp at the bottom; keldo_status.cpp (reports, checkpoints,
// ways out) and keldo_trickle.cpp above it; keldo_timer.cpp above those; keldo_loop.cpp above
// the timer; keldo_api.cpp (start-up) on top.

#ifndef RUNTIME_KELDO_INTERNAL_H_
#define RUNTIME_KELDO_INTERNAL_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/app_ipc.h"
#include "runtime/keldo_platform.h"
#include "runtime/keldo_types.h"
#include "support/filesys.h"

namespace keldo_rt {

// One upload-status notice of the client.
struct UPLOAD_FILE_STATUS {
  std::string name;
  int status;
};

// The schedule of single-loop mode; touched only by the loop's own thread.
struct SINGLE_LOOP {
  std::atomic<bool> active{false};  // set once start_single_loop ran
  pthread_t thread{};               // the thread that runs the ticks
  // Tick n falls at base + n * 0.1 s on the monotonic clock; next is the first not yet run.
  double base = 0;
  int64_t next = 1;
};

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

struct RUNTIME_STATE {
  KELDO_OPTIONS options;
  APP_INIT_DATA aid;
  // A re-read of the init data that fails keeps the last good data (see start-up).
  bool have_good_init_data = false;
  APP_CLIENT_SHM shm;  // app_client_shm points here once attached
  FILE_LOCK file_lock;
  std::atomic<bool> standalone{false};

  // Copies of aid's fields the timer thread reads, published after every parse.
  std::atomic<int> aid_client_pid{0};
  std::atomic<double> aid_fraction_done_start{0};
  std::atomic<double> aid_fraction_done_end{1};

  std::atomic<double> initial_wu_cpu_time{0};
  std::atomic<double> last_wu_cpu_time{0};
  std::atomic<double> last_checkpoint_cpu_time{0};
  std::atomic<double> fraction_done{0};
  std::atomic<int> time_until_checkpoint{0};
  std::atomic<bool> ready_to_checkpoint{false};
  std::atomic<int> in_critical_section{0};
  std::atomic<bool> suspend_request{false};
  std::atomic<int> interrupt_count{0};          // ticks since start-up
  std::atomic<int> running_interrupt_count{0};  // ticks not suspended
  std::atomic<int> heartbeat_giveup_count{0};
  std::atomic<bool> finishing{false};
  std::atomic<double> bytes_sent{0};
  std::atomic<double> bytes_received{0};
  pthread_t worker_thread_handle{};
  pthread_t timer_thread_handle{};
  std::atomic<bool> worker_thread_exit_flag{false};
  std::atomic<int> worker_thread_exit_status{0};
  std::atomic<bool> have_new_trickle_up{false};
  std::atomic<bool> have_new_upload_file{false};
  std::atomic<bool> handle_trickle_downs{false};
  std::atomic<bool> have_trickle_down{true};
  std::atomic<bool> want_network{false};
  std::atomic<bool> have_network{true};
  std::atomic<void (*)()> timer_callback{nullptr};
  // Appended to by the timer thread, searched by the worker; both under `mutex`.
  std::vector<UPLOAD_FILE_STATUS> upload_file_status;

  SINGLE_LOOP loop;
};

// The one instance, for the life of the process.
extern RUNTIME_STATE state;

// The timer's tick.
constexpr double TICK_SECONDS = 0.1;
constexpr int TICKS_PER_SECOND = 10;
// Ticks of 0.1 s before a silent client counts as dead.
constexpr int HEARTBEAT_GIVEUP_TICKS = 300;
// Checkpoint interval when neither the init data nor the application gives one.
constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;

// The checkpoint interval now in force: the larger of app_min_checkpoint_period and the init
// data's checkpoint_period (whole seconds); 300 when that is 0. A checkpoint_period that is
// NaN counts as 0; one beyond int's range is clamped to it.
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
  WORKER_SIGNAL_MASK old_mask_;
};

// ---- Status reports (keldo_status.cpp) ----

// The fields of one report on the app_status channel, in the order they are written; the
// optional ones are left out when zero (fraction_done: when has_fraction is false).
struct STATUS_REPORT {
  double cpu_time = 0;
  double checkpoint_cpu_time = 0;
  bool want_network = false;
  bool has_fraction = false;
  double fraction_done = 0;
  int other_pid = 0;
  double bytes_sent = 0;
  double bytes_received = 0;
};
// Sends the report unless running standalone. 0 when taken or standalone, -103 when the
// channel still holds the previous one.
int send_status_report(const STATUS_REPORT& r);
// The automatic status report of the timer thread; dropped when the channel is full.
void update_app_progress(double cpu_time, double checkpoint_cpu_time);
// User plus system CPU time of the process, seconds.
double process_cpu_time();

// ---- Timer thread (keldo_timer.cpp) ----

// The thread function: one pass every 0.1 s for the life of the process.
void* timer_thread(void*);
// The work of one pass after its sleep: the tick's messages, and once a second the
// checkpoint countdown, the client check, the report and the notices.
void timer_pass();
// Counts one tick (and one running tick unless suspended); returns the new tick count.
int count_tick();
// One second of the checkpoint countdown; sets ready_to_checkpoint when it runs out.
void count_checkpoint_second();
// Reads and applies one heartbeat message, if any.
void handle_heartbeat_msg();
// Applies one process-control message; takes `mutex` for the whole message and releases it
// before ending the timer thread on a quit or an abort.
void handle_process_control_msg(const char* msg);
// True (after logging why) when the client is gone.
bool client_dead();
// The worker thread's SIGALRM handler.
void worker_signal_handler(int);
// Hands an exit to the worker thread and ends the calling (timer) thread; in single-loop
// mode exits at once.
[[noreturn]] void exit_from_timer_thread(int status);

// ---- Trickles and uploads (keldo_trickle.cpp) ----

// Reads the trickle_down channel and acts on its notice.
void handle_trickle_down_msg();
// Scans the slot for upload-status files and records them.
void handle_upload_file_status();

// ---- Single-loop mode (keldo_loop.cpp) ----

// Makes the calling thread run the ticks in its sleeps from now on (single_loop).
void start_single_loop();
// True once start_single_loop ran.
inline bool single_loop_active() { return state.loop.active.load(std::memory_order_relaxed); }
// Runs the pass of the tick that is due, if any; earlier ticks that were missed are counted
// first (skip_ticks). With act_on_control, holds the thread while the task is suspended.
void run_due_ticks();
// Advances the tick counters and the checkpoint countdown by n ticks without reading messages.
void skip_ticks(long n);

}  // namespace keldo_rt

#endif  // RUNTIME_KELDO_INTERNAL_H_
