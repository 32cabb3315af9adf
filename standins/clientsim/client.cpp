#include "standins/clientsim/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "runtime/app_ipc.h"
#include "standins/clientsim/child_process.h"
#include "standins/clientsim/control.h"
#include "standins/clientsim/display.h"
#include "standins/clientsim/host_tools.h"
#include "standins/clientsim/init_fields.h"
#include "standins/clientsim/json.h"
#include "standins/clientsim/script.h"
#include "standins/clientsim/shared_block.h"
#include "standins/clientsim/slot.h"
#include "standins/clientsim/task_log.h"
#include "standins/clientsim/timeline.h"
#include "standins/clientsim/verbs.h"
#include "support/filesys.h"
#include "support/md5.h"

extern char** environ;

namespace {

using CLOCK = std::chrono::steady_clock;

// Seconds the wrapper gets to leave after "<quit/>" when clientsim is stopped.
constexpr double kQuitGrace = 30;
// Longest a VBoxManage query may take.
constexpr double kVBoxTimeout = 20;

// ---- Signals: the handler only records the signal and wakes the loop. ---------------------

int g_wake_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_stop_count = 0;
volatile sig_atomic_t g_resized = 0;

void on_signal(int sig) {
  int saved = errno;
  if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
    g_stop_signal = sig;
    g_stop_count = g_stop_count + 1;
  } else if (sig == SIGWINCH) {
    g_resized = 1;
  }
  if (g_wake_pipe[1] >= 0) {
    char c = 0;
    ssize_t ignored = write(g_wake_pipe[1], &c, 1);
    (void)ignored;
  }
  errno = saved;
}

void install_signal_handlers() {
  if (g_wake_pipe[0] < 0 && pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_wake_pipe[0] = g_wake_pipe[1] = -1;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGWINCH}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void drain_wake_pipe() {
  char buf[64];
  while (g_wake_pipe[0] >= 0 && read(g_wake_pipe[0], buf, sizeof buf) > 0) {
  }
}

// ---- The terminal: single keys without echo while clientsim runs. --------------------------

class RAW_TERMINAL {
 public:
  // Switches stdin to single keys when it is a terminal and clientsim is in the foreground.
  RAW_TERMINAL() {
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    struct termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) active_ = true;
  }
  ~RAW_TERMINAL() { restore(); }
  RAW_TERMINAL(const RAW_TERMINAL&) = delete;
  RAW_TERMINAL& operator=(const RAW_TERMINAL&) = delete;
  bool active() const { return active_; }
  void restore() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    active_ = false;
  }

 private:
  struct termios saved_ {};
  bool active_ = false;
};

// ---- Small helpers. -------------------------------------------------------------------------

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string find_in_path(const std::string& name, const std::string& path_var) {
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t colon = path_var.find(':', start);
    if (colon == std::string::npos) colon = path_var.size();
    std::string dir = path_var.substr(start, colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = colon + 1;
  }
  return "";
}

std::string basename_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The log line without the wrapper's or the runtime's time-and-pid prefix.
std::string strip_log_prefix(const std::string& line) {
  size_t close = line.find("): ");
  if (close == std::string::npos || close > 40) return line;
  size_t open = line.rfind(" (", close);
  if (open == std::string::npos) return line;
  for (size_t i = 0; i < open; i++) {
    char c = line[i];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == ' ')) {
      return line;
    }
  }
  return line.substr(close + 3);
}

std::string first_line_preview(const std::string& body, size_t max) {
  std::string s = body.substr(0, body.find('\n'));
  bool cut = s.size() < body.size() && body.find('\n') != std::string::npos &&
             body.find('\n') + 1 < body.size();
  if (s.size() > max) {
    s.resize(max);
    cut = true;
  }
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return cut ? s + " ..." : s;
}

std::string format_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}

// One client-to-application message waiting for its channel.
struct OUTGOING {
  std::string text;
  std::string what;  // for the event line
};

class CLIENT {
 public:
  explicit CLIENT(const CLIENT_OPTIONS& opts) : opts_(opts) {}
  int run();

 private:
  int setup();
  int prepare_init_data();
  std::vector<std::string> wrapper_environment() const;
  void start_wrapper();
  void on_wrapper_exit(int wait_status);
  void schedule_restart(const std::string& why);
  void end_task(const std::string& outcome);
  void tick();
  void drain_channels();
  void collect_trickle();
  void answer_upload_requests();
  void read_wrapper_output(bool final);
  void follow_log();
  void run_due_actions();
  void perform(const SCRIPT_ACTION& a, const std::string& source);
  void handle_key(char c);
  void handle_stop_signal();
  void stop_now(const std::string& why);
  void send_pending_control();
  void send_heartbeat();
  void update_display();
  void finish_up();
  bool vboxmanage_available() const { return !vboxmanage_.empty(); }
  std::string query_vm_state(const std::string& vm);
  void print_summary();
  void event(const std::string& text);
  void mark(const std::string& kind, const std::string& text);
  void serve_control();
  std::string live_status() const;
  void date_image_at_epoch();
  std::string failure_cause() const;
  void write_report();
  double elapsed() const;
  bool running() const { return wrapper_ && wrapper_->running(); }
  int apply_prefs(APP_INIT_DATA& aid, const std::vector<std::string>& assignments,
                  std::string& error) const;

