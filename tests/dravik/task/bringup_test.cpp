// Bring-up in process: the VM started on a fake runner and a fake host, each row of the
// start-failure table from a scripted start failure and the VM log it leaves.

#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravik/vm/vbox_helpers.h"
#include "support/error_numbers.h"
#include "tests/dravik/task/task_fixture.h"

namespace {

using Commands = std::vector<std::string>;

const char* const kCleanupReason = "VM environment needed to be cleaned up.";

class BringupTest : public TaskTest {
 protected:
  // A VM registered by an earlier run that wrote its checkpoint file.
  void SetUp() override {
    TaskTest::SetUp();
    write(CHECKPOINT_FILENAME, "0.000000 0.000000 0 0\n");
  }
};

TEST_F(BringupTest, StartsTheVmAndWaitsForItToComeOnline) {
  OUTCOME o = wrapper_bringup(w);
  EXPECT_FALSE(o.ends());
  EXPECT_EQ(runner.commands, (Commands{
                                 "showvminfo keldo_t --machinereadable",  // registered?
                                 "showvminfo keldo_t --machinereadable",  // left running?
                                 "startvm keldo_t --type headless",
                                 "showvminfo keldo_t --machinereadable",  // online?
                                 "showvminfo keldo_t --machinereadable",  // its state logged
                             }));
  EXPECT_EQ(w.vm.state.vm_process_id, VM_PID);
  EXPECT_EQ(host.priority[VM_PID], 10);
  EXPECT_EQ(host.sleeps, std::vector<double>{1.0});  // the start's wait for the process id
  EXPECT_EQ(read(CHECKPOINT_FILENAME), "0.000000 0.000000 0 0\n");
  EXPECT_EQ(keldo_status.reread_app_info, 1);
}

TEST_F(BringupTest, ElapsedTimeOfACheckpointRestoresTheSnapshotFirst) {
  elapsed_time = 600;
  EXPECT_FALSE(wrapper_bringup(w).ends());
  EXPECT_EQ(commands_starting("snapshot"), Commands{"snapshot keldo_t restorecurrent"});
  EXPECT_EQ(read(CHECKPOINT_FILENAME), "600.000000 0.000000 0 0\n");
}

TEST_F(BringupTest, VmThatNeverComesOnlineIsRetriedLater) {
  runner.state_after_start = "restoring";
  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, "VM Hypervisor failed to enter an online state in a timely fashion.");
  EXPECT_EQ(o.cleanup, OUTCOME::POWER_OFF);
  EXPECT_TRUE(o.reset_priority);
  EXPECT_GE(host.since_start(), 300);
  EXPECT_LT(host.since_start(), 303);
}

TEST_F(BringupTest, QuitWhileTheVmStartsEndsTheBringupWithinASecond) {
  runner.start_logs_pid = false;
  host.at(3.5, [] { keldo_status.quit_requested = 1; });
  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_FALSE(o.has_reason);
  EXPECT_EQ(o.cleanup, OUTCOME::POWER_OFF);
  EXPECT_LE(host.since_start(), 4.5);
}

// What one failed start makes of the task: the start's output and exit status, what the VM
// log says, and the ending the table decides.
struct START_FAILURE {
  const char* name;
  const char* start_output;  // null: the start command succeeds
  const char* vm_log;        // the VM log the start left
  OUTCOME::KIND kind;
  int status;          // FINISH
  const char* reason;  // TEMPORARY_EXIT
  OUTCOME::CLEANUP cleanup;
  int dump_logs;
};

const int kFailed = static_cast<int>(0x80004005u);

