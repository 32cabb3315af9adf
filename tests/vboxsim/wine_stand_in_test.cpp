// What vboxsim does for its Windows stand-ins (standins/vboxsim/windows): the paths of the
// Linux tool's output made Windows paths, and the VM process started under a launcher
// (VBOXSIM_WINE_VM_PROCESS) whose process id the VM log names. Wine itself is not needed here:
// a shell script stands in for Wine's loader and VBoxHeadless.exe.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "standins/vboxsim/windows/output_paths.h"
#include "tests/vboxsim/sim_fixture.h"

namespace vboxsim_test {
namespace {

using ::testing::HasSubstr;

// Wine's mapping of the root drive.
std::string ZDrive(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

TEST(WindowsPathsInOutput, PathsInTheShapesTheToolPrints) {
  struct CASE {
    const char* in;
    const char* out;
  } cases[] = {
      // Machine-readable values, with the tool's escaped backslashes.
      {"CfgFile=\"/s/vm/vm.vbox\"\n", "CfgFile=\"Z:\\\\s\\\\vm\\\\vm.vbox\"\n"},
      {"\"SATA-0-0\"=\"/s/disk.vdi\"\n", "\"SATA-0-0\"=\"Z:\\\\s\\\\disk.vdi\"\n"},
      // Label lines, spaces in the path kept.
      {"Location:       /s/a b.vdi\n", "Location:       Z:\\s\\a b.vdi\n"},
      {"Default machine folder:          /root/VirtualBox VMs\n",
       "Default machine folder:          Z:\\root\\VirtualBox VMs\n"},
      // Quoted in a message, each one.
      {"VBoxManage: error: Could not open the medium '/s/x.vdi'.\n",
       "VBoxManage: error: Could not open the medium 'Z:\\s\\x.vdi'.\n"},
      {"from '/a' to '/b'\n", "from 'Z:\\a' to 'Z:\\b'\n"},
      // No paths: groups, values that do not start with '/', a CR LF ending kept.
      {"groups=\"/\"\n", "groups=\"/\"\n"},
      {"Groups:          /\n", "Groups:          /\n"},
      {"name=\"keldo_1\"\r\nmemory=64\r\n", "name=\"keldo_1\"\r\nmemory=64\r\n"},
      {"VMState=\"running\"", "VMState=\"running\""},
      {"<Counter c=\"1\" unit=\"bytes\" name=\"/Devices/E1k0/TransmitBytes\"/>\n",
       "<Counter c=\"1\" unit=\"bytes\" name=\"/Devices/E1k0/TransmitBytes\"/>\n"},
      // A value with an escape of its own is left alone rather than guessed at.
      {"description=\"/a\\\"b\"\n", "description=\"/a\\\"b\"\n"},
  };
  for (const CASE& c : cases) {
    EXPECT_EQ(vboxsim_windows::WindowsPathsInOutput(c.in, ZDrive), c.out) << c.in;
  }
}

class WineVmProcess : public VboxsimTest {
 protected:
  void SetUp() override {
    VboxsimTest::SetUp();
    // The launcher waits for the Linux VM process it starts, as VBoxHeadless.exe does, and
    // gives it the id the log is to name.
    launcher_ = dir_ + "/fake-wine";
    WriteText(
        launcher_,
        "#!/bin/sh\n"
        "echo $$ > \"" +
            dir_ +
            "/launcher.pid\"\n"
            "echo \"$1\" > \"" +
            dir_ +
            "/launcher.exe\"\n"
            "shift\n"
            "env VBOXSIM_INTERNAL_PROCESS_ID=4242 \"$VBOXSIM_INTERNAL_LINUX_HEADLESS\" \"$@\"\n"
            "echo $? > \"" +
            dir_ + "/launcher.exit\"\n");
    chmod(launcher_.c_str(), 0755);
    exe_ = dir_ + "/VBoxHeadless.exe";
    WriteText(exe_, "");
  }
  std::map<std::string, std::string> Knob() const {
    return {{"VBOXSIM_WINE_VM_PROCESS", exe_}, {"VBOXSIM_WINE_LOADER", launcher_}};
  }
  std::string launcher_, exe_;
};

TEST_F(WineVmProcess, LauncherLivesAsLongAsTheVmAndItsIdIsLogged) {
  CreateVm("keldo_w", "#vboxsim-guest\nidle\n");
  RunResult r = Run({"startvm", "keldo_w", "--type", "headless"}, Knob());
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(State("keldo_w"), "running");
  EXPECT_EQ(ReadText(dir_ + "/launcher.exe"), exe_ + "\n");
  EXPECT_THAT(VmLog("keldo_w"), HasSubstr(" Process ID: 4242\n"));
  int launcher = std::atoi(ReadText(dir_ + "/launcher.pid").c_str());
  ASSERT_GT(launcher, 0);
  std::vector<int> vms = VmProcesses();
  ASSERT_EQ(vms.size(), 1u);
  EXPECT_THAT(ReadText("/proc/" + std::to_string(vms[0]) + "/status"),
              HasSubstr("PPid:\t" + std::to_string(launcher) + "\n"));
  // The machine is controlled as any other; the launcher ends with the VM.
  Ok({"controlvm", "keldo_w", "poweroff"});
  EXPECT_EQ(State("keldo_w"), "poweroff");
  EXPECT_TRUE(WaitFor([&] { return !ReadText(dir_ + "/launcher.exit").empty(); }, 10));
  EXPECT_FALSE(ProcessRunning(launcher));
  // Without the knob the next start is the Linux process alone, under its own id.
  ASSERT_EQ(Run({"startvm", "keldo_w", "--type", "headless"}).status, 0);
  int pid = VmProcesses().empty() ? 0 : VmProcesses()[0];
  EXPECT_THAT(VmLog("keldo_w"), HasSubstr(" Process ID: " + std::to_string(pid) + "\n"));
}

TEST_F(WineVmProcess, MissingStandInFailsTheStart) {
  CreateVm("keldo_m", "#vboxsim-guest\nidle\n");
  std::map<std::string, std::string> env = Knob();
  env["VBOXSIM_WINE_VM_PROCESS"] = dir_ + "/nowhere/VBoxHeadless.exe";
  RunResult r = Run({"startvm", "keldo_m", "--type", "headless"}, env);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_THAT(r.err, HasSubstr("has terminated unexpectedly during startup"));
  EXPECT_EQ(State("keldo_m"), "poweroff");
}

}  // namespace
}  // namespace vboxsim_test
