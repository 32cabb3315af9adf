// The VM controller against a scripted runner: the exact commands an operation runs, and what
// a given tool output makes the controller do. In process, no tool started.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dravik/test_platform.h"

#include "dravik/vm/vbox_vm.h"
#include "tests/dravik/vm/edit_job.h"
#include "tests/dravik/vm/fake_runner.h"

namespace {

using Commands = std::vector<std::string>;

// A VM named "keldo_t" whose commands go to `fake`, in a temporary working directory (the
// trace files and log copies land there).
class FakeRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/dravik_fake_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Kept before the change of folder, so that TearDown() can go back to it.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    vm.runner = &fake;
    // Retries follow one another without waiting, so a call that is tried six times costs the test
    // no time.
    vm.vbm_retry_sleep = [](double) {};
    edit_job(vm, [](VM_JOB_OPTIONS& job) { job.job_vm_name = "keldo_t"; });
  }
  void TearDown() override {
    // The process has to leave the temporary folder before it is removed, or later tests would
    // start in a working directory that no longer exists.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  // Declared before `vm`, which points to it, so it is still there while `vm` is destroyed.
  FAKE_RUNNER fake;
  VBOX_VM vm;

 private:
  std::string dir_;
  std::filesystem::path old_cwd_;
};

// The time is cut to whole seconds for the name: 1200.7 gives keldo_1200. Of the two snapshots
// listed, the one just taken stays and the older one is deleted by its UUID, aaaa. The VM is
// resumed before the pruning, so it does not stand still during the delete.
TEST_F(FakeRunnerTest, SnapshotPausesTakesResumesAndPrunesTheOlderOnes) {
  fake.on("snapshot keldo_t list",
          "   Name: keldo_600 (UUID: aaaa)\n      Name: keldo_1200 (UUID: bbbb) *\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.create_snapshot(1200.7), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.commands, (Commands{
                               "controlvm keldo_t pause",
                               "snapshot keldo_t take keldo_1200",
                               "controlvm keldo_t resume",
                               "showvminfo keldo_t --machinereadable",
                               "snapshot keldo_t list",
                               "snapshot keldo_t delete aaaa",
                           }));
}

TEST_F(FakeRunnerTest, FailedSnapshotIsRetriedThenLeavesTheVmPaused) {
  fake.on("snapshot keldo_t take", "VBoxManage: error: Code E_FAIL (0x80004005)\n", false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.create_snapshot(60), static_cast<int>(0x80004005u));
  testing::internal::GetCapturedStderr();
  Commands expected{"controlvm keldo_t pause"};
  // One attempt and five retries. Nothing follows them: no resume, and no listing or deleting, so
  // the older snapshots are kept when a new one could not be taken.
  expected.insert(expected.end(), 6, "snapshot keldo_t take keldo_60");
  EXPECT_EQ(fake.commands, expected);
  EXPECT_TRUE(vm.state.vm_paused);
}

TEST_F(FakeRunnerTest, NetworkSwitchUsesModifyvmWhileOffAndControlvmWhileRunning) {
  testing::internal::CaptureStderr();
  // The VM has not been marked as powered on yet, so the setting is changed with modifyvm. The
  // same method after the flag is set has to use controlvm.
  vm.set_network_access(false);
  vm.state.vm_powered_on = true;
  vm.set_network_access(true);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.commands, (Commands{"modifyvm keldo_t --cableconnected1 off",
                                     "controlvm keldo_t setlinkstate1 on"}));
  EXPECT_FALSE(vm.state.vm_network_blocked);
}

// One controller goes through all the rows, so flags have to be cleared as well as set: "poweroff"
// comes after "paused" and must undo both of its flags, and "aborted" sets the crash flag with the
// power flag off.
TEST_F(FakeRunnerTest, StateOutputSetsTheStateFlags) {
  struct ROW {
    const char* state;
    bool powered_on, paused, crashed;
  };
  const ROW rows[] = {
      {"running", true, false, false},
      {"paused", true, true, false},
      {"poweroff", false, false, false},
      {"aborted", false, false, true},
  };
  for (const ROW& row : rows) {
    // The new answer replaces the previous row's for the same command.
    fake.on("showvminfo keldo_t", std::string("VMState=\"") + row.state + "\"\n");
    testing::internal::CaptureStderr();
    vm.poll(false);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm.state.vm_powered_on, row.powered_on) << row.state;
    EXPECT_EQ(vm.state.vm_paused, row.paused) << row.state;
    EXPECT_EQ(vm.state.vm_crashed, row.crashed) << row.state;
  }
}

