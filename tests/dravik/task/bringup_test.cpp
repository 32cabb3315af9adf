// Bring-up in process: the VM started on a fake runner and a fake host, each row of the
// start-failure table from a scripted start failure and the VM log it leaves.

#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravik/vm/vbox_helpers.h"
#include "runtime/app_ipc.h"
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
    // The tests that expect this text back unchanged rely on an elapsed time of 0; a checkpoint
    // with time behind it takes the path of the snapshot restore.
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
  EXPECT_TRUE(w.apply_preferences) << "the loop applies the preferences first";
}

TEST_F(BringupTest, ElapsedTimeOfACheckpointRestoresTheSnapshotFirst) {
  w.elapsed_time = 600;
  EXPECT_FALSE(wrapper_bringup(w).ends());
  EXPECT_EQ(commands_starting("snapshot"), Commands{"snapshot keldo_t restorecurrent"});
  EXPECT_EQ(read(CHECKPOINT_FILENAME), "600.000000 0.000000 0 0\n");
}

// The checkpoint's VM has no snapshot any more: the guest starts from its disk, the elapsed
// time of the lost work (and the progress derived from it) starts again from 0, the CPU time
// already reported stays, and the checkpoint file says so.
TEST_F(BringupTest, CheckpointWithoutItsSnapshotStartsTheGuestAfresh) {
  w.elapsed_time = 600;
  w.checkpoint_cpu_time = 420;
  w.fraction_done = 0.5;
  runner.on("snapshot keldo_t restorecurrent", "This machine does not have any snapshots\n", false);
  EXPECT_FALSE(wrapper_bringup(w).ends());
  EXPECT_EQ(commands_starting("snapshot"), Commands{"snapshot keldo_t restorecurrent"});
  EXPECT_EQ(commands_starting("startvm").size(), 1u);
  EXPECT_EQ(w.elapsed_time, 0);
  EXPECT_EQ(w.fraction_done, 0);
  EXPECT_EQ(w.checkpoint_cpu_time, 420);
  EXPECT_EQ(read(CHECKPOINT_FILENAME), "0.000000 420.000000 0 0\n");
  const std::string& log = log_so_far();
  EXPECT_NE(log.find("The checkpoint's snapshot is gone; starting the guest afresh"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Restore completed."), std::string::npos) << log;
}

// A start that fails after the snapshot was found missing keeps the reset elapsed time in the
// checkpoint file it leaves.
TEST_F(BringupTest, FailedStartAfterAMissingSnapshotKeepsTheResetTimes) {
  w.elapsed_time = 600;
  w.checkpoint_cpu_time = 420;
  runner.on("snapshot keldo_t restorecurrent", "This machine does not have any snapshots\n", false);
  runner.on("startvm keldo_t", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n", false);
  OUTCOME o = wrapper_bringup(w);
  EXPECT_TRUE(o.ends());
  EXPECT_EQ(w.elapsed_time, 0);
  EXPECT_EQ(read(CHECKPOINT_FILENAME), "0.000000 420.000000 0 0\n");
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
  host.at(3.5, [this] { client.quit = true; });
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
  RUN_FAILURE_CAUSE cause;  // named in the log line of the failed start
};

// The code does not fit a signed 32-bit int as it stands; the cast turns it into -2147467259, the
// form in which a status is compared.
const int kFailed = static_cast<int>(0x80004005u);

// One row per line; a new case of the table is one more.
const START_FAILURE kStartFailures[] = {
    {"ServiceGone", "error: (0x800706BA)\n", "", OUTCOME::FINISH, ERR_EXEC, nullptr,
     OUTCOME::REMOVE, -1, RUN_FAILURE_CAUSE::SERVICE_CRASHED},
    {"AccelerationDisabled", "error: (0x80004005)\n", "VERR_VMX_MSR_ALL_VMX_DISABLED\n",
     OUTCOME::FINISH, ERR_EXEC, nullptr, OUTCOME::REMOVE, -1, RUN_FAILURE_CAUSE::ACCELERATION_DISABLED},
    {"AccelerationMissing", "error: (0x80004005)\n", "VERR_VMX_NO_VMX\n", OUTCOME::FINISH, kFailed,
     nullptr, OUTCOME::REMOVE, -1, RUN_FAILURE_CAUSE::ACCELERATION_NOT_SUPPORTED},
    {"AccelerationInUse", "error: (0x80004005)\n", "VERR_SVM_IN_USE\n", OUTCOME::TEMPORARY_EXIT, 0,
     "Forign VM Hypervisor locked hardware acceleration features.", OUTCOME::KEEP, -1, RUN_FAILURE_CAUSE::ACCELERATION_IN_USE},
    {"HostOutOfMemory", "error: (0x80004005)\n", "VERR_NO_MEMORY\n", OUTCOME::TEMPORARY_EXIT, 0,
     "VM Hypervisor was unable to allocate enough memory to start VM.", OUTCOME::KEEP, -1, RUN_FAILURE_CAUSE::HOST_OUT_OF_MEMORY},
    {"SessionLocked", "error: (0x80BB0007)\n", "", OUTCOME::TEMPORARY_EXIT, 0, kCleanupReason,
     OUTCOME::KEEP, -1, RUN_FAILURE_CAUSE::SESSION_LOCKED},
    {"AnythingElse", "error: (0x80004005)\n", "", OUTCOME::FINISH, kFailed, nullptr,
     OUTCOME::REMOVE, 1, RUN_FAILURE_CAUSE::OTHER},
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
     "", OUTCOME::TEMPORARY_EXIT, 0, vbox::KERNEL_DRIVER_MISSING_MESSAGE, OUTCOME::KEEP, -1, RUN_FAILURE_CAUSE::KERNEL_DRIVER_MISSING},
    // The VM process died before its log without saying why where the tool sees it (a
    // distribution's build with a driver that does not answer): postponed, never failed; a
    // process that got as far as its log is judged by the log.
    {"VmProcessDiedBeforeItsLog",
     "Waiting for VM \"keldo_t\" to power on...\n"
     "VBoxManage: error: The virtual machine 'keldo_t' has terminated unexpectedly during "
     "startup with exit code 1 (0x1)\n"
     "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
     "interface IMachine\n",
     "", OUTCOME::TEMPORARY_EXIT, 0, vbox::VM_PROCESS_DIED_EARLY_MESSAGE, OUTCOME::KEEP, -1, RUN_FAILURE_CAUSE::VM_PROCESS_DIED_EARLY},
    {"VmProcessDiedAfterItsLog",
     "VBoxManage: error: The virtual machine 'keldo_t' has terminated unexpectedly during "
     "startup with exit code 1 (0x1)\n"
     "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
     "interface IMachine\n",
     "Power up failed (vrc=VERR_PDM_DEVICE_NOT_FOUND, rc=NS_ERROR_FAILURE (0X80004005))\n",
     // The status code, not the VM process's exit code the line before repeats as "(0x1)".
     OUTCOME::FINISH, static_cast<int>(0x80004005u), nullptr, OUTCOME::REMOVE, 1, RUN_FAILURE_CAUSE::OTHER},
    {"KernelDriverErrorInTheLog", "error: (0x80004005)\n",
     "VERR_VM_DRIVER_NOT_INSTALLED: The support driver is not installed.\n",
     OUTCOME::TEMPORARY_EXIT, 0, vbox::KERNEL_DRIVER_MISSING_MESSAGE, OUTCOME::KEEP, -1, RUN_FAILURE_CAUSE::KERNEL_DRIVER_MISSING},
    {"KernelDriverOfAnotherVersion", "error: (0x80004005)\n",
     "Kernel driver not installed? VERR_VM_DRIVER_VERSION_MISMATCH\n", OUTCOME::TEMPORARY_EXIT, 0,
     vbox::KERNEL_DRIVER_MISSING_MESSAGE, OUTCOME::KEEP, -1, RUN_FAILURE_CAUSE::KERNEL_DRIVER_MISSING},
    {"NoProcessIdInTime", nullptr, "", OUTCOME::TEMPORARY_EXIT, 0,
     "VM Hypervisor did not answer in a timely fashion.", OUTCOME::KEEP, -1, RUN_FAILURE_CAUSE::TOOL_TIMED_OUT},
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
  const std::string& log = log_so_far();
  EXPECT_NE(log.find(std::string("The VM was not started: ") + run_failure_cause_text(row.cause)),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, StartFailureTest, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BringupTest, LogOfAnEarlierStartDoesNotClassifyThisOne) {
  write("keldo_t/Logs/VBox.log", "VERR_SVM_IN_USE\n");
  // The fake host's clock starts at 1700000000, so a log dated 1000000000 is older than this
  // start. A file just written carries the real time instead, which is why the rows of the table
  // need no such step.
  struct utimbuf old_times = {1000000000, 1000000000};
  ASSERT_EQ(utime("keldo_t/Logs/VBox.log", &old_times), 0);
  runner.on("startvm keldo_t", "error: (0x80004005)\n", false);
  OUTCOME o = wrapper_bringup(w);
  // Had the old log been believed, this would be the temporary exit of the AccelerationInUse row.
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, static_cast<int>(0x80004005u));
}

// The media the job must bring are looked for before any VM is built: the first that is missing
// or is not a regular file ends the task in one line naming it, and VirtualBox is asked nothing
// but whether a VM of the task is left.
TEST_F(BringupTest, MissingOrIrregularMediaEndTheTaskBeforeAnyVmIsBuilt) {
  struct CASE {
    const char* name;
    std::function<void(VM_JOB_OPTIONS&)> job;
    std::function<void()> slot;  // after vm_image.vdi was removed
    const char* line;
  };
  const CASE cases[] = {
      {"no disk image", [](VM_JOB_OPTIONS&) {}, [] {},
       "ERROR: the disk image vm_image.vdi is missing from the slot directory (No such file or "
       "directory): no VM is built.\n"},
      {"disk image is a directory", [](VM_JOB_OPTIONS&) {},
       [] { std::filesystem::create_directory("vm_image.vdi"); },
       "ERROR: the disk image vm_image.vdi is not a regular file (a directory): no VM is "
       "built.\n"},
      {"the image --vmimage names",
       [](VM_JOB_OPTIONS& job) { job.disk_image_filename = "vm_image_3.vdi"; },
       [] { write("vm_image.vdi", "another task's image\n"); },
       "ERROR: the disk image vm_image_3.vdi is missing from the slot directory"},
      {"no ISO image",
       [](VM_JOB_OPTIONS& job) {
         job.enable_isocontextualization = true;
         job.iso_image_filename = "vm_isocontext.iso";
       },
       [] {}, "ERROR: the ISO image vm_isocontext.iso is missing from the slot directory"},
      {"no cache disk",
       [](VM_JOB_OPTIONS& job) {
         job.enable_isocontextualization = job.enable_cache_disk = true;
         job.iso_image_filename = "vm_isocontext.iso";
         job.cache_image_filename = "vm_cache.vdi";
       },
       [] { write("vm_isocontext.iso", "iso\n"); },
       "ERROR: the cache disk vm_cache.vdi is missing from the slot directory"},
#ifndef _WIN32  // Windows has no FIFOs
      {"cache disk is a FIFO",
       [](VM_JOB_OPTIONS& job) {
         job.enable_isocontextualization = job.enable_cache_disk = true;
         job.iso_image_filename = "vm_isocontext.iso";
         job.cache_image_filename = "vm_cache.vdi";
       },
       [] {
         write("vm_isocontext.iso", "iso\n");
         ASSERT_EQ(mkfifo("vm_cache.vdi", 0600), 0);
       },
       "ERROR: the cache disk vm_cache.vdi is not a regular file (not a file of data): no VM is "
       "built.\n"},
#endif
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"vm_image.vdi", "vm_isocontext.iso", "vm_cache.vdi"}) {
      std::filesystem::remove_all(f);
    }
    c.slot();
    edit_job(w.vm, c.job);
    runner.commands.clear();
    take_log();
    OUTCOME o = wrapper_bringup(w);
    std::string log = take_log();
    EXPECT_EQ(o.kind, OUTCOME::FINISH);
    EXPECT_EQ(o.status, ERR_FILE_MISSING);
    EXPECT_EQ(o.cleanup, OUTCOME::REMOVE) << "the VM an earlier run registered goes with the task";
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(runner.commands, Commands{"showvminfo keldo_t --machinereadable"});
    edit_job(w.vm, [](VM_JOB_OPTIONS& job) {
      job.enable_isocontextualization = job.enable_cache_disk = false;
      job.disk_image_filename = "vm_image.vdi";
    });
  }
}

