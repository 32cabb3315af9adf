// The wrapper's phases in process: a WRAPPER whose VM "keldo_t" runs its commands on a fake
// runner that keeps the VM's state as VirtualBox would (a start makes it run, a pause pauses
// it, ...), asks the operating system through a FAKE_HOST and talks to a FAKE_CLIENT (which
// quits when the host gives up). The slot is a temporary working directory with "shared/" and
// the VM's log folder; the log lines are captured.

#ifndef TESTS_DRAVIK_TASK_TASK_FIXTURE_H_
#define TESTS_DRAVIK_TASK_TASK_FIXTURE_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravik/task/bringup.h"
#include "dravik/task/ending.h"
#include "dravik/task/job_state.h"
#include "dravik/task/monitor.h"
#include "dravik/task/requests.h"
#include "dravik/task/startup.h"
#include "dravik/task/wrapper.h"
#include "dravik/vm/floppyio.h"
#include "tests/dravik/fake_client.h"
#include "tests/dravik/fake_host.h"
#include "tests/dravik/test_platform.h"
#include "tests/dravik/vm/edit_job.h"
#include "tests/dravik/vm/fake_runner.h"

// Process id the VM's log names once it has started.
inline constexpr int VM_PID = 4242;

// A FAKE_RUNNER that also plays the VM's state: "showvminfo keldo_t" answers with `state`,
// which a successful start, pause, resume or power-off changes. A start writes the VM log's
// "Process ID:" line (unless `start_logs_pid` is off) and makes VM_PID a live process. A
// command takes `duration(command)` seconds of the host's clock (none when it is not set); a
// hang (FAKE_RUNNER::hang) passes on the host's clock.
class VM_RUNNER : public FAKE_RUNNER {
 public:
  explicit VM_RUNNER(FAKE_HOST& host) : host_(host) {
    set_state("poweroff");
    pass_time = [this](double seconds) { host_.advance(seconds); };
  }

  void set_state(const std::string& state) {
    on("showvminfo keldo_t", "name=\"keldo_t\"\nVMState=\"" + state + "\"\n");
  }
  std::string state_after_start = "running";
  bool start_logs_pid = true;
  std::function<double(const std::string&)> duration;
  // A pause, resume or power-off also writes the VM log's state lines, as VirtualBox does.
  bool logs_states = false;

  TOOL_RUN run(const std::vector<std::string>& args, unsigned int timeout,
               const std::function<bool()>& stop) override {
    TOOL_RUN r = FAKE_RUNNER::run(args, timeout, stop);
    const std::string command = commands.back();
    if (duration && r.finished) host_.advance(duration(command));
    if (!r.finished || !r.exit_ok || r.spawn_error) return r;
    if (starts(command, "startvm keldo_t")) {
      set_state(state_after_start);
      host_.processes.insert(VM_PID);
      if (start_logs_pid) {
        std::ofstream("keldo_t/Logs/VBox.log", std::ios::app) << "Process ID: " << VM_PID << "\n";
      }
    } else if (command == "controlvm keldo_t pause") {
      set_state("paused");
      log_states({"RUNNING", "SUSPENDING", "SUSPENDED"});
    } else if (command == "controlvm keldo_t resume") {
      set_state("running");
      log_states({"SUSPENDED", "RESUMING", "RUNNING"});
    } else if (command == "controlvm keldo_t poweroff") {
      set_state("poweroff");
      log_states({"RUNNING", "POWERING_OFF", "OFF"});
      host_.processes.erase(VM_PID);
    }
    return r;
  }

 private:
  void log_states(const std::vector<std::string>& names) {
    if (!logs_states) return;
    std::ofstream log("keldo_t/Logs/VBox.log", std::ios::app);
    for (size_t i = 1; i < names.size(); i++) {
      log << "00:01:00.000000 Changing the VM state from '" << names[i - 1] << "' to '" << names[i]
          << "'\n";
    }
  }
  static bool starts(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
  }
  FAKE_HOST& host_;
};

// The fake client of a WRAPPER set up by TaskTest.
inline FAKE_CLIENT& fake_client(WRAPPER& w) { return static_cast<FAKE_CLIENT&>(*w.client); }

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dravik_task_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::create_directories("shared");
    std::filesystem::create_directories("keldo_t/Logs");
    w.vm.runner = &runner;
    w.vm.host = &host;
    w.client = &client;
    host.on_give_up = [this] { client.quit = true; };
    // The disk image the job brings, which the bring-up looks for before any VM is built.
    std::ofstream("vm_image.vdi") << "disk\n";
    edit_job(w.vm, [](VM_JOB_OPTIONS& job) {
      job.job_vm_name = "keldo_t";
      job.disk_image_filename = "vm_image.vdi";
    });
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    log_ += testing::internal::GetCapturedStderr();
    std::filesystem::current_path(old_cwd_);
    // The VM keeps its log files and floppy image open. Windows deletes an open file only
    // once it is closed (a floppy image not even then), and the directory holding it not
    // before: close them first.
    w.vm.state.log_copies.clear();
    w.vm.state.floppy_channel.reset();
    std::filesystem::remove_all(dir_);
  }

  // The VM as the monitoring loop finds it after a bring-up: running, its process known.
  void vm_is_running() {
    runner.set_state("running");
    host.processes.insert(VM_PID);
    w.vm.state.vm_process_id = VM_PID;
    w.vm.state.vm_powered_on = true;
  }
  // What was logged since the test started or since the last call.
  static std::string take_log() {
    std::string text = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return text;
  }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Everything logged so far (the capture goes on).
  const std::string& log_so_far() {
    log_ += testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return log_;
  }
  // The commands run so far that start with `start`.
  std::vector<std::string> commands_starting(const std::string& start) const {
    std::vector<std::string> out;
    for (const std::string& c : runner.commands) {
      if (c.compare(0, start.size(), start) == 0) out.push_back(c);
    }
    return out;
  }

  FAKE_HOST host;
  VM_RUNNER runner{host};
  FAKE_CLIENT client;
  WRAPPER w;

 private:
  std::string dir_;
  std::filesystem::path old_cwd_;
  std::string log_;
};

#endif  // TESTS_DRAVIK_TASK_TASK_FIXTURE_H_