// One row per line; a new case of the table is one more.
const START_FAILURE kStartFailures[] = {
    {"ServiceGone", "error: (0x800706BA)\n", "", OUTCOME::FINISH, ERR_EXEC, nullptr,
     OUTCOME::REMOVE, -1},
    {"AccelerationDisabled", "error: (0x80004005)\n", "VERR_VMX_MSR_ALL_VMX_DISABLED\n",
     OUTCOME::FINISH, ERR_EXEC, nullptr, OUTCOME::REMOVE, -1},
    {"AccelerationMissing", "error: (0x80004005)\n", "VERR_VMX_NO_VMX\n", OUTCOME::FINISH, kFailed,
     nullptr, OUTCOME::REMOVE, -1},
    {"AccelerationInUse", "error: (0x80004005)\n", "VERR_SVM_IN_USE\n", OUTCOME::TEMPORARY_EXIT, 0,
     "Forign VM Hypervisor locked hardware acceleration features.", OUTCOME::KEEP, -1},
    {"HostOutOfMemory", "error: (0x80004005)\n", "VERR_NO_MEMORY\n", OUTCOME::TEMPORARY_EXIT, 0,
     "VM Hypervisor was unable to allocate enough memory to start VM.", OUTCOME::KEEP, -1},
    {"SessionLocked", "error: (0x80BB0007)\n", "", OUTCOME::TEMPORARY_EXIT, 0, kCleanupReason,
     OUTCOME::KEEP, -1},
    {"AnythingElse", "error: (0x80004005)\n", "", OUTCOME::FINISH, kFailed, nullptr,
     OUTCOME::REMOVE, 1},
    // The kernel driver: seen in the start's own output only (the distribution's build dies
    // before it writes a log), or in the log of a VM process that got that far.
    {"KernelDriverMissingAtStart",
     "WARNING: The character device /dev/vboxdrv does not exist.\n"
     "\t Please install the virtualbox-dkms package and the appropriate\n"
     "Waiting for VM \"keldo_t\" to power on...\n"
     "VBoxManage: error: The virtual machine 'keldo_t' has terminated unexpectedly during "
     "startup with exit code 1 (0x1)\n"
     "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
     "interface IMachine\n",
     "", OUTCOME::TEMPORARY_EXIT, 0, vbox::KERNEL_DRIVER_MISSING_MESSAGE, OUTCOME::KEEP, -1},
    // The VM process died before its log without saying why where the tool sees it (a
    // distribution's build with a driver that does not answer): postponed, never failed; a
    // process that got as far as its log is judged by the log.
    {"VmProcessDiedBeforeItsLog",
     "Waiting for VM \"keldo_t\" to power on...\n"
     "VBoxManage: error: The virtual machine 'keldo_t' has terminated unexpectedly during "
     "startup with exit code 1 (0x1)\n"
     "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
     "interface IMachine\n",
     "", OUTCOME::TEMPORARY_EXIT, 0, vbox::VM_PROCESS_DIED_EARLY_MESSAGE, OUTCOME::KEEP, -1},
    {"VmProcessDiedAfterItsLog",
     "VBoxManage: error: The virtual machine 'keldo_t' has terminated unexpectedly during "
     "startup with exit code 1 (0x1)\n"
     "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
     "interface IMachine\n",
     "Power up failed (vrc=VERR_PDM_DEVICE_NOT_FOUND, rc=NS_ERROR_FAILURE (0X80004005))\n",
     OUTCOME::FINISH, 1, nullptr, OUTCOME::REMOVE, 1},  // the first code printed: "(0x1)"
    {"KernelDriverErrorInTheLog", "error: (0x80004005)\n",
     "VERR_VM_DRIVER_NOT_INSTALLED: The support driver is not installed.\n",
     OUTCOME::TEMPORARY_EXIT, 0, vbox::KERNEL_DRIVER_MISSING_MESSAGE, OUTCOME::KEEP, -1},
    {"KernelDriverOfAnotherVersion", "error: (0x80004005)\n",
     "Kernel driver not installed? VERR_VM_DRIVER_VERSION_MISMATCH\n", OUTCOME::TEMPORARY_EXIT, 0,
     vbox::KERNEL_DRIVER_MISSING_MESSAGE, OUTCOME::KEEP, -1},
    {"NoProcessIdInTime", nullptr, "", OUTCOME::TEMPORARY_EXIT, 0,
     "VM Hypervisor did not answer in a timely fashion.", OUTCOME::KEEP, -1},
};

class StartFailureTest : public BringupTest, public ::testing::WithParamInterface<START_FAILURE> {};

TEST_P(StartFailureTest, EndsTheTaskAsTheTableSays) {
  const START_FAILURE& row = GetParam();
  write("keldo_t/Logs/VBox.log", row.vm_log);
  if (row.start_output) {
    runner.on("startvm keldo_t", row.start_output, false);
  } else {
    runner.start_logs_pid = false;
  }
  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, row.kind);
  if (row.kind == OUTCOME::FINISH) {
    EXPECT_EQ(o.status, row.status);
    EXPECT_TRUE(o.write_checkpoint);
  } else {
    EXPECT_EQ(o.reason, row.reason);
  }
  EXPECT_EQ(o.cleanup, row.cleanup);
  EXPECT_EQ(o.dump_logs, row.dump_logs);
}

INSTANTIATE_TEST_SUITE_P(Rows, StartFailureTest, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BringupTest, LogOfAnEarlierStartDoesNotClassifyThisOne) {
  write("keldo_t/Logs/VBox.log", "VERR_SVM_IN_USE\n");
  struct utimbuf old_times = {1000000000, 1000000000};
  ASSERT_EQ(utime("keldo_t/Logs/VBox.log", &old_times), 0);
  runner.on("startvm keldo_t", "error: (0x80004005)\n", false);
  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, static_cast<int>(0x80004005u));
}

TEST_F(BringupTest, LeftoverVmThatWillNotStopIsCleanedUpLater) {
  runner.set_state("running");
  runner.on("controlvm keldo_t poweroff", "error: (0x80004005)\n", false);
  write("keldo_t/Logs/VBox.log", "Process ID: 4242\n");
  w.vm.state.vm_process_id = VM_PID;
  host.processes.insert(VM_PID);
  host.kill_result = ERR_KILL;
  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, kCleanupReason);
  EXPECT_EQ(host.killed, std::vector<int>{VM_PID});
  EXPECT_TRUE(commands_starting("startvm").empty());
}

TEST_F(BringupTest, RegistrationThatHangsAsksForACleanEnvironment) {
  runner.hangs = {"showvminfo keldo_t"};
  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, kCleanupReason);
  EXPECT_EQ(o.cleanup, OUTCOME::KEEP);
}

TEST_F(BringupTest, AbortDuringTheWaitBeforeARetryLaterFinishesTheTask) {
  runner.on("startvm keldo_t", "error: (0x80BB0007)\n", false);
  host.at(7, [] { keldo_status.abort_requested = 1; });
  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, 194);
  EXPECT_EQ(o.cleanup, OUTCOME::REMOVE);
}

}  // namespace
