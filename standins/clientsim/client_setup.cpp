// CLIENT's preparation, before the wrapper's first start: the wrapper program, the job, the
// script and --set checked; the slot opened (locked, its control socket listening) and filled
// with the job's files; the shared-memory block and the init data; which VirtualBox the task
// uses; the task's log followed; the keys taken. A step that fails says why on stderr and the
// run ends with status 2.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "standins/clientsim/client_task.h"
#include "standins/clientsim/host_tools.h"
#include "standins/clientsim/init_fields.h"
#include "standins/clientsim/slot.h"
#include "standins/clientsim/slot_files.h"
#include "standins/clientsim/verbs.h"

int CLIENT::setup() {
  // First, so that a Ctrl-C during the preparation still finds everything cleaned up.
  install_signal_handlers();
  if (find_wrapper() != 0 || check_job_dir() != 0 || load_script() != 0 ||
      check_init_data_sets() != 0 || open_slot() != 0) {
    return 2;
  }
  display_ = std::make_unique<DISPLAY>(stdout, isatty(STDOUT_FILENO), opts_.status_interval);
  event("slot " + slot_);
  if (put_job_files() != 0) return 2;
  warn_of_missing_job_files();
  if (create_shared_block() != 0 || prepare_init_data() != 0 || choose_virtualbox() != 0) {
    return 2;
  }
  follow_log_from_here();
  describe_early_checkpoint();
  take_keys();
  return 0;
}

int CLIENT::find_wrapper() {
  exe_dir_ = executable_dir();
  app_path_ = opts_.app.empty() ? exe_dir_ + "/dravik" : absolute_path(opts_.app);
  if (opts_.wine) {
    if (opts_.app.empty()) {
      std::fprintf(stderr, "clientsim: --wine needs the Windows program with --app PATH.\n");
      return -1;
    }
    const char* path_env = std::getenv("PATH");
    wine_loader_ = is_executable_file("/usr/lib/wine/wine64")
                       ? "/usr/lib/wine/wine64"
                       : find_in_path("wine64", path_env ? path_env : "/usr/bin:/bin");
    if (wine_loader_.empty()) {
      std::fprintf(stderr, "clientsim: --wine: Wine is not installed (no wine64).\n");
      return -1;
    }
  }
  if (is_executable_file(app_path_)) return 0;
  std::fprintf(stderr,
               "clientsim: the wrapper %s is not there (or not executable).\n"
               "  Build it (cmake --build build --target dravik), or name another program "
               "with --app PATH.\n",
               app_path_.c_str());
  return -1;
}

