// CLIENT: one "clientsim run" of one task, from preparing its slot to the summary line. It owns
// everything the run holds (the slot's control socket and timeline, the shared-memory block, the
// wrapper process, the display, the terminal) and gives it all back when it ends.
//
// One thread. Its phases live in files of their own:
//   client_setup.cpp     preparing the slot, the job's files, the init data and VirtualBox
//   client_wrapper.cpp   starting the wrapper, its output, stopping it (signals, time limit)
//   client_channels.cpp  the shared-memory channels both ways and the task's log
//   client_requests.cpp  requests from the script, the keys and "clientsim VERB SLOT"
//   client_restart.cpp   what a run's end means: the task's end, or a restart after a delay
//   client_end.cpp       the task's end: the VM it left, the result files, the summary
//   client.cpp           the loop that drives them
#ifndef STANDINS_CLIENTSIM_CLIENT_TASK_H_
#define STANDINS_CLIENTSIM_CLIENT_TASK_H_

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "runtime/app_ipc.h"
#include "standins/clientsim/child_process.h"
#include "standins/clientsim/client.h"
#include "standins/clientsim/control.h"
#include "standins/clientsim/display.h"
#include "standins/clientsim/options.h"
#include "standins/clientsim/script.h"
#include "standins/clientsim/shared_block.h"
#include "standins/clientsim/task_log.h"
#include "standins/clientsim/timeline.h"
#include "standins/clientsim/wakeups.h"

class CLIENT {
 public:
  explicit CLIENT(const CLIENT_OPTIONS& opts) : opts_(opts) {}
  CLIENT(const CLIENT&) = delete;
  CLIENT& operator=(const CLIENT&) = delete;

  // Runs the task to its end; clientsim's exit status, as run_client documents it.
  int run();

 private:
  using CLOCK = std::chrono::steady_clock;

  // One client-to-application message waiting for its channel.
  struct OUTGOING {
    std::string text;
    std::string what;  // for the event line
  };

  // Seconds the wrapper gets to leave after "<quit/>" when clientsim is stopped.
  static constexpr double kQuitGrace = 30;

  // client.cpp: the loop, and what every phase uses.
  void tick();
  void wait_for_wakeup();
  void update_display();
  double elapsed() const;
  // Seconds to the pending restart (negative once it is due).
  double restart_in() const;
  void event(const std::string& text);
  void mark(const std::string& kind, const std::string& text);

  // client_setup.cpp. Each step returns 0, or -1 after saying why on stderr.
  int setup();
  int find_wrapper();
  int check_job_dir();
  int load_script();
  int check_init_data_sets() const;
  int open_slot();
  int put_job_files();
  void warn_of_missing_job_files();
  int create_shared_block();
  int prepare_init_data();
  int choose_virtualbox();
  void use_vboxsim(const std::string& path_var);
  void use_system_virtualbox(const std::string& path_var);
  void follow_log_from_here();
  void describe_early_checkpoint();
  void take_keys();
  int apply_prefs(APP_INIT_DATA& aid, const std::vector<std::string>& assignments,
                  std::string& error) const;

  // client_wrapper.cpp
  void start_wrapper();
  std::vector<std::string> wrapper_environment() const;
  void add_wine_environment(std::vector<std::string>& env) const;
  void date_image_at_epoch();
  void read_wrapper_output(bool final);
  bool running() const { return wrapper_ && wrapper_->running(); }
  void handle_stop_signal();
  void check_stop_deadlines(CLOCK::time_point now);
  void ask_task_to_quit();
  void stop_now(const std::string& why);

  // client_channels.cpp
  void send_heartbeat();
  void send_pending_control();
  void drain_channels();
  void take_status_report(const char* text);
  void take_trickle_notice(const char* text);
  void take_announcement(const char* text);
  void collect_trickle();
  void answer_upload_requests();
  void follow_log();

  // client_requests.cpp
  void run_due_actions();
  void perform(const SCRIPT_ACTION& a, const std::string& source);
  void change_prefs(const SCRIPT_ACTION& a, const std::string& source);
  void signal_wrapper(const SCRIPT_ACTION& a, const std::string& source, const std::string& what);
  void handle_key(char c);
  void serve_control();
  std::string live_status() const;

  // client_restart.cpp
  void on_wrapper_exit(int wait_status);
  bool take_finish_marker(int exit_code, const std::string& how);
  bool take_temporary_exit_marker(const std::string& how);
  void schedule_restart(const std::string& why);
  void carry_progress_into_init_data();

  // client_end.cpp
  void end_task(const std::string& outcome);
  void finish_up();
  std::string run_vboxmanage(const std::vector<std::string>& args, int& code) const;
  std::string query_vm_state(const std::string& vm) const;
  void power_off_left_vm();
  void list_registered_vms();
  void write_result_files();
  void write_report();
  std::string failure_cause() const;
  std::string summary_text() const;
  void print_summary();
  int exit_status() const;
  bool vboxmanage_available() const { return !vboxmanage_.empty(); }

  // Members in this order: the wrapper goes before the terminal, the display and the block it
  // uses; the control socket and the timeline go first.
  CLIENT_OPTIONS opts_;
  std::string exe_dir_;
  std::string app_path_;
  std::string wine_loader_;  // --wine: Wine's loader, which runs app_path_
  std::string job_dir_;      // absolute
  std::string slot_;
  std::string vbox_home_;
  std::string vboxsim_bin_;
  std::string vboxmanage_;
  std::vector<SCRIPT_ACTION> script_;
  size_t next_action_ = 0;
  SHARED_BLOCK block_;
  APP_INIT_DATA aid_;
  std::vector<std::string> secrets_;
  std::unique_ptr<DISPLAY> display_;
  std::unique_ptr<RAW_TERMINAL> terminal_;
  std::unique_ptr<CHILD_PROCESS> wrapper_;  // the wrapper's current run
  std::unique_ptr<TASK_LOG_TAIL> log_;
  std::string wrapper_output_;  // the start of a line it is still writing
  std::deque<OUTGOING> control_queue_;
  std::deque<SCRIPT_ACTION> deferred_kills_;  // for when the wrapper runs again

  bool started_ = false;
  CLOCK::time_point first_start_;
  CLOCK::time_point last_heartbeat_;
  CLOCK::time_point last_log_poll_;
  bool restart_pending_ = false;
  CLOCK::time_point restart_at_;
  bool done_ = false;
  bool stopping_ = false;
  CLOCK::time_point stop_deadline_;
  int handled_stop_count_ = 0;
  int exit_signal_ = 0;

  bool heartbeat_on_ = true;
  bool network_off_ = false;
  bool suspended_ = false;
  std::string vm_state_;
  RUN_RESULT result_;
  CONTROL_SERVER control_;
  TIMELINE_WRITER timeline_;
  // The first line of the task's log that can name a failure: of the current run, and of the
  // last earlier run that had one (kept for a run that ends without a line of its own).
  std::string first_cause_line_;
  std::string earlier_cause_line_;
  const std::string& cause_line() const {
    return first_cause_line_.empty() ? earlier_cause_line_ : first_cause_line_;
  }
  std::string last_exit_how_;  // how the wrapper's last run ended
};

#endif  // STANDINS_CLIENTSIM_CLIENT_TASK_H_