TEST_F(FakeRunnerTest, SessionLockIsRetriedFiveTimesThenLoggedWithItsNote) {
  fake.on("controlvm keldo_t pause", "VBoxManage: error: Code (0x80bb0007)\n", false);
  testing::internal::CaptureStderr();
  // The tool's hexadecimal code becomes the result as a signed number: 0x80BB0007 is 2159738887,
  // and less 2^32 that is -2135228409, the number the log line shows.
  EXPECT_EQ(vm.pause(), static_cast<int>(0x80BB0007u));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.commands, Commands(6, "controlvm keldo_t pause"));
  EXPECT_NE(
      err.find("Error in pause VM for VM: -2135228409 (VBOX_E_INVALID_OBJECT_STATE, 0x80BB0007)\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("Another VirtualBox management application has locked the session"),
            std::string::npos)
      << err;
}

// What the tool's answer to restoring the current snapshot makes of the restart: restored, no
// snapshot to restore (the guest starts from its disk), or a failure as any other.
TEST_F(FakeRunnerTest, RestoreAnswers) {
  struct CASE {
    const char* what;
    const char* output;
    bool exit_ok;
    int result;
    bool missing;
    int runs;
  };
  // Having no snapshot counts as success, result 0, but sets snapshot_missing so that the caller
  // can tell it from a real restore. It is recognised by its sentence, with or without a status
  // code. Of the failures here, the locked session is the one that is retried.
  const CASE cases[] = {
      {"restored", "Restoring snapshot 'keldo_60' (aaaa)\n0%...100%\n", true, 0, false, 1},
      {"no snapshots, as the tool answers it: stdout, exit 1, no code",
       "This machine does not have any snapshots\n", false, 0, true, 1},
      {"no snapshots with a status code",
       "VBoxManage: error: This machine does not have any snapshots\nVBoxManage: error: Details: "
       "code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component MachineWrap\n",
       false, 0, true, 1},
      {"a saved state that cannot be copied stays a failure",
       "VBoxManage: error: Could not copy the saved state of snapshot 'keldo_60'\nVBoxManage: "
       "error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component SessionMachine\n",
       false, static_cast<int>(0x80BB0004u), false, 1},
      {"a locked session is retried, then a failure",
       "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n", false,
       static_cast<int>(0x80BB0007u), false, 6},
      {"a failure without a code", "VBoxManage: error: something else\n", false,
       VBM_FAILED_WITHOUT_CODE, false, 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    // A new runner for each row, so that `commands` holds the runs of this row alone.
    FAKE_RUNNER answers;
    vm.runner = &answers;
    // Cleared by hand so that a flag left by an earlier row cannot pass for this row's answer.
    vm.state.snapshot_missing = false;
    answers.on("snapshot keldo_t restorecurrent", c.output, c.exit_ok);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.restore_snapshot(), c.result);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answers.commands,
              Commands(static_cast<size_t>(c.runs), "snapshot keldo_t restorecurrent"));
    EXPECT_EQ(vm.state.snapshot_missing, c.missing);
    // The result alone does not decide the message: with no snapshot the result is 0 too, yet
    // "Restore completed." must not be printed.
    EXPECT_EQ(err.find("Restore completed.") != std::string::npos, c.result == 0 && !c.missing)
        << err;
    EXPECT_EQ(err.find("no snapshot to restore") != std::string::npos, c.missing) << err;
  }
}

// A traffic counter of a VM that is not running is asked once: the answer stays the same. The
// real tool ends the sentence with a full stop, vboxsim without one; other failures are
// retried as every call's.
TEST_F(FakeRunnerTest, CounterOfAVmThatIsNotRunningIsNotRetried) {
  struct ROW {
    const char* name;
    const char* output;
    size_t attempts;
  };
  // Two spellings of one sentence, each asked once, and a failure with a code that gets the usual
  // six attempts. The last row shows that the exception is tied to the sentence and not to the
  // debugvm command.
  const ROW rows[] = {
      {"real tool", "VBoxManage: error: Machine 'keldo_t' is not currently running.\n", 1},
      {"without the full stop", "VBoxManage: error: Machine 'keldo_t' is not currently running\n",
       1},
      {"another failure", "VBoxManage: error: Code NS_ERROR_FAILURE (0x80004005)\n", 6},
  };
  const std::string sent = "debugvm keldo_t statistics --pattern '/Devices/*/TransmitBytes'";
  for (const ROW& row : rows) {
    // The rows share one runner, so the commands of the row before have to go before this row's
    // attempts are counted.
    fake.commands.clear();
    fake.on("debugvm", row.output, false);
    // A value no answer here contains: finding it unchanged below shows that a failed query leaves
    // the caller's counter alone.
    double bytes = 1234;
    testing::internal::CaptureStderr();
    EXPECT_NE(vm.get_vm_network_bytes_sent(bytes), 0) << row.name;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.commands, Commands(row.attempts, sent)) << row.name;
    EXPECT_EQ(bytes, 1234) << row.name;
    // Giving up after one attempt does not make the failure silent; it is logged like one that was
    // retried.
    EXPECT_NE(err.find("Error in get bytes sent for VM: "), std::string::npos) << row.name;
  }
}

}  // namespace
