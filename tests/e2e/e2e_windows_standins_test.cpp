// vboxsim's Windows stand-ins under Wine (build-windows/vboxsim/bin): VBoxManage.exe hands on the
// Linux tool's output and exit code with the paths in Windows form, and a Windows kill of it
// ends the Linux tool; VBoxHeadless.exe is the VM's process, whose Windows id the VM log names
// and whose Windows kill ends the VM. Run by `make test-windows-e2e` with
// DRAVIK_E2E_WINDOWS_BUILD naming the Windows build; a missing piece fails.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::contains;
using e2e::read_text;
using e2e::TASK;

// The Windows form of a Linux absolute path (Wine's drive Z: is the root).
std::string z_path(const fs::path& p) {
  // The drive letter goes in front of the leading slash, so "/tmp/a" first becomes "Z:/tmp/a" and
  // then "Z:\tmp\a".
  std::string out = "Z:" + p.string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Checks the condition about every 50 ms on the steady clock, which changes to the system time
// don't affect. The last check after the deadline counts a condition that came true during the
// final sleep, and gives a wait of 0 seconds one try.
bool wait_for(const std::function<bool()>& cond, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// Processes whose command line starts with `exe` and whose environment holds `env_entry`.
std::vector<pid_t> processes(const std::string& exe, const std::string& env_entry) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Entries of /proc that aren't wholly digits, such as "self" or "meminfo", are no process ids.
    // Skipping them also keeps std::stoi below from throwing on a name that isn't a number.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = read_text(e.path() / "cmdline");
    std::string env = read_text(e.path() / "environ");
    // In both files each string ends in a NUL. With the NUL in the search text, `exe` has to be
    // the whole first argument, and a home of "/tmp/a" doesn't match one of "/tmp/ab".
    if (cmd.rfind(exe + '\0', 0) == 0 && contains(env, env_entry + '\0')) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

class WindowsStandIns : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so a missing build shows up as one
  // clear failure and not as a string of Wine errors.
  void SetUp() override {
    windows_ = e2e::windows_build_dir();
    ASSERT_FALSE(windows_.empty()) << "DRAVIK_E2E_WINDOWS_BUILD names no Windows build";
    for (const char* exe : {"VBoxManage.exe", "VBoxHeadless.exe"}) {
      ASSERT_TRUE(fs::exists(windows_ + "/vboxsim/bin/" + exe)) << windows_ << " lacks " << exe;
    }
    fs::create_directories(task_.slot);
  }

  // Only VBOX_USER_HOME is given in Windows form; the other paths stay Linux paths. WINEDEBUG=-all
  // silences Wine's own messages, which would otherwise mix with the captured stderr, and the DLL
  // override keeps Wine from asking to install Mono and Gecko.
  std::vector<std::string> wine_env() const {
    return {"WINEPREFIX=" + windows_ + "/wineprefix",
            "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml=",
            "DISPLAY=",
            "VBOX_USER_HOME=" + z_path(task_.home),
            "VBOXSIM_LINUX_BIN=" + e2e::vboxsim_bin(),
            "VBOXSIM_WINE_VM_PROCESS=" + windows_ + "/vboxsim/bin/VBoxHeadless.exe",
            "VBOXSIM_WINE_LOADER=" + std::string(kWine)};
  }
  std::vector<std::string> manage(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kWine, windows_ + "/vboxsim/bin/VBoxManage.exe", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // VBoxManage.exe's stdout (stderr with `with_errors`) and exit code.
  std::string run(const std::vector<std::string>& args, int* code, bool with_errors = true) {
    std::vector<std::string> argv = manage(args);
    if (!with_errors) {
      // The second "sh" becomes the script's $0, so "$@" is exactly the Wine command line with its
      // quoting intact. The exec replaces the shell, so the exit code comes straight from Wine.
      argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh"});
    }
    return e2e::run_capture(argv, wine_env(), task_.slot.string(), 60, code);
  }
  void create_vm(const std::string& name, const std::string& script) {
    // The temporary stream is closed at the end of this statement, so the disk file is complete
    // before storageattach names it.
    std::ofstream(task_.slot / "disk.vdi") << "#vboxsim-guest\n" << script;
    int code = -1;
    // The order matters: the machine must be registered before it gets a controller, and the
    // controller must exist before the disk is attached to it.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"createvm", "--name", name, "--basefolder", z_path(task_.slot), "--register"},
             {"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"},
             {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
              "--device", "0", "--type", "hdd", "--medium", z_path(task_.slot / "disk.vdi")}}) {
      std::string out = run(args, &code);
      ASSERT_EQ(code, 0) << out;
    }
  }

  static constexpr const char* kWine = "/usr/lib/wine/wine64";
  std::string windows_;
  TASK task_{"standins"};
};

TEST_F(WindowsStandIns, OutputAndExitCodeOfTheLinuxTool) {
  struct CASE {
    std::vector<std::string> args;
    int code;
    const char* out;   // stdout alone, exactly ("" : nothing)
    const char* text;  // in stdout and stderr together
  } cases[] = {
      {{"--version"}, 0, "7.0.14r161095\n", "7.0.14r161095"},
      {{"bogus"}, 2, "", "VBoxManage: error: Invalid command 'bogus'"},
      {{"showvminfo", "nosuch"}, 1, "", "Could not find a registered machine named 'nosuch'"},
  };
  for (const CASE& c : cases) {
    int code = -1;
    // Each case runs twice, first for stdout alone and then with stderr included; the exit code
    // compared below is that of the second run.
    EXPECT_EQ(run(c.args, &code, false), c.out) << c.args[0];
    std::string all = run(c.args, &code);
    EXPECT_EQ(code, c.code) << c.args[0] << ": " << all;
    EXPECT_TRUE(contains(all, c.text)) << all;
  }
}