int CLIENT::check_job_dir() {
  job_dir_ = absolute_path(opts_.job_dir);
  struct stat st;
  if (stat(job_dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  std::fprintf(stderr, "clientsim: job directory %s does not exist\n", opts_.job_dir.c_str());
  return -1;
}

// The script is read and checked whole before anything starts, its preferences too.
int CLIENT::load_script() {
  if (opts_.script.empty()) return 0;
  std::string text;
  if (!read_small_file(opts_.script, text)) {
    std::fprintf(stderr, "clientsim: cannot read the script %s: %s\n", opts_.script.c_str(),
                 std::strerror(errno));
    return -1;
  }
  std::string error;
  if (parse_script(text, script_, error) != 0) {
    std::fprintf(stderr, "clientsim: %s: %s\n", opts_.script.c_str(), error.c_str());
    return -1;
  }
  for (const auto& a : script_) {
    if (a.kind != ACTION_KIND::PREFS) continue;
    APP_INIT_DATA probe;
    if (apply_prefs(probe, a.assignments, error) != 0) {
      std::fprintf(stderr, "clientsim: %s: line %d: %s\n", opts_.script.c_str(), a.line,
                   error.c_str());
      return -1;
    }
  }
  return 0;
}

int CLIENT::check_init_data_sets() const {
  APP_INIT_DATA probe;
  for (const auto& s : opts_.sets) {
    std::string error;
    if (apply_assignment(probe, s, error) != 0) {
      std::fprintf(stderr, "clientsim: --set %s\n", error.c_str());
      return -1;
    }
  }
  return 0;
}

// The slot: made (or a given one continued, unless its task already finished), locked with
// its control socket listening, the timeline opened and the last run's result removed.
int CLIENT::open_slot() {
  std::string error;
  slot_ = opts_.slot_dir;
  if (slot_.empty() ? make_temp_slot(slot_, error) : ensure_slot(slot_, error)) {
    std::fprintf(stderr, "clientsim: %s\n", error.c_str());
    return -1;
  }
  result_.slot = slot_;
  FINISH_INFO done_before;
  if (read_finish_file(slot_ + "/" + KELDO_FINISH_CALLED_FILE, done_before) == 0) {
    std::fprintf(stderr,
                 "clientsim: the task in %s already finished (status %d); nothing to run.\n"
                 "  See it with: clientsim status %s   (clientsim clean %s removes what it "
                 "left; or use a new slot)\n",
                 slot_.c_str(), done_before.status, slot_.c_str(), slot_.c_str());
    return -1;
  }
  if (control_.open(slot_, error) != 0) {
    std::fprintf(stderr, "clientsim: %s\n", error.c_str());
    return -1;
  }
  timeline_.open(slot_ + "/" + kTimelineFile);
  unlink((slot_ + "/" + kResultFile).c_str());
  return 0;
}

int CLIENT::put_job_files() {
  std::vector<std::string> notes;
  std::string error;
  if (populate_slot(job_dir_, slot_, opts_.links, notes, error) != 0) {
    std::fprintf(stderr, "clientsim: %s\n", error.c_str());
    return -1;
  }
  if (!notes.empty()) {
    std::string line = "job " + job_dir_ + ":";
    for (const auto& n : notes) line += "\n  " + n;
    event(line);
  }
  return 0;
}

void CLIENT::warn_of_missing_job_files() {
  struct stat st;
  if (stat((slot_ + "/vbox_job.xml").c_str(), &st) != 0) {
    event("warning: the job has no vbox_job.xml");
  }
  // Without a disk image the wrapper fails only when VirtualBox cannot attach it, and
  // VirtualBox's error does not name the file: say so before it starts.
  if (stat((slot_ + "/vm_image.vdi").c_str(), &st) != 0 &&
      stat((slot_ + "/vm_isocontext.iso").c_str(), &st) != 0) {
    bool builder = stat((job_dir_ + "/build_guest.sh").c_str(), &st) == 0;
    event("warning: the job has no disk image vm_image.vdi" +
          std::string(builder ? "; its build_guest.sh builds it: run " + job_dir_ +
                                    "/build_guest.sh first"
                              : ""));
  }
}

int CLIENT::create_shared_block() {
  std::string error;
  if (block_.create(opts_.shm, slot_, error) == 0) return 0;
  std::fprintf(stderr, "clientsim: %s\n", error.c_str());
  return -1;
}

// The init data: a continued slot's own (its task keeps its name), else fresh defaults; then
// --set, and the shared block's key. Written to the slot and announced.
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

// The VBoxManage the task's wrapper finds and its home: the stand-in beside clientsim (on a
// home of the slot's own unless --vbox-home names one), or the system's.
int CLIENT::choose_virtualbox() {
  const char* path_env = std::getenv("PATH");
  std::string path_var = path_env ? path_env : "/usr/bin:/bin";
  if (opts_.vbox != VBOX_KIND::SYSTEM) {
    use_vboxsim(path_var);
  } else {
    use_system_virtualbox(path_var);
  }
  std::string error;
  if (!vbox_home_.empty() && ensure_slot(vbox_home_, error) != 0) {
    std::fprintf(stderr, "clientsim: VirtualBox home: %s\n", error.c_str());
    return -1;
  }
  return 0;
}

void CLIENT::use_vboxsim(const std::string& path_var) {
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
    event(
        "warning: --vbox qemu: qemu-system-x86_64 is not on PATH (apt-get install "
        "qemu-system-x86 qemu-utils)");
  }
}

void CLIENT::use_system_virtualbox(const std::string& path_var) {
  vboxmanage_ = find_in_path("VBoxManage", path_var);
  if (!opts_.vbox_home.empty()) vbox_home_ = absolute_path(opts_.vbox_home);
  // The user's one VBoxSVC serves this task too: a home other than its own is not used.
  const char* env_home = std::getenv("VBOX_USER_HOME");
  std::string home = !vbox_home_.empty() ? vbox_home_ : env_home ? absolute_path(env_home) : "";
  std::optional<std::string> svc = running_service_home(getuid());
  if (!svc) return;
  std::string svc_home = svc->empty() ? "" : absolute_path(*svc);
  if (svc_home == home) return;
  event(
      "warning: --vbox system: this user's VBoxSVC already runs for the VirtualBox "
      "home " +
      (svc_home.empty() ? std::string("(the default one)") : svc_home) +
      " and serves this task's calls too until it has had no client for a few "
      "seconds, so its VMs go there, not to " +
      (home.empty() ? std::string("the default home") : home));
}

// The task's log from its present end, and the run info the verbs read.
void CLIENT::follow_log_from_here() {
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
}

void CLIENT::describe_early_checkpoint() {
  if (!opts_.early_checkpoint) return;
  struct stat st;
  if (stat((slot_ + "/vm_image.vdi").c_str(), &st) != 0) {
    event(
        "warning: --early-checkpoint: the slot has no vm_image.vdi, whose date seeds the "
        "checkpoint offset");
    return;
  }
  event(
      "early checkpoint: vm_image.vdi is dated at the epoch before each start, so the "
      "checkpoint offset is " +
      std::to_string(epoch_checkpoint_offset(opts_.wine)) + " s; checkpoint_period " +
      std::to_string(static_cast<int>(aid_.checkpoint_period)) + " s");
}

void CLIENT::take_keys() {
  if (!isatty(STDIN_FILENO)) return;
  terminal_ = std::make_unique<RAW_TERMINAL>();
  if (terminal_->active()) {
    event(
        "keys: s suspend, r resume, q quit, a abort, n network off/on, p re-read "
        "preferences, Ctrl-C stop");
  }
}