// With no VM of the task registered, a missing image ends the task without a clean-up.
TEST_F(BringupTest, MissingDiskImageWithoutAVmNeedsNoCleanup) {
  std::filesystem::remove("vm_image.vdi");
  runner.on("showvminfo keldo_t",
            "VBoxManage: error: Could not find a registered machine named 'keldo_t'\n"
            "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n",
            false);
  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, ERR_FILE_MISSING);
  EXPECT_EQ(o.cleanup, OUTCOME::KEEP);
  EXPECT_TRUE(commands_starting("createvm").empty());
}

TEST_F(BringupTest, LeftoverVmThatWillNotStopIsCleanedUpLater) {
  runner.set_state("running");
  runner.on("controlvm keldo_t poweroff", "error: (0x80004005)\n", false);
  write("keldo_t/Logs/VBox.log", "Process ID: 4242\n");
  w.vm.state.vm_process_id = VM_PID;
  host.processes.insert(VM_PID);
  // A result other than 0 makes the fake host keep the process alive, so after the failed
  // power-off the kill fails as well.
  host.kill_result = ERR_KILL;
  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, kCleanupReason);
  // The fake records the attempt even though it failed.
  EXPECT_EQ(host.killed, std::vector<int>{VM_PID});
  // A second start on top of a VM that is still running must not be tried.
  EXPECT_TRUE(commands_starting("startvm").empty());
}