  CLIENT_OPTIONS opts_;
  std::string exe_dir_;
  std::string app_path_;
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
  std::unique_ptr<CHILD_PROCESS> wrapper_;
  std::unique_ptr<TASK_LOG_TAIL> log_;
  std::string wrapper_output_;
  std::deque<OUTGOING> control_queue_;
  std::deque<SCRIPT_ACTION> deferred_kills_;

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

void CLIENT::mark(const std::string& kind, const std::string& text) {
  TIMELINE_ENTRY e;
  e.t = elapsed();
  e.kind = kind;
  e.text = redact(text, secrets_);
  timeline_.add(e);
}

double CLIENT::elapsed() const {
  if (!started_) return 0;
  return std::chrono::duration<double>(CLOCK::now() - first_start_).count();
}

void CLIENT::event(const std::string& text) {
  if (display_) {
    display_->event(elapsed(), redact(text, secrets_));
  } else {
    std::fprintf(stdout, "%s\n", redact(text, secrets_).c_str());
  }
}

int CLIENT::apply_prefs(APP_INIT_DATA& aid, const std::vector<std::string>& assignments,
                        std::string& error) const {
  for (const auto& a : assignments) {
    std::string field = a.substr(0, a.find('='));
    std::string probe_error;
    APP_INIT_DATA probe;
    // A bare preference name ("cpu_usage_limit=50") means the preference of that name.
    if (field.find('.') == std::string::npos &&
        set_init_data_field(probe, "prefs." + field, "0", probe_error) == 0) {
      if (apply_assignment(aid, "prefs." + a, error) != 0) return -1;
      continue;
    }
    if (apply_assignment(aid, a, error) != 0) return -1;
  }
  return 0;
}

// ---- Setup ----------------------------------------------------------------------------------

int CLIENT::setup() {
  // First, so that a Ctrl-C during the preparation still finds everything cleaned up.
  install_signal_handlers();
  exe_dir_ = executable_dir();
  app_path_ = opts_.app.empty() ? exe_dir_ + "/dravik" : absolute_path(opts_.app);
  if (!is_executable_file(app_path_)) {
    std::fprintf(stderr,
                 "clientsim: the wrapper %s is not there (or not executable).\n"
                 "  Build it (cmake --build build --target dravik), or name another program "
                 "with --app PATH.\n",
                 app_path_.c_str());
    return 2;
  }

  std::string job = absolute_path(opts_.job_dir);
  struct stat st;
  if (stat(job.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "clientsim: job directory %s does not exist\n", opts_.job_dir.c_str());
    return 2;
  }

  if (!opts_.script.empty()) {
    std::string text;
    if (!read_small_file(opts_.script, text)) {
      std::fprintf(stderr, "clientsim: cannot read the script %s: %s\n", opts_.script.c_str(),
                   std::strerror(errno));
      return 2;
    }
    std::string error;
    if (parse_script(text, script_, error) != 0) {
      std::fprintf(stderr, "clientsim: %s: %s\n", opts_.script.c_str(), error.c_str());
      return 2;
    }
    for (const auto& a : script_) {
      if (a.kind != ACTION_KIND::PREFS) continue;
      APP_INIT_DATA probe;
      if (apply_prefs(probe, a.assignments, error) != 0) {
        std::fprintf(stderr, "clientsim: %s: line %d: %s\n", opts_.script.c_str(), a.line,
                     error.c_str());
        return 2;
      }
    }
  }
  {
    APP_INIT_DATA probe;
    for (const auto& s : opts_.sets) {
      std::string error;
      if (apply_assignment(probe, s, error) != 0) {
        std::fprintf(stderr, "clientsim: --set %s\n", error.c_str());
        return 2;
      }
    }
  }

  std::string error;
  slot_ = opts_.slot_dir;
  if (slot_.empty() ? make_temp_slot(slot_, error) : ensure_slot(slot_, error)) {
    std::fprintf(stderr, "clientsim: %s\n", error.c_str());
    return 2;
  }
  result_.slot = slot_;
  FINISH_INFO done_before;
  if (read_finish_file(slot_ + "/" + KELDO_FINISH_CALLED_FILE, done_before) == 0) {
    std::fprintf(stderr,
                 "clientsim: the task in %s already finished (status %d); nothing to run.\n"
                 "  See it with: clientsim status %s   (clientsim clean %s removes what it "
                 "left; or use a new slot)\n",
                 slot_.c_str(), done_before.status, slot_.c_str(), slot_.c_str());
    return 2;
  }
  if (control_.open(slot_, error) != 0) {
    std::fprintf(stderr, "clientsim: %s\n", error.c_str());
    return 2;
  }
  timeline_.open(slot_ + "/" + kTimelineFile);
  unlink((slot_ + "/" + kResultFile).c_str());

  bool live = isatty(STDOUT_FILENO);
  display_ = std::make_unique<DISPLAY>(stdout, live, opts_.status_interval);
  event("slot " + slot_);

  std::vector<std::string> notes;
  if (populate_slot(job, slot_, opts_.links, notes, error) != 0) {
    std::fprintf(stderr, "clientsim: %s\n", error.c_str());
    return 2;
  }
  if (!notes.empty()) {
    std::string line = "job " + job + ":";
    for (const auto& n : notes) line += "\n  " + n;
    event(line);
  }
  struct stat jst;
  if (stat((slot_ + "/vbox_job.xml").c_str(), &jst) != 0) {
    event("warning: the job has no vbox_job.xml");
  }
  // Without a disk image the wrapper fails only when VirtualBox cannot attach it, and
  // VirtualBox's error does not name the file: say so before it starts.
  if (stat((slot_ + "/vm_image.vdi").c_str(), &jst) != 0 &&
      stat((slot_ + "/vm_isocontext.iso").c_str(), &jst) != 0) {
    bool builder = stat((job + "/build_guest.sh").c_str(), &jst) == 0;
    event("warning: the job has no disk image vm_image.vdi" +
          std::string(builder ? "; its build_guest.sh builds it: run " + job +
                                    "/build_guest.sh first"
                              : ""));
  }

  if (block_.create(opts_.shm, slot_, error) != 0) {
    std::fprintf(stderr, "clientsim: %s\n", error.c_str());
    return 2;
  }
  if (prepare_init_data() != 0) return 2;

  const char* path_env = std::getenv("PATH");
  std::string path_var = path_env ? path_env : "/usr/bin:/bin";
  if (opts_.vbox != VBOX_KIND::SYSTEM) {
    vboxsim_bin_ = absolute_path(exe_dir_ + "/../vboxsim/bin");
    if (is_executable_file(vboxsim_bin_ + "/VBoxManage")) {
      vboxmanage_ = vboxsim_bin_ + "/VBoxManage";
    } else {
      event("warning: the VirtualBox stand-in is not built (" + vboxsim_bin_ +
            "/VBoxManage is missing); build it with: cmake --build build --target VBoxManage "
            "VBoxHeadless");
    }
    vbox_home_ = opts_.vbox_home.empty() ? slot_ + "/vbox_home" : absolute_path(opts_.vbox_home);
    if (opts_.vbox == VBOX_KIND::QEMU && find_in_path("qemu-system-x86_64", path_var).empty()) {
      event("warning: --vbox qemu: qemu-system-x86_64 is not on PATH (apt-get install "
            "qemu-system-x86 qemu-utils)");
    }
  } else {
    vboxmanage_ = find_in_path("VBoxManage", path_var);
    if (!opts_.vbox_home.empty()) vbox_home_ = absolute_path(opts_.vbox_home);
    // The user's one VBoxSVC serves this task too: a home other than its own is not used.
    const char* env_home = std::getenv("VBOX_USER_HOME");
    std::string home = !vbox_home_.empty() ? vbox_home_ : env_home ? absolute_path(env_home) : "";
    if (std::optional<std::string> svc = running_service_home(getuid())) {
      std::string svc_home = svc->empty() ? "" : absolute_path(*svc);
      if (svc_home != home) {
        event(
            "warning: --vbox system: this user's VBoxSVC already runs for the VirtualBox "
            "home " +
            (svc_home.empty() ? std::string("(the default one)") : svc_home) +
            " and serves this task's calls too until it has had no client for a few "
            "seconds, so its VMs go there, not to " +
            (home.empty() ? std::string("the default home") : home));
      }
    }
  }
  if (!vbox_home_.empty() && ensure_slot(vbox_home_, error) != 0) {
    std::fprintf(stderr, "clientsim: VirtualBox home: %s\n", error.c_str());
    return 2;
  }

  log_ = std::make_unique<TASK_LOG_TAIL>(slot_ + "/" + STDERR_FILE);
  // A continued slot's log already holds the earlier runs; only what this run adds is news.
  log_->skip_to_end();
  RUN_INFO info;
  info.job_dir = absolute_path(opts_.job_dir);
  info.vboxmanage = vboxmanage_;
  info.vbox_home = vbox_home_;
  info.private_home = opts_.vbox != VBOX_KIND::SYSTEM && opts_.vbox_home.empty();
  info.vm_name = result_.vm_name;
  if (write_run_info(slot_, info) != 0) {
    event(std::string("warning: cannot write ") + kRunInfoFile + ": " + std::strerror(errno));
  }
  if (opts_.early_checkpoint) {
    struct stat ist;
    if (stat((slot_ + "/vm_image.vdi").c_str(), &ist) != 0) {
      event(
          "warning: --early-checkpoint: the slot has no vm_image.vdi, whose date seeds the "
          "checkpoint offset");
    } else {
      event(
          "early checkpoint: vm_image.vdi is dated at the epoch before each start, so the "
          "checkpoint offset is " +
          std::to_string(epoch_checkpoint_offset()) + " s; checkpoint_period " +
          std::to_string(static_cast<int>(aid_.checkpoint_period)) + " s");
    }
  }
  if (isatty(STDIN_FILENO)) {
    terminal_ = std::make_unique<RAW_TERMINAL>();
    if (terminal_->active()) {
      event(
          "keys: s suspend, r resume, q quit, a abort, n network off/on, p re-read "
          "preferences, Ctrl-C stop");
    }
  }
  return 0;
}

int CLIENT::prepare_init_data() {
  std::string path = slot_ + "/" + INIT_DATA_FILE;
  bool continued = false;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    APP_INIT_DATA old;
    if (parse_init_data_file(f, old) == 0 && old.result_name[0] != '\0') {
      aid_ = old;
      continued = true;
    }
    std::fclose(f);
  }
  if (!continued) default_init_data(aid_, basename_of(absolute_path(opts_.job_dir)), 0);
  if (opts_.early_checkpoint) {
    bool period_set = false;
    for (const auto& s : opts_.sets) period_set |= s.rfind("checkpoint_period=", 0) == 0;
    // The user's preference "checkpoint at most every N s" would otherwise hold it back.
    if (!period_set) aid_.checkpoint_period = 1;
  }
  std::vector<std::string> shown;
  for (const auto& s : opts_.sets) {
    std::string error;
    if (apply_assignment(aid_, s, error) != 0) {
      std::fprintf(stderr, "clientsim: --set %s\n", error.c_str());
      return -1;
    }
    shown.push_back(shown_assignment(s));
  }
  aid_.shm_key = block_.key();
  secrets_ = secrets_of(aid_);
  if (write_init_data(path, aid_) != 0) {
    std::fprintf(stderr, "clientsim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  result_.vm_name = task_vm_name(aid_.result_name);
  std::string line = continued ? "continuing the task in this slot: " : "task ";
  line += std::string(aid_.result_name) + " (VM " + result_.vm_name + "), shared memory " +
          (block_.key() == -1 ? std::string(MMAPPED_FILE_NAME)
                              : "System V key " + std::to_string(block_.key()));
  if (!shown.empty()) {
    line += "\ninit data:";
    for (const auto& s : shown) line += " " + s;
  }
  event(line);
  return 0;
}

std::vector<std::string> CLIENT::wrapper_environment() const {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) {
    std::string kv = *e;
    if (kv.rfind("PATH=", 0) == 0 && opts_.vbox != VBOX_KIND::SYSTEM) continue;
    if (kv.rfind("VBOX_USER_HOME=", 0) == 0 && !vbox_home_.empty()) continue;
    env.push_back(kv);
  }
  if (opts_.vbox != VBOX_KIND::SYSTEM) {
    const char* path_env = std::getenv("PATH");
    std::string path = vboxsim_bin_;
    if (path_env && *path_env) path += std::string(":") + path_env;
    env.push_back("PATH=" + path);
  }
  if (!vbox_home_.empty()) env.push_back("VBOX_USER_HOME=" + vbox_home_);
  if (opts_.vbox == VBOX_KIND::QEMU) {
    std::erase_if(env, [](const std::string& kv) { return kv.rfind("VBOXSIM_BACKEND=", 0) == 0; });
    env.push_back("VBOXSIM_BACKEND=qemu");
  }
  return env;
}

// ---- Running the wrapper --------------------------------------------------------------------

void CLIENT::start_wrapper() {
  restart_pending_ = false;
  for (const char* marker : {KELDO_FINISH_CALLED_FILE, TEMPORARY_EXIT_FILE}) {
    unlink((slot_ + "/" + marker).c_str());
  }
  block_.reset();
  if (started_) {
    if (result_.has_status_report) aid_.wu_cpu_time = result_.last_report.checkpoint_cpu_time;
    aid_.starting_elapsed_time = elapsed();
    if (write_init_data(slot_ + "/" + INIT_DATA_FILE, aid_) != 0) {
      event(std::string("warning: cannot rewrite init_data.xml: ") + std::strerror(errno));
    }
  }
  if (opts_.early_checkpoint) date_image_at_epoch();
  if (!first_cause_line_.empty()) earlier_cause_line_ = std::move(first_cause_line_);
  first_cause_line_.clear();
  std::vector<std::string> argv = {app_path_};
  argv.insert(argv.end(), opts_.app_args.begin(), opts_.app_args.end());
  wrapper_ = std::make_unique<CHILD_PROCESS>();
  std::string error;
  if (!started_) {
    started_ = true;
    first_start_ = CLOCK::now();
  }
  last_heartbeat_ = CLOCK::now() - std::chrono::seconds(1);
  if (wrapper_->start(app_path_, argv, slot_, wrapper_environment(), error) != 0) {
    event(error);
    wrapper_.reset();
    result_.exit_codes.push_back(-1);
    schedule_restart("the wrapper could not be started");
    return;
  }
  std::string line =
      (result_.restarts ? "restart " + std::to_string(result_.restarts) + ": " : "") +
      std::string("started ") + basename_of(app_path_) + " (pid " +
      std::to_string(wrapper_->pid()) + ")";
  event(line);
  mark("start", line);
  send_heartbeat();
}

void CLIENT::date_image_at_epoch() {
  // The wrapper seeds its offset with the image's date times the clock: a date of 0 makes the
  // seed 0 whatever the time, and so the offset always the same.
  struct timeval epoch[2] = {{0, 0}, {0, 0}};
  if (utimes((slot_ + "/vm_image.vdi").c_str(), epoch) != 0 && errno != ENOENT) {
    event(std::string("warning: cannot date vm_image.vdi: ") + std::strerror(errno));
  }
}

void CLIENT::on_wrapper_exit(int wait_status) {
  read_wrapper_output(true);
  follow_log();
  drain_channels();
  int code = exit_code_of(wait_status);
  result_.exit_codes.push_back(code);
  std::string how = describe_wait_status(wait_status);
  last_exit_how_ = how;
  mark("exit", how);
  wrapper_.reset();
  suspended_ = false;

  FINISH_INFO fin;
  std::string finish_path = slot_ + "/" + KELDO_FINISH_CALLED_FILE;
  struct stat st;
  if (lstat(finish_path.c_str(), &st) == 0) {
    if (read_finish_file(finish_path, fin) != 0) {
      event("warning: keldo_finish_called holds no status; taking the exit code");
      fin.status = code;
    }
    result_.status = fin.status;
    result_.finish_message = fin.message;
    std::string line =
        "the task finished with status " + std::to_string(fin.status) + " (" + how + ")";
    if (!fin.message.empty()) line += ": " + fin.message;
    event(line);
    end_task("finished");
    return;
  }

  TEMPORARY_EXIT_INFO tmp;
  std::string tmp_path = slot_ + "/" + TEMPORARY_EXIT_FILE;
  if (lstat(tmp_path.c_str(), &st) == 0) {
    if (read_temporary_exit_file(tmp_path, tmp) != 0) tmp = TEMPORARY_EXIT_INFO();
    unlink(tmp_path.c_str());
    result_.temporary_exits.push_back(tmp);
    std::string why = "temporary exit (" + how + "): asked to be restarted in " +
                      std::to_string(tmp.delay) + " s";
    if (tmp.reason) why += ": " + *tmp.reason + (tmp.is_notice ? " [notice]" : "");
    schedule_restart(why);
    return;
  }
  schedule_restart("the wrapper ended without a finish file (" + how + ")");
}

void CLIENT::schedule_restart(const std::string& why) {
  event(why);
  if (!stopping_ && result_.restarts < opts_.max_restarts) mark("restart", why);
  if (stopping_) {
    end_task(exit_signal_ ? "interrupted" : "timed_out");
    return;
  }
  if (result_.restarts >= opts_.max_restarts) {
    event("giving up after " + std::to_string(result_.restarts) + " restart" +
          (result_.restarts == 1 ? "" : "s") + " (--max-restarts " +
          std::to_string(opts_.max_restarts) + ")");
    end_task("gave_up");
    return;
  }
  result_.restarts++;
  restart_pending_ = true;
  restart_at_ = CLOCK::now() + std::chrono::duration_cast<CLOCK::duration>(
                                   std::chrono::duration<double>(opts_.restart_delay));
  event("restarting in " + format_seconds(opts_.restart_delay) + " (restart " +
        std::to_string(result_.restarts) + " of at most " + std::to_string(opts_.max_restarts) +
        ")");
}

void CLIENT::end_task(const std::string& outcome) {
  result_.outcome = outcome;
  std::string text = outcome == "finished"
                         ? "finished with status " + std::to_string(result_.status.value_or(0))
                     : outcome == "gave_up"   ? "gave up"
                     : outcome == "timed_out" ? "time limit"
                                              : "interrupted";
  mark("end", text);
  restart_pending_ = false;
  done_ = true;
}

// ---- Channels ----------------------------------------------------------------------------------

void CLIENT::send_heartbeat() {
  SHARED_MEM* m = block_.mem();
  if (!m || !heartbeat_on_ || !running()) return;
  m->heartbeat.send_msg_overwrite(heartbeat_message(network_off_).c_str());
  last_heartbeat_ = CLOCK::now();
}

void CLIENT::send_pending_control() {
  SHARED_MEM* m = block_.mem();
  if (!m || !running() || control_queue_.empty()) return;
  if (m->process_control.send_msg(control_queue_.front().text.c_str())) {
    control_queue_.pop_front();
  }
}

void CLIENT::drain_channels() {
  SHARED_MEM* m = block_.mem();
  if (!m) return;
  char buf[MSG_CHANNEL_SIZE];
  if (m->app_status.get_msg(buf)) {
    STATUS_REPORT r;
    if (parse_status_message(buf, r)) {
      result_.has_status_report = true;
      result_.last_report = r;
      result_.last_status_message = buf;
      TIMELINE_ENTRY sample;
      sample.t = elapsed();
      sample.kind = "sample";
      sample.fraction = r.has_fraction_done ? r.fraction_done : result_.max_fraction_done;
      sample.cpu = r.current_cpu_time;
      timeline_.add(sample);
      if (r.has_fraction_done && r.fraction_done > result_.max_fraction_done) {
        result_.max_fraction_done = r.fraction_done;
      }
      if (r.other_pid != 0 && r.other_pid != result_.other_pid) {
        result_.other_pid = r.other_pid;
        event("the wrapper reports the VM process: pid " + std::to_string(r.other_pid));
      }
      if (r.bytes_sent != 0 || r.bytes_received != 0) {
        result_.bytes_sent = r.bytes_sent;
        result_.bytes_received = r.bytes_received;
      }
    }
  }
  if (m->trickle_up.get_msg(buf)) {
    TRICKLE_NOTICE n = parse_trickle_notice(buf);
    if (n.new_trickle_up) collect_trickle();
    if (n.new_upload_file) answer_upload_requests();
  }
  if (m->graphics_info.get_msg(buf)) {
    ANNOUNCEMENT a;
    if (parse_announcement(buf, a)) {
      if (!a.web_graphics_url.empty()) {
        result_.web_graphics_url = a.web_graphics_url;
        event("web graphics at " + a.web_graphics_url);
      }
      if (!a.remote_desktop_addr.empty()) {
        result_.remote_desktop_addr = a.remote_desktop_addr;
        event("remote desktop at " + a.remote_desktop_addr);
      }
    }
  }
}

void CLIENT::collect_trickle() {
  // Taken out of the way first, so that a trickle written meanwhile is not lost with it.
  std::string path = slot_ + "/" + TRICKLE_UP_FILENAME;
  std::string taken = path + ".collected";
  if (rename(path.c_str(), taken.c_str()) != 0) {
    event("trickle-up notice, but there is no trickle_up.xml");
    return;
  }
  std::string text;
  TRICKLE t;
  bool ok = read_small_file(taken, text) && parse_trickle_text(text, t);
  unlink(taken.c_str());
  if (!ok) {
    event("trickle-up notice, but trickle_up.xml has no <variety> line");
    return;
  }
  event("trickle-up '" + t.variety + "' (" + std::to_string(t.body.size()) + " bytes)" +
        (t.body.empty() ? "" : ": " + first_line_preview(t.body, 60)));
  mark("trickle", t.variety);
  result_.trickles.push_back(std::move(t));
}

void CLIENT::answer_upload_requests() {
  // The client "uploads" at once and reports success, as a reachable project server would.
  std::vector<std::string> names;
  DirScanner scanner(slot_);
  std::string name;
  while (scanner.scan(name)) {
    if (name.rfind(UPLOAD_FILE_REQ_PREFIX, 0) == 0) names.push_back(name);
  }
  for (const auto& n : names) {
    std::string logical = n.substr(std::strlen(UPLOAD_FILE_REQ_PREFIX));
    std::string status = slot_ + "/" + UPLOAD_FILE_STATUS_PREFIX + logical;
    if (FILE* f = std::fopen(status.c_str(), "w")) {
      std::fputs("<status>0</status>\n", f);
      std::fclose(f);
    }
    unlink((slot_ + "/" + n).c_str());
    event("upload of '" + logical + "' requested: reported as done");
  }
  if (!names.empty() && block_.mem()) {
    block_.mem()->trickle_down.send_msg_overwrite("<upload_file_status/>\n");
  }
}

// ---- Output and log ----------------------------------------------------------------------------

void CLIENT::read_wrapper_output(bool final) {
  if (!wrapper_) return;
  wrapper_->read_output(wrapper_output_);
  size_t start = 0;
  while (true) {
    size_t eol = wrapper_output_.find('\n', start);
    if (eol == std::string::npos) break;
    std::string line = wrapper_output_.substr(start, eol - start);
    if (!line.empty()) event("wrapper: " + line);
    start = eol + 1;
  }
  wrapper_output_.erase(0, start);
  if ((final && !wrapper_output_.empty()) || wrapper_output_.size() > 4096) {
    event("wrapper: " + wrapper_output_);
    wrapper_output_.clear();
  }
}

void CLIENT::follow_log() {
  last_log_poll_ = CLOCK::now();
  std::vector<std::string> lines;
  log_->poll(lines);
  for (const auto& line : lines) {
    std::string state;
    if (vm_state_from_log_line(line, state) && state != vm_state_) {
      vm_state_ = state;
      mark("vm", state);
      if (state == "checkpointing") mark("snapshot", strip_log_prefix(line));
      if (state == "restoring") mark("restore", strip_log_prefix(line));
    }
    if (first_cause_line_.empty() && is_cause_line(line))
      first_cause_line_ = strip_log_prefix(line);
    if (opts_.verbose || (is_notable_log_line(line) && !is_expected_noise(line))) {
      event("log: " + strip_log_prefix(line));
    }
  }
}

// ---- Requests
// ------------------------------------------------------------------------------------

void CLIENT::perform(const SCRIPT_ACTION& a, const std::string& source) {
  std::string what = describe_action(a);
  mark("request", what + " (" + source + ")");
  auto queue = [&](const std::string& msg) {
    control_queue_.push_back({msg, what});
    event("request (" + source + "): " + what);
  };
  switch (a.kind) {
    case ACTION_KIND::SUSPEND:
      suspended_ = true;
      queue("<suspend/>");
      break;
    case ACTION_KIND::RESUME:
      suspended_ = false;
      queue("<resume/>");
      break;
    case ACTION_KIND::QUIT:
      queue("<quit/>");
      break;
    case ACTION_KIND::ABORT:
      queue("<abort/>");
      break;
    case ACTION_KIND::NETWORK:
      network_off_ = !a.flag;
      event("request (" + source + "): " + what);
      if (a.flag) control_queue_.push_back({"<network_available/>", what});
      send_heartbeat();
      break;
    case ACTION_KIND::HEARTBEAT:
      heartbeat_on_ = a.flag;
      event("request (" + source + "): " + what);
      if (!a.flag && aid_.client_pid != 0) {
        event(
            "note: init_data.xml names the client's process (client_pid), so the "
            "application watches that process instead of the heartbeats");
      }
      if (a.flag) send_heartbeat();
      break;
    case ACTION_KIND::PREFS: {
      std::string error;
      if (apply_prefs(aid_, a.assignments, error) != 0) {
        event("prefs not changed: " + error);
        break;
      }
      secrets_ = secrets_of(aid_);
      if (write_init_data(slot_ + "/" + INIT_DATA_FILE, aid_) != 0) {
        event(std::string("prefs not changed: cannot write init_data.xml: ") +
              std::strerror(errno));
        break;
      }
      std::string shown = "prefs";
      for (const auto& x : a.assignments) shown += " " + shown_assignment(x);
      control_queue_.push_back({"<reread_app_info/>", shown});
      event("request (" + source + "): " + shown);
      break;
    }
    case ACTION_KIND::KILL:
      if (!running()) {
        deferred_kills_.push_back(a);
        event("request (" + source + "): " + what + " (when the wrapper runs again)");
        break;
      }
      event("request (" + source + "): " + what + " to the wrapper (pid " +
            std::to_string(wrapper_->pid()) + ")");
      wrapper_->send_signal(a.signal);
      break;
  }
  send_pending_control();
}

void CLIENT::run_due_actions() {
  if (!started_) return;
  double t = elapsed();
  while (next_action_ < script_.size() && script_[next_action_].at <= t) {
    const SCRIPT_ACTION& a = script_[next_action_++];
    perform(a, "script line " + std::to_string(a.line));
  }
  while (running() && !deferred_kills_.empty()) {
    SCRIPT_ACTION a = deferred_kills_.front();
    deferred_kills_.pop_front();
    perform(a, "deferred");
  }
}

void CLIENT::handle_key(char c) {
  SCRIPT_ACTION a;
  switch (c) {
    case 's':
      a.kind = ACTION_KIND::SUSPEND;
      break;
    case 'r':
      a.kind = ACTION_KIND::RESUME;
      break;
    case 'q':
      a.kind = ACTION_KIND::QUIT;
      break;
    case 'a':
      a.kind = ACTION_KIND::ABORT;
      break;
    case 'n':
      a.kind = ACTION_KIND::NETWORK;
      a.flag = network_off_;
      break;
    case 'p':
      control_queue_.push_back({"<reread_app_info/>", "re-read preferences"});
      event("request (key p): re-read preferences");
      send_pending_control();
      return;
    default:
      return;
  }
  perform(a, std::string("key ") + c);
}

void CLIENT::handle_stop_signal() {
  int count = g_stop_count;
  if (count == handled_stop_count_) return;
  handled_stop_count_ = count;
  exit_signal_ = g_stop_signal;
  if (!stopping_ && running()) {
    stopping_ = true;
    stop_deadline_ = CLOCK::now() + std::chrono::seconds(static_cast<int>(kQuitGrace));
    control_queue_.push_front({"<quit/>", "quit"});
    event(std::string(exit_signal_ == SIGINT ? "interrupted" : "stopped by a signal") +
          ": asking the task to quit (again to stop at once)");
    send_pending_control();
    return;
  }
  stop_now("stopping at once");
}

void CLIENT::stop_now(const std::string& why) {
  stopping_ = true;
  if (running()) {
    event(why + ": killing the wrapper (pid " + std::to_string(wrapper_->pid()) + ")");
    wrapper_->kill_and_reap();
    result_.exit_codes.push_back(-SIGKILL);
    wrapper_.reset();
  }
  end_task(exit_signal_ ? "interrupted" : "timed_out");
}

// ---- The loop ----------------------------------------------------------------------------------

void CLIENT::update_display() {
  PROGRESS_VIEW v;
  v.elapsed = elapsed();
  v.has_fraction = result_.has_status_report && result_.last_report.has_fraction_done;
  v.fraction_done = result_.last_report.fraction_done;
  v.cpu_time = result_.last_report.current_cpu_time;
  v.vm_state = vm_state_;
  v.restarts = result_.restarts;
  v.wrapper_running = running();
  v.restart_in =
      restart_pending_ ? std::chrono::duration<double>(restart_at_ - CLOCK::now()).count() : -1;
  if (v.restart_in < -0.5 && restart_pending_) v.restart_in = 0;
  v.suspended = suspended_;
  v.network_off = network_off_;
  v.heartbeat_off = !heartbeat_on_;
  display_->progress(v);
}

void CLIENT::tick() {
  if (g_resized) {
    g_resized = 0;
    display_->resize();
  }
  handle_stop_signal();
  if (done_) return;
  CLOCK::time_point now = CLOCK::now();

  if (running()) {
    read_wrapper_output(false);
    int st = 0;
    if (wrapper_->try_wait(st)) {
      on_wrapper_exit(st);
      if (done_) return;
    }
  }
  if (!running() && restart_pending_ && now >= restart_at_) start_wrapper();
  if (!started_) start_wrapper();

  run_due_actions();
  if (running()) {
    send_pending_control();
    if (now - last_heartbeat_ >= std::chrono::seconds(1)) send_heartbeat();
    drain_channels();
  }
  if (now - last_log_poll_ >= std::chrono::seconds(1)) follow_log();

  if (stopping_ && running() && now >= stop_deadline_) {
    stop_now("the task did not quit within " + std::to_string(static_cast<int>(kQuitGrace)) + " s");
  } else if (!stopping_ && opts_.timeout > 0 && elapsed() >= opts_.timeout) {
    event("time limit of " + format_seconds(opts_.timeout) + " reached");
    if (running()) {
      stopping_ = true;
      stop_deadline_ = CLOCK::now() + std::chrono::seconds(static_cast<int>(kQuitGrace));
      control_queue_.push_front({"<quit/>", "quit"});
      send_pending_control();
    } else {
      end_task("timed_out");
    }
  }
  serve_control();
  if (!done_) update_display();
}

void CLIENT::serve_control() {
  std::string request;
  while (control_.accept_request(request)) {
    if (request == "status") {
      control_.reply(live_status());
      continue;
    }
    SCRIPT_ACTION a;
    if (request == "suspend") {
      a.kind = ACTION_KIND::SUSPEND;
    } else if (request == "resume") {
      a.kind = ACTION_KIND::RESUME;
    } else if (request == "quit") {
      a.kind = ACTION_KIND::QUIT;
    } else if (request == "abort") {
      a.kind = ACTION_KIND::ABORT;
    } else {
      control_.reply("error unknown request '" + request + "'\n");
      continue;
    }
    perform(a, "clientsim " + request);
    control_.reply("ok " + request + " sent to the task" +
                   (running() ? "" : " (it goes out when the wrapper runs again)") + "\n");
  }
}

std::string CLIENT::live_status() const {
  JSON_DOCUMENT j;
  j["pid"] = static_cast<int>(getpid());
  j["elapsed"] = json_number(std::round(elapsed() * 10) / 10);
  j["wrapper_pid"] =
      running() ? JSON_DOCUMENT(static_cast<int>(wrapper_->pid())) : JSON_DOCUMENT(nullptr);
  j["restart_in"] =
      restart_pending_
          ? json_number(std::chrono::duration<double>(restart_at_ - CLOCK::now()).count())
          : JSON_DOCUMENT(nullptr);
  j["vm_name"] = result_.vm_name;
  j["vm_state"] = vm_state_;
  j["suspended"] = suspended_;
  j["network_off"] = network_off_;
  const STATUS_REPORT& r = result_.last_report;
  bool has = result_.has_status_report;
  j["fraction_done"] =
      has && r.has_fraction_done ? json_number(r.fraction_done) : JSON_DOCUMENT(nullptr);
  j["cpu_time"] = has ? json_number(r.current_cpu_time) : JSON_DOCUMENT(nullptr);
  j["checkpoint_cpu_time"] = has ? json_number(r.checkpoint_cpu_time) : JSON_DOCUMENT(nullptr);
  j["restarts"] = result_.restarts;
  return json_text(j);
}

int CLIENT::run() {
  int rc = setup();
  if (rc != 0) return rc;
  while (!done_) {
    tick();
    if (done_) break;
    struct pollfd fds[4];
    int n = 0;
    fds[n++] = {g_wake_pipe[0], POLLIN, 0};
    int control_index = -1;
    if (control_.fd() >= 0) {
      control_index = n;
      fds[n++] = {control_.fd(), POLLIN, 0};
    }
    int key_index = -1;
    if (terminal_ && terminal_->active()) {
      key_index = n;
      fds[n++] = {STDIN_FILENO, POLLIN, 0};
    }
    int out_index = -1;
    if (wrapper_ && wrapper_->output_fd() >= 0) {
      out_index = n;
      fds[n++] = {wrapper_->output_fd(), POLLIN, 0};
    }
    int timeout_ms = 250;
    if (restart_pending_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(restart_at_ - CLOCK::now());
      if (left.count() < timeout_ms)
        timeout_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int ready = poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (ready <= 0) continue;
    if (fds[0].revents) drain_wake_pipe();
    if (key_index >= 0 && (fds[key_index].revents & POLLIN)) {
      char keys[16];
      ssize_t k = read(STDIN_FILENO, keys, sizeof keys);
      for (ssize_t i = 0; i < k; i++) handle_key(keys[i]);
    }
    if (out_index >= 0 && fds[out_index].revents) read_wrapper_output(false);
    if (control_index >= 0 && fds[control_index].revents) serve_control();
  }
  finish_up();
  if (result_.outcome == "interrupted") {
    return exit_signal_ == SIGINT ? 130 : exit_signal_ == SIGHUP ? 129 : 143;
  }
  return exit_status_for(result_);
}

// ---- The end
// -------------------------------------------------------------------------------------

std::string CLIENT::query_vm_state(const std::string& vm) {
  int code = -1;
  std::string out =
      run_command(vboxmanage_, {"VBoxManage", "-q", "showvminfo", vm, "--machinereadable"}, slot_,
                  wrapper_environment(), kVBoxTimeout, code);
  if (code != 0) return "";
  static const std::string key = "\nVMState=\"";
  std::string text = "\n" + out;
  size_t p = text.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  size_t e = text.find('"', p);
  return e == std::string::npos ? "" : text.substr(p, e - p);
}

namespace {

// What VBoxManage's error lines say, without their prefix and the Details/Context lines:
// "Failed to power off machine; The VM process ... did not answer ... (VERR_TIMEOUT)".
std::string vbox_error_text(const std::string& out) {
  static const std::string prefix = "VBoxManage: error: ";
  std::string text;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.rfind(prefix, 0) == 0) line = line.substr(prefix.size());
    if (line.empty() || line.rfind("Details: ", 0) == 0 || line.rfind("Context: ", 0) == 0) {
      continue;
    }
    text += (text.empty() ? "" : "; ") + line;
  }
  return text.size() > 300 ? text.substr(0, 300) + " ..." : text;
}

}  // namespace

