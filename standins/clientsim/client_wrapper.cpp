// CLIENT and the wrapper process: starting a run (the slot's markers cleared, the environment
// that points it at the chosen VirtualBox), showing what it writes to its output, and stopping
// it: on a stop signal or at the time limit it is asked to quit and gets kQuitGrace seconds;
// after that, or on a second signal, it is killed.
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "standins/clientsim/client_task.h"
#include "standins/clientsim/slot.h"
#include "standins/clientsim/slot_files.h"

extern char** environ;

void CLIENT::start_wrapper() {
  restart_pending_ = false;
  for (const char* marker : {KELDO_FINISH_CALLED_FILE, TEMPORARY_EXIT_FILE}) {
    unlink((slot_ + "/" + marker).c_str());
  }
  block_.reset();
  if (started_) carry_progress_into_init_data();
  if (opts_.early_checkpoint) date_image_at_epoch();
  if (!first_cause_line_.empty()) earlier_cause_line_ = std::move(first_cause_line_);
  first_cause_line_.clear();
  std::vector<std::string> argv = {app_path_};
  // Under Wine the loader's process is the Windows program's: its signals and exit status.
  if (opts_.wine) argv.insert(argv.begin(), wine_loader_);
  argv.insert(argv.end(), opts_.app_args.begin(), opts_.app_args.end());
  wrapper_ = std::make_unique<CHILD_PROCESS>();
  std::string error;
  if (!started_) {
    started_ = true;
    first_start_ = CLOCK::now();
  }
  last_heartbeat_ = CLOCK::now() - std::chrono::seconds(1);
  if (wrapper_->start(argv[0], argv, slot_, wrapper_environment(), error) != 0) {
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

// clientsim's environment, with the stand-in first on PATH (unless the system's VirtualBox is
// used), the chosen VirtualBox home, and the QEMU back-end when asked for.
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
  if (opts_.wine) add_wine_environment(env);
  return env;
}

namespace {

void set_env(std::vector<std::string>& env, const std::string& name, const std::string& value,
             bool keep_existing) {
  auto named = [&](const std::string& kv) { return kv.rfind(name + "=", 0) == 0; };
  if (keep_existing && std::any_of(env.begin(), env.end(), named)) return;
  std::erase_if(env, named);
  env.push_back(name + "=" + value);
}

// A Linux absolute path as Wine's drive Z: (the root) names it.
std::string z_drive_path(const std::string& path) {
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

// Wine, quiet and headless, in the app's build's prefix unless WINEPREFIX names one; with the
// stand-in, VirtualBox's Windows installation is the build's Windows stand-ins (found as a
// Windows installer leaves VirtualBox: VBOX_MSI_INSTALL_PATH), which run the Linux stand-in.
void CLIENT::add_wine_environment(std::vector<std::string>& env) const {
  std::string build = absolute_path(app_path_.substr(0, app_path_.rfind('/')) + "/..");
  set_env(env, "WINEPREFIX", build + "/wineprefix", true);
  set_env(env, "WINEDEBUG", "-all", true);
  set_env(env, "WINEDLLOVERRIDES", "mscoree,mshtml=", true);
  set_env(env, "DISPLAY", "", false);
  if (opts_.vbox == VBOX_KIND::SYSTEM) return;
  std::string windows_bin = build + "/vboxsim/bin";
  set_env(env, "VBOX_MSI_INSTALL_PATH", z_drive_path(windows_bin) + "\\", false);
  set_env(env, "VBOXSIM_LINUX_BIN", vboxsim_bin_, false);
  set_env(env, "VBOXSIM_WINE_VM_PROCESS", windows_bin + "/VBoxHeadless.exe", false);
  set_env(env, "VBOXSIM_WINE_LOADER", wine_loader_, false);
}

void CLIENT::date_image_at_epoch() {
  // The wrapper seeds its offset with the image's date times the clock: a date of 0 makes the
  // seed 0 whatever the time, and so the offset always the same.
  struct timeval epoch[2] = {{0, 0}, {0, 0}};
  if (utimes((slot_ + "/vm_image.vdi").c_str(), epoch) != 0 && errno != ENOENT) {
    event(std::string("warning: cannot date vm_image.vdi: ") + std::strerror(errno));
  }
}

void CLIENT::read_wrapper_output(bool final) {
  if (!wrapper_) return;
  wrapper_->read_output(wrapper_output_);
  std::vector<std::string> lines;
  take_lines(wrapper_output_, lines, final);
  for (const auto& line : lines) {
    if (!line.empty()) event("wrapper: " + line);
  }
}

void CLIENT::handle_stop_signal() {
  int count = stop_signal_count();
  if (count == handled_stop_count_) return;
  handled_stop_count_ = count;
  exit_signal_ = last_stop_signal();
  if (!stopping_ && running()) {
    event(std::string(exit_signal_ == SIGINT ? "interrupted" : "stopped by a signal") +
          ": asking the task to quit (again to stop at once)");
    ask_task_to_quit();
    return;
  }
  stop_now("stopping at once");
}

void CLIENT::check_stop_deadlines(CLOCK::time_point now) {
  if (stopping_ && running() && now >= stop_deadline_) {
    stop_now("the task did not quit within " + std::to_string(static_cast<int>(kQuitGrace)) + " s");
  } else if (!stopping_ && opts_.timeout > 0 && elapsed() >= opts_.timeout) {
    event("time limit of " + format_seconds(opts_.timeout) + " reached");
    if (running()) {
      ask_task_to_quit();
    } else {
      end_task("timed_out");
    }
  }
}

// "<quit/>" goes out ahead of anything else waiting; the wrapper has kQuitGrace seconds.
void CLIENT::ask_task_to_quit() {
  stopping_ = true;
  stop_deadline_ = CLOCK::now() + std::chrono::seconds(static_cast<int>(kQuitGrace));
  control_queue_.push_front({"<quit/>", "quit"});
  send_pending_control();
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