TEST_F(BringupTest, RegistrationThatHangsAsksForACleanEnvironment) {
  runner.hang("showvminfo keldo_t");
  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, kCleanupReason);
  EXPECT_EQ(o.cleanup, OUTCOME::KEEP);
}

TEST_F(BringupTest, AbortDuringTheWaitBeforeARetryLaterFinishesTheTask) {
  runner.on("startvm keldo_t", "error: (0x80BB0007)\n", false);
  host.at(7, [this] { client.abort = true; });
  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, 194);
  EXPECT_EQ(o.cleanup, OUTCOME::REMOVE);
}

// A restarted task tells the client the progress it had from its very first report (the
// bring-up's, which names the VM process), never 0 first: from the checkpoint's elapsed time
// with a job duration, else from the progress file the last run left.
struct RESTART_PROGRESS {
  const char* name;
  double job_duration;        // 0: none
  const char* progress_file;  // what "shared/progress" holds; null: no such file
  double fraction;            // in every report
};
const RESTART_PROGRESS kRestartProgress[] = {
    {"FromTheCheckpointsElapsedTime", 2400, nullptr, 0.25},
    {"FromTheProgressFile", 0, "0.2\n0.6\n", 0.6},
};

class RestartProgressTest : public BringupTest,
                            public ::testing::WithParamInterface<RESTART_PROGRESS> {};