void CLIENT::finish_up() {
  result_.elapsed = elapsed();
  if (wrapper_) {
    wrapper_->kill_and_reap();
    wrapper_.reset();
  }
  if (terminal_) terminal_->restore();
  if (vboxmanage_available() && started_) {
    std::string state = query_vm_state(result_.vm_name);
    bool alive = !state.empty() && state != "poweroff" && state != "saved" &&
                 state.rfind("aborted", 0) != 0;
    if (alive) {
      result_.vm_left_running = true;
      result_.vm_left_state = state;
      event("the task's VM " + result_.vm_name + " is still " + state + ": powering it off");
      int code = -1;
      std::string out =
          run_command(vboxmanage_, {"VBoxManage", "-q", "controlvm", result_.vm_name, "poweroff"},
                      slot_, wrapper_environment(), kVBoxTimeout, code);
      if (code != 0) {
        // Say what is left, never that it was powered off.
        result_.vm_power_off_error =
            code == -1 && out.empty()
                ? "VBoxManage did not end within " + std::to_string(static_cast<int>(kVBoxTimeout)) +
                      " s"
                : vbox_error_text(out);
        result_.vm_state_after = query_vm_state(result_.vm_name);
        event("could not power off the task's VM " + result_.vm_name + ": " +
              *result_.vm_power_off_error + "; it is left " +
              (result_.vm_state_after.empty() ? "in an unknown state" : result_.vm_state_after));
      }
    }
    int code = -1;
    std::string out = run_command(vboxmanage_, {"VBoxManage", "-q", "list", "vms"}, slot_,
                                  wrapper_environment(), kVBoxTimeout, code);
    if (code == 0) {
      result_.registered_vms = parse_vm_list(out);
    } else {
      event("could not list the registered VMs: " + first_line_preview(out, 120));
    }
  }
  block_.remove();
  control_.close();
  display_->clear_line();
  print_summary();
  std::string result_text = result_to_json(result_);
  if (FILE* f = std::fopen((slot_ + "/" + kResultFile).c_str(), "we")) {
    std::fputs(result_text.c_str(), f);
    std::fclose(f);
  }
  if (!opts_.report.empty()) write_report();
  if (!opts_.json.empty()) {
    std::string text = result_to_json(result_);
    FILE* f = std::fopen(opts_.json.c_str(), "w");
    if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) {
      std::fprintf(stderr, "clientsim: cannot write %s: %s\n", opts_.json.c_str(),
                   std::strerror(errno));
    }
  }
}

