// A VBOX_VM set up for a task in the fixture's slot, with a guest script as its disk image,
// for the VM-controller tests that need a machine in vboxsim. Also a scripted stand-in tool
// for VirtualBox answers that vboxsim does not give on demand.

#ifndef TESTS_DRAVIK_VM_VBOX_MACHINE_FIXTURE_H_
#define TESTS_DRAVIK_VM_VBOX_MACHINE_FIXTURE_H_

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dravik/vm/vbox_vm.h"
#include "tests/dravik/vm/edit_job.h"
#include "tests/dravik/vm/vboxsim_fixture.h"

namespace vboxsim_test {

class VboxMachineTest : public VboxsimTest {
 protected:
  static constexpr const char* kVmName = "keldo_test";

  void SetUp() override {
    VboxsimTest::SetUp();
    if (HasFatalFailure() || !require_vboxsim()) return;
    configure(vm_);
  }

  // The settings of the test's task, as start-up and the job file would give them. Retries
  // of the runner do not wait.
  static void configure(VBOX_VM& vm) {
    edit_job(vm, [&](VM_JOB_OPTIONS& job) {
      job.job_vm_name = kVmName;
      job.job_vm_description = "test task";
      job.os_name = "Linux26";
      job.vm_cpus = "1";
      job.memory_size_mb = "256";
      job.disk_image_filename = "vm_image.vdi";
    });
    vm.vbm_retry_sleep = [](double) {};
  }

  // Writes `script` (guest commands, one a line) as the VM's boot disk.
  void write_guest(const std::string& script) {
    write_file(dir() + "/" + vm_.options().disk_image_filename, "#vboxsim-guest\n" + script);
  }

  // Initializes the controller and creates the task's VM with `script` as its guest.
  void create(const std::string& script) {
    write_guest(script);
    ASSERT_EQ(vm_.initialize(), 0);
    ASSERT_EQ(vm_.create_vm(), 0);
  }

  // Creates the VM and starts it.
  void create_and_start(const std::string& script) {
    create(script);
    if (HasFatalFailure()) return;
    ASSERT_EQ(vm_.start(), 0);
    vm_.poll(false);
    ASSERT_TRUE(vm_.state.vm_powered_on);
  }

  // The VM log in the machine folder.
  std::string vm_log_path() const { return dir() + "/" + kVmName + "/Logs/VBox.log"; }

  // Waits up to `seconds` for `text` in the VM log.
  bool wait_for_log(const std::string& text, double seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_file(vm_log_path()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The value of `key` in vboxsim's machine-readable VM information ("" when absent).
  std::string vm_info(const std::string& key, const std::string& vm = kVmName) {
    std::string out = vboxmanage({"-q", "showvminfo", vm, "--machinereadable"});
    std::string needle = "\n" + key + "=";
    out.insert(0, "\n");
    size_t pos = out.find(needle);
    if (pos == std::string::npos) return "";
    pos += needle.size();
    std::string value = out.substr(pos, out.find('\n', pos) - pos);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }

  // Waits up to `seconds` until the VM `vm` is in `state`.
  bool wait_for_state(const std::string& state, double seconds = 10,
                      const std::string& vm = kVmName) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      if (vm_info("VMState", vm) == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The command lines the runner traced since the test began ("vbox_replay.txt").
  std::vector<std::string> replayed() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir() + "/vbox_replay.txt"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  // Replaces PATH by a VBoxManage written as a shell script body: "$@" are its arguments, its
  // output is what it prints. For sequences of answers that vboxsim gives only on its own time.
  void use_scripted_tool(const std::string& body) {
    std::string bin = dir() + "/scripted_bin";
    mkdir(bin.c_str(), 0755);
    write_file(bin + "/VBoxManage", "#!/bin/sh\ncd '" + dir() + "'\n" + body, 0755);
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  }

  VBOX_VM vm_;
};

}  // namespace vboxsim_test

#endif  // TESTS_DRAVIK_VM_VBOX_MACHINE_FIXTURE_H_