TEST_P(RestartProgressTest, FirstReportCarriesTheCheckpointsProgress) {
  const RESTART_PROGRESS& row = GetParam();
  w.task.job_duration = row.job_duration;
  if (row.progress_file) w.task.fraction_done_filename = "progress";
  if (row.progress_file) write("shared/progress", row.progress_file);
  write(CHECKPOINT_FILENAME, "600.000000 30.000000 0 0\n");
  read_checkpoint(w.elapsed_time, w.checkpoint_cpu_time, w.vm);

  ASSERT_FALSE(wrapper_bringup(w).ends());
  host.at(host.since_start() + 2.5, [this] { client.quit = true; });
  wrapper_monitor(w);

  // The bring-up's report, then the loop's first.
  const std::vector<STATUS_REPORT>& reports = client.reports;
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0], traffic_report(30, 30, row.fraction, VM_PID, 0, 0));
  EXPECT_EQ(reports[1].fraction_done, row.fraction);
}

// A guest that starts afresh is not credited with the progress the lost run wrote: its file
// counts again once the guest writes another value.
TEST_F(RestartProgressTest, FreshStartIgnoresTheLostRunsProgressFile) {
  w.task.fraction_done_filename = "progress";
  write("shared/progress", "0.800000\n");
  w.elapsed_time = 600;
  w.checkpoint_cpu_time = 30;
  runner.on("snapshot keldo_t restorecurrent", "This machine does not have any snapshots\n", false);

  ASSERT_FALSE(wrapper_bringup(w).ends());
  double start = host.since_start();
  host.at(start + 2.5, [] { write("shared/progress", "0.050000\n"); });
  host.at(start + 5.5, [this] { client.quit = true; });
  wrapper_monitor(w);

  const std::vector<STATUS_REPORT>& reports = client.reports;
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports[0].fraction_done, 0) << "the bring-up's";
  EXPECT_EQ(reports[1].fraction_done, 0) << "the loop's first";
  EXPECT_EQ(reports.back().fraction_done, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Rows, RestartProgressTest, ::testing::ValuesIn(kRestartProgress),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