void CLIENT::write_report() {
  nlohmann::json result = nlohmann::json::parse(result_to_json(result_), nullptr, false);
  std::string html = render_report_html(timeline_.entries(), result,
                                        "clientsim: " + std::string(aid_.result_name));
  FILE* f = std::fopen(opts_.report.c_str(), "we");
  bool ok = f && std::fputs(redact(html, secrets_).c_str(), f) >= 0;
  if (!f || std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "clientsim: cannot write the report %s: %s\n", opts_.report.c_str(),
                 std::strerror(errno));
    return;
  }
  std::printf("  report: %s\n", absolute_path(opts_.report).c_str());
  std::fflush(stdout);
}

std::string CLIENT::failure_cause() const {
  const RUN_RESULT& r = result_;
  const std::string& said = cause_line();
  if (r.outcome == "finished") {
    if (!r.finish_message.empty()) return r.finish_message;
    std::string why = "the task finished with status " + std::to_string(r.status.value_or(0));
    if (r.status.value_or(0) == 194) why += " (aborted)";
    return said.empty() ? why : said + " (" + why + ")";
  }
  if (r.outcome == "interrupted") {
    return exit_signal_ == SIGINT ? "interrupted by Ctrl-C" : "stopped by a signal";
  }
  std::string log_said = said.empty() ? "" : "; the task's log said: " + said;
  if (r.outcome == "timed_out") {
    return "the time limit of " + format_seconds(opts_.timeout) + " ran out" + log_said;
  }
  for (auto it = r.temporary_exits.rbegin(); it != r.temporary_exits.rend(); ++it) {
    if (it->reason && !it->reason->empty()) {
      return *it->reason + " (the wrapper asked to be restarted " +
             std::to_string(r.temporary_exits.size()) + " time" +
             (r.temporary_exits.size() == 1 ? "" : "s") + ")" +
             (said == *it->reason ? "" : log_said);
    }
  }
  if (!said.empty()) return said;
  return "the wrapper kept ending without finishing (last: " + last_exit_how_ + ")";
}

