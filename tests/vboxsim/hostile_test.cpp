// A host that turns against the VM: a full disk, a medium the VM may not open, a VM process
// that stopped answering.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tests/vboxsim/sim_fixture.h"

namespace vboxsim_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// How the disk of the VM runs full, and how it gets room again.
enum class FullDisk { kFaultRule, kTmpfs };

class FullDiskTest : public VboxsimTest, public ::testing::WithParamInterface<FullDisk> {
 protected:
  void TearDown() override {
    VboxsimTest::TearDown();  // the VM processes first: they hold files on the mount
    if (!mount_.empty()) umount2(mount_.c_str(), MNT_DETACH);
  }

  // Makes the slot a small tmpfs of its own; false (with why) where this process may not mount.
  bool MountSmallSlot(std::string* why) {
    std::string dir = dir_ + "/small";
    std::filesystem::create_directories(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0) {
      *why = std::string("mount tmpfs: ") + std::strerror(errno);
      return false;
    }
    mount_ = dir;
    slot_ = dir;
    std::filesystem::create_directories(slot_ + "/shared");
    return true;
  }

  // Fills the file system of the slot until a write fails with ENOSPC.
  void Fill() {
    std::ofstream out(slot_ + "/filler", std::ios::binary | std::ios::app);
    std::string block(64 << 10, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
  }

  void MakeFull() {
    if (GetParam() == FullDisk::kFaultRule) {
      // Two looks of the VM process find the disk full: the first pause, and the one after
      // the first resume.
      WriteText(home_ + "/vboxsim.faults", "VBoxHeadless keldo_f diskfull 2\n");
    } else {
      Fill();
    }
  }
  void MakeRoom() {
    if (GetParam() == FullDisk::kTmpfs) std::filesystem::remove(slot_ + "/filler");
    // The fault rule used up both its counts by now.
  }

  std::string mount_;
};

TEST_P(FullDiskTest, SuspendsTheVmUntilResumedWithRoom) {
  if (GetParam() == FullDisk::kTmpfs) {
    std::string why;
    if (!MountSmallSlot(&why)) GTEST_SKIP() << "no tmpfs for the slot (" << why << ")";
  }
  std::string disk = CreateVm("keldo_f", "#vboxsim-guest\nwork 600 progress=p every=0.2\n");
  ASSERT_EQ(Run({"startvm", "keldo_f", "--type", "headless"}).status, 0);
  ASSERT_TRUE(WaitLog("keldo_f", "'RUNNING'"));
  EXPECT_EQ(State("keldo_f"), "running");
  MakeFull();
  ASSERT_TRUE(WaitState("keldo_f", "paused", 10)) << VmLog("keldo_f");
  std::string log = VmLog("keldo_f");
  // In the order VirtualBox logs them.
  size_t io = log.find("AIOMgr: I/O error writing medium '" + disk + "' (rc=VERR_DISK_FULL)");
  size_t raise = log.find("VM: Raising runtime error 'BLKCACHE_IOERR' (fFlags=0x6)");
  size_t suspending = log.find("Changing the VM state from 'RUNNING' to 'SUSPENDING'", raise);
  size_t suspended = log.find("Changing the VM state from 'SUSPENDING' to 'SUSPENDED'", raise);
  ASSERT_NE(io, std::string::npos) << log;
  EXPECT_LT(io, raise);
  EXPECT_LT(raise, suspending);
  EXPECT_LT(suspending, suspended);
  EXPECT_NE(suspended, std::string::npos) << log;
  EXPECT_THAT(log, HasSubstr("Console: VM runtime error: fatal=false, errorID=BLKCACHE_IOERR "
                             "message=\"The I/O cache encountered an error while updating data "
                             "in medium \"" + disk + "\" (rc=VERR_DISK_FULL)."));
  // The guest computes nothing while suspended.
  std::string progress = ReadText(SharedFile("p"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(ReadText(SharedFile("p")), progress);

  // Resumed on a disk that is still full, the VM is suspended again.
  Ok({"controlvm", "keldo_f", "resume"});
  ASSERT_TRUE(WaitFor([&] { return Count(VmLog("keldo_f"), "BLKCACHE_IOERR' (fFlags") == 2; }, 10))
      << VmLog("keldo_f");
  EXPECT_TRUE(WaitState("keldo_f", "paused"));

  MakeRoom();
  Ok({"controlvm", "keldo_f", "resume"});
  EXPECT_TRUE(WaitFor([&] { return ReadText(SharedFile("p")) != progress; }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // more than one look
  EXPECT_EQ(State("keldo_f"), "running");
  EXPECT_EQ(Count(VmLog("keldo_f"), "BLKCACHE_IOERR' (fFlags"), 2u);
  Ok({"controlvm", "keldo_f", "poweroff"});
  EXPECT_EQ(State("keldo_f"), "poweroff");
}

INSTANTIATE_TEST_SUITE_P(Hostile, FullDiskTest,
                         ::testing::Values(FullDisk::kFaultRule, FullDisk::kTmpfs),
                         [](const ::testing::TestParamInfo<FullDisk>& p) {
                           return p.param == FullDisk::kFaultRule ? "ByTheFaultRule" : "OnATmpfs";
                         });

class Hostile : public VboxsimTest {};

TEST_F(Hostile, AMediumTheVmCannotOpenFailsItsStart) {
  std::string disk = CreateVm("keldo_m", "#vboxsim-guest\nidle\n");
  // Root opens files whatever their mode, as VirtualBox run by root does: there the fault rule
  // makes the open fail instead (MediumOpen.NamesTheStatusOfAFileItCannotOpen checks the mode
  // as an unprivileged user).
  if (geteuid() == 0) {
    WriteText(home_ + "/vboxsim.faults", "startvm mediumerr VERR_ACCESS_DENIED\n");
  } else {
    ASSERT_EQ(chmod(disk.c_str(), 0), 0);
  }
  RunResult r = Run({"startvm", "keldo_m", "--type", "headless"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Waiting for VM \"keldo_m\" to power on...\n");
  EXPECT_EQ(r.err,
            "VBoxManage: error: Could not open the medium '" + disk + "'.\n"
            "VBoxManage: error: VD: error VERR_ACCESS_DENIED opening image file '" + disk +
                "' (VERR_ACCESS_DENIED)\n"
            "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
            "ConsoleWrap, interface IConsole, callee nsISupports\n");
  std::string log = VmLog("keldo_m");
  EXPECT_THAT(log, HasSubstr("VD: error VERR_ACCESS_DENIED opening image file '" + disk +
                             "' (VERR_ACCESS_DENIED)"));
  EXPECT_THAT(log, HasSubstr("Power up failed (vrc=VERR_ACCESS_DENIED, rc=NS_ERROR_FAILURE "
                             "(0X80004005))"));
  EXPECT_THAT(log, Not(HasSubstr("guest idles")));
  EXPECT_EQ(State("keldo_m"), "poweroff");
  EXPECT_TRUE(VmProcesses().empty());

  if (geteuid() == 0) {
    std::cout << "[   NOTE   ] running as root: storageattach/showhdinfo of a mode-000 file "
                 "open it, as VirtualBox does; their refusal is checked by unprivileged runs\n";
    return;
  }
  // The tool opens a file it registers, and one it shows.
  std::string other = slot_ + "/other.vdi";
  WriteText(other, "x");
  ASSERT_EQ(chmod(other.c_str(), 0), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"storageattach", "keldo_m", "--storagectl",
                                 "Hard Disk Controller", "--port", "1", "--device", "0", "--type",
                                 "hdd", "--medium", other},
        std::vector<std::string>{"showhdinfo", other}}) {
    r = Run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_THAT(r.err, HasSubstr("VBoxManage: error: VD: error VERR_ACCESS_DENIED opening image "
                                 "file '" + other + "' (VERR_ACCESS_DENIED)\n"
                                 "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
                                 "component MediumWrap, interface IMedium"))
        << args[0];
  }
  r = Run({"showhdinfo", disk});  // registered: shown as inaccessible
  EXPECT_THAT(r.out, HasSubstr("State:          inaccessible\n"
                               "Access Error:   Could not open the medium '" + disk + "'."));
}

TEST_F(Hostile, AStoppedVmProcessMakesCommandsTimeOutNotHang) {
  CreateVm("keldo_h", "#vboxsim-guest\nidle\n");
  SetConfig("control_timeout_s = 1\n");
  ASSERT_EQ(Run({"startvm", "keldo_h", "--type", "headless"}).status, 0);
  int pid = VmPid("keldo_h");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::string who = "The VM process of 'keldo_h' (pid " + std::to_string(pid) + ")";
  std::string details =
      "VBoxManage: error: Details: code VBOX_E_VM_ERROR (0x80bb0003), component ConsoleWrap, "
      "interface IConsole, callee nsISupports\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of stderr
  } cases[] = {
      {{"controlvm", "keldo_h", "poweroff"},
       "VBoxManage: error: Failed to power off machine\n"
       "VBoxManage: error: " + who + " did not answer within 1 seconds (VERR_TIMEOUT)\n" + details},
      {{"controlvm", "keldo_h", "savestate"},
       "VBoxManage: error: Failed to save machine state\n"
       "VBoxManage: error: " + who + " did not answer within 1 seconds (VERR_TIMEOUT)\n" + details},
      {{"controlvm", "keldo_h", "pause"},
       "VBoxManage: error: " + who + " did not answer within 0.5 seconds (VERR_TIMEOUT)\n" + details},
      {{"startvm", "keldo_h", "--type", "headless"},
       "VBoxManage: error: The machine 'keldo_h' is already locked by a session (or being locked "
       "or unlocked)\n"
       "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
       "MachineWrap, interface IMachine, callee nsISupports\n"
       "VBoxManage: error: Context: \"LaunchVMProcess(a->session, sessionType.raw(), "
       "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())\" at line 881 of file "
       "VBoxManageMisc.cpp\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args, {}, 30);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  // The service still sees the session of a process that exists.
  EXPECT_EQ(State("keldo_h"), "running");
  EXPECT_TRUE(ProcessRunning(pid));

  // Once the process is killed the machine is aborted, and starts again.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitState("keldo_h", "aborted"));
  ASSERT_EQ(Run({"startvm", "keldo_h", "--type", "headless"}).status, 0);
  Ok({"controlvm", "keldo_h", "poweroff"});
}

}  // namespace
}  // namespace vboxsim_test
