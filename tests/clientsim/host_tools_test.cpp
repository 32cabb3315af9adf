// The host's VirtualBox as clientsim meets it: the one VBoxSVC of the user (--vbox system), and
// what VBoxManage answers at the task's end.

#include "standins/clientsim/host_tools.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A process named VBoxSVC (a copy of sleep) with the given VirtualBox home is found with that
// home while it runs, and no longer once it is gone.
TEST(RunningServiceHome, FindsTheHomeOfTheUsersVBoxSvc) {
  char tmpl[] = "/tmp/clientsim_svc_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  fs::copy_file("/bin/sleep", dir / "VBoxSVC");
  fs::permissions(dir / "VBoxSVC", fs::perms::owner_all);
  std::string home = (dir / "svc_home").string();
  std::string env_home = "VBOX_USER_HOME=" + home;
  std::string exe = (dir / "VBoxSVC").string();
  char* argv[] = {exe.data(), const_cast<char*>("30"), nullptr};
  char* envp[] = {env_home.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp), 0);
  std::optional<std::string> found;
  for (int i = 0; i < 200; i++) {
    found = running_service_home(getuid());
    if (found == home) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(found, home);
  EXPECT_NE(running_service_home(getuid() + 1), home) << "another user's service is not ours";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_NE(running_service_home(getuid()), home);
  fs::remove_all(dir);
}

struct ANSWER_CASE {
  const char* name;
  std::string output;
  std::string expected;
};

// The state is read from its own line only, wherever that line stands.
TEST(ParseVmState, ReadsTheVmStateLine) {
  const ANSWER_CASE cases[] = {
      {"first line", "VMState=\"running\"\nVMStateChangeTime=\"x\"\n", "running"},
      {"later line", "name=\"keldo_1\"\nVMState=\"poweroff\"\n", "poweroff"},
      {"no state", "name=\"keldo_1\"\n", ""},
      {"other key ending in it", "GuestVMState=\"running\"\n", ""},
      {"unterminated", "VMState=\"runn", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vm_state(c.output), c.expected) << c.name;
}

TEST(VboxErrorText, KeepsWhatTheErrorLinesSay) {
  const ANSWER_CASE cases[] = {
      {"prefix, details and context dropped",
       "VBoxManage: error: Failed to power off machine\n"
       "VBoxManage: error: The VM process did not answer (VERR_TIMEOUT)\n"
       "VBoxManage: error: Details: code E_FAIL (0x80004005)\n"
       "VBoxManage: error: Context: \"PowerDown\" at line 1\n",
       "Failed to power off machine; The VM process did not answer (VERR_TIMEOUT)"},
      {"other lines kept, blank ones dropped", "warning one\n\nlast without end",
       "warning one; last without end"},
      {"cut after 300", std::string(310, 'x'), std::string(300, 'x') + " ..."},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vbox_error_text(c.output), c.expected) << c.name;
}

}  // namespace