void CLIENT::print_summary() {
  std::string s;
  if (result_.outcome == "finished") {
    s = "finished with status " + std::to_string(result_.status.value_or(0));
  } else if (result_.outcome == "gave_up") {
    s = "gave up";
  } else if (result_.outcome == "timed_out") {
    s = "stopped at the time limit";
  } else {
    s = "interrupted";
  }
  std::string out = "\nclientsim: task " + s + " after " + format_clock(result_.elapsed) +
                    " (restarts: " + std::to_string(result_.restarts) + ")\n";
  if (exit_status_for(result_) != 0 || result_.outcome == "interrupted") {
    out += "clientsim: cause: " + failure_cause() + "\n";
  }
  if (result_.has_status_report) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "  last status: %.1f%% done, cpu %.1f s, checkpoint cpu %.1f s\n",
                  result_.last_report.fraction_done * 100, result_.last_report.current_cpu_time,
                  result_.last_report.checkpoint_cpu_time);
    out += buf;
  } else {
    out += "  no status report arrived\n";
  }
  if (!result_.exit_codes.empty()) {
    out += "  exit codes:";
    for (int c : result_.exit_codes) out += " " + std::to_string(c);
    out += "\n";
  }
  if (!result_.trickles.empty()) {
    out += "  trickle-ups: " + std::to_string(result_.trickles.size()) + " (";
    for (size_t i = 0; i < result_.trickles.size(); i++) {
      out += (i ? ", " : "") + result_.trickles[i].variety;
    }
    out += ")\n";
  }
  if (result_.web_graphics_url) out += "  web graphics: " + *result_.web_graphics_url + "\n";
  if (result_.remote_desktop_addr)
    out += "  remote desktop: " + *result_.remote_desktop_addr + "\n";
  if (result_.registered_vms) {
    if (result_.registered_vms->empty()) {
      out += "  registered VMs: none\n";
    } else {
      out += "  registered VMs:";
      for (const auto& v : *result_.registered_vms) out += " " + v;
      out += result_.outcome == "finished" ? "  <- left behind by a finished task\n" : "\n";
      out += "  remove them with: clientsim clean " + result_.slot + "\n";
    }
  }
  if (result_.vm_left_running && !result_.vm_power_off_error) {
    out += "  the task's VM " + result_.vm_name + " was still " + result_.vm_left_state +
           " and was powered off\n";
  } else if (result_.vm_left_running) {
    out += "  the task's VM " + result_.vm_name + " was still " + result_.vm_left_state +
           "; powering it off failed (" + *result_.vm_power_off_error + "): it is left " +
           (result_.vm_state_after.empty() ? "in an unknown state" : result_.vm_state_after) +
           "\n";
  }
  out += "  slot: " + result_.slot + "\n";
  if (result_.outcome != "finished") {
    out += "  to go on with this task: clientsim run " + opts_.job_dir + " --slot " + result_.slot +
           "\n";
  }
  std::fputs(redact(out, secrets_).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// ---- Public helpers --------------------------------------------------------------------------

int epoch_checkpoint_offset() {
  // glibc's rand() after srand(0), drawn from a private state so clientsim's own is untouched.
  char state[128] = {};
  struct random_data data = {};
  int32_t r = 0;
  if (initstate_r(0, state, sizeof state, &data) != 0 || random_r(&data, &r) != 0) return -1;
  return static_cast<int>(r / 2147483647.0 * 100000.0) % 600;
}

std::string task_vm_name(const std::string& result_name) {
  return "keldo_" + md5_string(result_name).substr(0, 16);
}

int exit_status_for(const RUN_RESULT& r) {
  if (r.outcome == "finished") return r.status.value_or(0) == 0 ? 0 : 1;
  return 3;
}

std::string result_to_json(const RUN_RESULT& r) {
  // A text, or null when it is absent.
  auto text_or_null = [](const std::optional<std::string>& t) -> JSON_DOCUMENT {
    return t ? JSON_DOCUMENT(*t) : JSON_DOCUMENT(nullptr);
  };
  // A number of the last status report, or null when that report lacked it.
  const STATUS_REPORT& s = r.last_report;
  auto reported = [&](bool has, double value) -> JSON_DOCUMENT {
    return r.has_status_report && has ? json_number(value) : JSON_DOCUMENT(nullptr);
  };
  JSON_DOCUMENT j;
  j["outcome"] = r.outcome;
  j["status"] = r.status ? JSON_DOCUMENT(*r.status) : JSON_DOCUMENT(nullptr);
  j["finish_message"] = r.status && !r.finish_message.empty() ? JSON_DOCUMENT(r.finish_message)
                                                              : JSON_DOCUMENT(nullptr);
  j["exit_codes"] = r.exit_codes;
  j["temporary_exits"] = JSON_DOCUMENT::array();
  for (const auto& t : r.temporary_exits) {
    j["temporary_exits"].push_back(
        {{"delay", t.delay}, {"reason", text_or_null(t.reason)}, {"notice", t.is_notice}});
  }
  j["restarts"] = r.restarts;
  j["fraction_done"] = reported(s.has_fraction_done, s.fraction_done);
  j["cpu_time"] = reported(s.has_cpu_time, s.current_cpu_time);
  j["checkpoint_cpu_time"] = reported(s.has_checkpoint_cpu_time, s.checkpoint_cpu_time);
  j["max_fraction_done"] = json_number(r.max_fraction_done);
  j["last_status_message"] =
      r.has_status_report ? JSON_DOCUMENT(r.last_status_message) : JSON_DOCUMENT(nullptr);
  j["other_pid"] = r.other_pid ? JSON_DOCUMENT(r.other_pid) : JSON_DOCUMENT(nullptr);
  j["bytes_sent"] = json_number(r.bytes_sent);
  j["bytes_received"] = json_number(r.bytes_received);
  j["trickles"] = JSON_DOCUMENT::array();
  for (const auto& t : r.trickles) {
    j["trickles"].push_back({{"variety", t.variety}, {"body", t.body}});
  }
  j["web_graphics_url"] = text_or_null(r.web_graphics_url);
  j["remote_desktop_addr"] = text_or_null(r.remote_desktop_addr);
  j["registered_vms"] =
      r.registered_vms ? JSON_DOCUMENT(*r.registered_vms) : JSON_DOCUMENT(nullptr);
  j["vm_name"] = r.vm_name;
  j["vm_left_running"] = r.vm_left_running;
  j["vm_power_off_error"] = text_or_null(r.vm_power_off_error);
  j["elapsed"] = json_number(std::round(r.elapsed * 10) / 10);
  j["slot"] = r.slot;
  return json_text(j);
}

int run_client(const CLIENT_OPTIONS& opts) {
  CLIENT client(opts);
  return client.run();
}