TEST_F(WindowsStandIns, WindowsPathsGoInAsLinuxPathsAndComeOutAsWindowsPaths) {
  int code = -1;
  std::string out = run(
      {"createvm", "--name", "keldo_p", "--basefolder=" + z_path(task_.slot), "--register"}, &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_TRUE(
      contains(out, "Settings file: '" + z_path(task_.slot / "keldo_p" / "keldo_p.vbox") + "'"))
      << out;
  // The Linux tool got the Linux path, and the Windows home as the Linux one.
  std::vector<std::vector<std::string>> calls = task_.calls();
  ASSERT_FALSE(calls.empty()) << "no call reached " << task_.home;
  const std::vector<std::string>& last = calls.back();
  EXPECT_NE(std::find(last.begin(), last.end(), "--basefolder=" + task_.slot.string()), last.end())
      << "the Linux tool was given " << last[5];
  std::string escaped = z_path(task_.slot / "keldo_p" / "keldo_p.vbox");
  // Machine-readable output doubles each backslash. The step of 2 passes both the inserted one and
  // the original: in "Z:\a" the match at 2 gives "Z:\\a" and the search goes on at 4. A smaller
  // step would find the same backslash again without end.
  for (size_t at = 0; (at = escaped.find('\\', at)) != std::string::npos; at += 2) {
    escaped.insert(at, "\\");
  }
  out = run({"showvminfo", "keldo_p", "--machinereadable"}, &code);
  EXPECT_TRUE(contains(out, "CfgFile=\"" + escaped + "\"\n")) << out;
  // A lone slash that is a group name and not a path has to come through unchanged.
  EXPECT_TRUE(contains(out, "groups=\"/\"\n")) << out;
}

TEST_F(WindowsStandIns, KilledManageEndsTheLinuxTool) {
  // The fault holds the list command, so there is a running Linux tool to find and to kill.
  task_.write_faults("list hang 60\n");
  pid_t wine = fork();
  if (wine == 0) {
    std::vector<std::string> env = wine_env();
    // putenv keeps the pointer it is given, so each entry needs a copy that is never freed; the
    // exec then replaces the whole process.
    for (const std::string& e : env) putenv(const_cast<char*>(strdup(e.c_str())));
    std::vector<std::string> argv = manage({"list", "vms"});
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
    // the buffers copied from the test process.
    _exit(127);
  }
  ASSERT_GT(wine, 0);
  std::string linux_tool = e2e::vboxsim_bin() + "/VBoxManage";
  std::string home = "VBOX_USER_HOME=" + task_.home.string();
  // The tool must be seen running before the kill, or the later check for no process would pass
  // without proving anything. The home is matched in Linux form, as the Linux tool receives it.
  EXPECT_TRUE(wait_for([&] { return !processes(linux_tool, home).empty(); }, 30))
      << "the Linux tool never ran";
  // What a job object or TerminateProcess does to the Windows process's unix side.
  kill(wine, SIGKILL);
  int status = 0;
  waitpid(wine, &status, 0);
  EXPECT_TRUE(wait_for([&] { return processes(linux_tool, home).empty(); }, 10))
      << "the Linux tool outlived VBoxManage.exe";
}

TEST_F(WindowsStandIns, VmProcessIsTheWindowsStandInAndDiesWithIt) {
  create_vm("keldo_v", "idle\n");
  int code = -1;
  std::string out = run({"startvm", "keldo_v", "--type", "headless"}, &code);
  ASSERT_EQ(code, 0) << out;
  std::string log = read_text(task_.slot / "keldo_v" / "Logs" / "VBox.log");
  size_t at = log.find("Process ID: ");
  ASSERT_NE(at, std::string::npos) << log;
  // 12 is the length of "Process ID: ", and atoi stops at the first character after the digits.
  int windows_pid = std::atoi(log.c_str() + at + 12);
  std::string home = "VBOX_USER_HOME=" + task_.home.string();
  std::string linux_vm = e2e::vboxsim_bin() + "/VBoxHeadless";
  std::vector<pid_t> vms = processes(linux_vm, home);
  ASSERT_EQ(vms.size(), 1u);
  EXPECT_NE(windows_pid, vms[0]) << "the log names the Linux process";
  // Its parent is the Windows stand-in.
  std::string status = read_text("/proc/" + std::to_string(vms[0]) + "/status");
  size_t pp = status.find("PPid:\t");
  ASSERT_NE(pp, std::string::npos);
  pid_t parent = std::atoi(status.c_str() + pp + 6);
  EXPECT_TRUE(
      contains(read_text("/proc/" + std::to_string(parent) + "/cmdline"), "VBoxHeadless.exe"));
  // TerminateProcess of the Windows id ends the VM: the tool then reports it aborted.
  std::vector<std::string> env = wine_env();
  // taskkill gets the same WINEPREFIX as the VM, since a Windows process id has meaning only
  // within the Wine session of its prefix.
  std::string killed = e2e::run_capture(
      {kWine, "taskkill.exe", "/F", "/PID", std::to_string(windows_pid)}, env, "/", 60, &code);
  EXPECT_EQ(code, 0) << killed;
  EXPECT_TRUE(wait_for([&] { return processes(linux_vm, home).empty(); }, 10))
      << "the Linux VM process outlived VBoxHeadless.exe";
  EXPECT_TRUE(wait_for([&] { return task_.vm_info("keldo_v")["VMState"] == "aborted"; }, 10));
}

}  // namespace
