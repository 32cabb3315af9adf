// Test fixture for vboxsim: a private VirtualBox home and slot in a fresh temporary directory,
// VBoxManage run as a separate process with its output captured, and a tear-down that kills
// every VM process of that home, pass or fail.
#ifndef TESTS_VBOXSIM_SIM_FIXTURE_H_
#define TESTS_VBOXSIM_SIM_FIXTURE_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vboxsim_test {

struct RunResult {
  int status = -1;  // exit status; -1 when it did not end in time
  std::string out;  // stdout
  std::string err;  // stderr
  std::string all() const { return out + err; }
};

std::string BuildDir();
std::string VBoxManagePath();
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
// Process CPU time (user + system) in seconds from /proc, or -1.
double ProcessCpuSeconds(int pid);
bool ProcessRunning(int pid);  // exists and is not a zombie

// An `env` value of Run that removes the variable.
inline constexpr const char kUnset[] = "\x01unset";

class VboxsimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs VBoxManage -q ARGS in this test's home; `env` adds or overrides variables (the
  // value kUnset removes one).
  RunResult Run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}, double timeout_s = 60);
  // Runs and expects exit status 0, returning stdout.
  std::string Ok(const std::vector<std::string>& args);

  // A registered VM named `name` in the slot whose boot disk (IDE port 0) holds `script`,
  // with the slot's "shared" folder shared. Returns the disk path.
  std::string CreateVm(const std::string& name, const std::string& script);
  std::string State(const std::string& name);
  // Machine-readable value of `key`, without quotes.
  std::string Info(const std::string& name, const std::string& key);
  bool WaitFor(const std::function<bool()>& cond, double timeout_s);
  bool WaitState(const std::string& name, const std::string& state, double timeout_s = 10);
  bool WaitLog(const std::string& name, const std::string& text, double timeout_s = 10);
  std::string VmLog(const std::string& name);
  int VmPid(const std::string& name);
  std::string SharedFile(const std::string& file) { return slot_ + "/shared/" + file; }
  // VM processes (VBoxHeadless) whose home is this test's home.
  std::vector<int> VmProcesses();
  void SetConfig(const std::string& text);

  std::string dir_;   // the test's temporary directory
  std::string home_;  // VBOX_USER_HOME
  std::string slot_;  // a slot directory with "shared"
};

}  // namespace vboxsim_test

#endif  // TESTS_VBOXSIM_SIM_FIXTURE_H_
