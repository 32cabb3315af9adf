// Conditions of the host in process: a full disk at each write of the slot's files, a pause
// VirtualBox made by itself, a hung VM process, a management tool that vanished. Each ends the
// task temporarily, never with a finish, and leaves nothing half-written.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/app_ipc.h"
#include "tests/dravik/task/task_fixture.h"
#include "tests/dravik/test_platform.h"
#include "tests/dravik/vm/edit_job.h"

namespace {

using Commands = std::vector<std::string>;
namespace fs = std::filesystem;

const char* const kOldCheckpoint = "7.000000 3.000000 0 0\n";

class HostConditionTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    write(CHECKPOINT_FILENAME, kOldCheckpoint);
    write("keldo_t/Logs/VBox.log", "00:00:00.000001 VirtualBox VM starting\n");
  }
  static bool temporary_file_left() {
    for (const auto& entry : fs::directory_iterator(".")) {
      if (entry.path().extension() == ".new") return true;
    }
    return false;
  }
};

struct FULL_WRITE {
  const char* name;
  const char* path_part;  // the write that fails with ENOSPC
  const char* file;       // a file whose old content must stay as it was
  const char* old_text;   // its content before ("" : it did not exist and must not now)
  // What becomes of the VM: powered off once it may have been started; left alone when the
  // first write of the bring-up, the slot's probe, already fails.
  OUTCOME::CLEANUP cleanup = OUTCOME::POWER_OFF;
};
const FULL_WRITE kFullWrites[] = {
    {"CheckpointFile", "vbox_checkpoint.txt", "vbox_checkpoint.txt", kOldCheckpoint},
    {"VmLogCopy", "/VBox.log", "VBox.log", ""},
    {"CommandTrace", "vbox_trace.txt", "vbox_trace.txt", "an earlier record\n"},
    {"ReplayFile", "vbox_replay.txt", "vbox_replay.txt", "VBoxManage -q list vms\n"},
    {"FloppyImage", "vm_floppy.img", "vm_floppy.img", ""},
    {"EveryWrite", "", "vbox_checkpoint.txt", kOldCheckpoint, OUTCOME::KEEP},
};

class FullWriteTest : public HostConditionTest, public ::testing::WithParamInterface<FULL_WRITE> {};

TEST_P(FullWriteTest, EndsTheBringupTemporarilyWithNothingHalfWritten) {
  const FULL_WRITE& row = GetParam();
  edit_job(w.vm, [](VM_JOB_OPTIONS& job) {
    job.enable_floppyio = true;
    job.floppy_image_filename = "vm_floppy.img";
  });
  if (*row.old_text) write(row.file, row.old_text);
  host.fail_writes(row.path_part);

  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, DISK_FULL_REASON);
  EXPECT_EQ(o.cleanup, row.cleanup);
  EXPECT_TRUE(w.vm.state.host_conditions.disk_full);
  EXPECT_FALSE(host.failed_writes.empty());
  if (row.cleanup == OUTCOME::KEEP) {
    EXPECT_EQ(runner.commands, Commands{}) << "nothing is built in a full slot";
  }
  if (*row.old_text) {
    EXPECT_EQ(read(row.file), row.old_text);
  } else {
    EXPECT_FALSE(fs::exists(row.file)) << "a half-written " << row.file << " was left";
  }
  EXPECT_FALSE(temporary_file_left());
}

INSTANTIATE_TEST_SUITE_P(Rows, FullWriteTest, ::testing::ValuesIn(kFullWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// A slot that cannot be written (read-only, or not the user's) is the host's problem: the
// bring-up stops before it builds, takes over or removes anything, and the task is tried
// again later. Here the guest's completion file of an interrupted run waits too: taking it
// over would remove the VM and then fail to record the finish.
class UnwritableSlotTest : public HostConditionTest, public ::testing::WithParamInterface<int> {};

TEST_P(UnwritableSlotTest, StopsTheBringupBeforeAnyCommandAndRestartsLater) {
  const int error = GetParam();
  w.task.completion_trigger_file = "done";
  write("shared/done", "0\n");
  host.fail_writes(SLOT_PROBE_FILE, error);

  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, SLOT_UNWRITABLE_REASON);
  EXPECT_EQ(o.cleanup, OUTCOME::KEEP);
  EXPECT_EQ(w.vm.state.host_conditions.slot_unwritable, error);
  EXPECT_FALSE(w.vm.state.host_conditions.disk_full);
  prepare_ending(w, o);
  EXPECT_EQ(runner.commands, Commands{}) << "no VM is created, registered or removed";
  std::string slot = fs::current_path().string();
  EXPECT_NE(log_so_far().find("ERROR: The slot directory '" + slot +
                              "' cannot be written: " + strerror(error) + ".\n"),
            std::string::npos)
      << log_so_far();
  EXPECT_EQ(read(CHECKPOINT_FILENAME), kOldCheckpoint);
  EXPECT_TRUE(fs::exists("shared/done"));
  EXPECT_FALSE(fs::exists(SLOT_PROBE_FILE));
  EXPECT_FALSE(temporary_file_left());

  // Writable again: the next run takes the completion over.
  host.fail_writes(SLOT_PROBE_FILE, error, 0);
  VBOX_VM& vm = w.vm;
  vm.state.host_conditions = {};
  o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(fs::exists(SLOT_PROBE_FILE)) << "the probe is removed again";
}

INSTANTIATE_TEST_SUITE_P(Errors, UnwritableSlotTest, ::testing::Values(EACCES, EPERM, EROFS),
                         [](const auto& info) { return errno_name(info.param); });

// A finish that the slot cannot record would reach the client as a bare exit status, a failed
// task: it is told again later instead, once the slot can be written. The client's abort
// stays a finish.
TEST_F(HostConditionTest, FinishTheSlotCannotRecordIsToldAgainLater) {
  struct ROW {
    const char* name;
    bool abort;
    int status;
    OUTCOME::KIND kind;
  } rows[] = {
      {"guest's failure", false, 3, OUTCOME::TEMPORARY_EXIT},
      {"guest's success", false, 0, OUTCOME::TEMPORARY_EXIT},
      {"abort", true, 194, OUTCOME::FINISH},
  };
  host.fail_writes(SLOT_PROBE_FILE, EACCES);
  for (const ROW& row : rows) {
    SCOPED_TRACE(row.name);
    client.abort = row.abort;
    OUTCOME o =
        row.abort ? client_request_outcome(client) : OUTCOME::finish(row.status, OUTCOME::REMOVE);
    prepare_ending(w, o);
    EXPECT_EQ(o.kind, row.kind);
    if (o.kind == OUTCOME::FINISH) {
      EXPECT_EQ(o.status, row.status);
    } else {
      EXPECT_EQ(o.reason, SLOT_UNWRITABLE_REASON);
      EXPECT_NE(log_so_far().find("The task's end (status " + std::to_string(row.status) +
                                  ") cannot be recorded in the slot; restarting later.\n"),
                std::string::npos);
    }
    EXPECT_FALSE(commands_starting("unregistervm keldo_t").empty()) << "the VM is removed";
    runner.commands.clear();
  }
}

TEST_F(HostConditionTest, MarkerThatCannotBeWrittenLeavesNone) {
  host.fail_writes(TEMPORARY_EXIT_FILE);
  OUTCOME o = OUTCOME::temporary_exit(86400, DISK_FULL_REASON, false, OUTCOME::KEEP);
  EXPECT_EQ(write_temporary_exit_marker(w.vm, o), ENOSPC);
  EXPECT_FALSE(fs::exists(TEMPORARY_EXIT_FILE));
  EXPECT_FALSE(temporary_file_left());
  EXPECT_TRUE(w.vm.state.host_conditions.disk_full);

  // Once there is room again it is written whole.
  host.fail_writes(TEMPORARY_EXIT_FILE, ENOSPC, 0);
  EXPECT_EQ(write_temporary_exit_marker(w.vm, o), 0);
  EXPECT_EQ(read(TEMPORARY_EXIT_FILE), std::string("86400\n") + DISK_FULL_REASON + "\n");
}

// The space reserve is given back at the first full disk, before its line is written, so the
// line and the marker find room on a disk that has none left; a slot too full for the reserve
// is a full disk at once.
TEST_F(HostConditionTest, SpaceReserveIsGivenBackAtTheFirstFullDisk) {
  EXPECT_EQ(w.vm.reserve_space(), 0);
  EXPECT_EQ(fs::file_size(SPACE_RESERVE_FILE), SPACE_RESERVE_BYTES);
  w.vm.note_disk_full_reported("VERR_DISK_FULL");
  EXPECT_FALSE(fs::exists(SPACE_RESERVE_FILE));
  EXPECT_TRUE(w.vm.state.host_conditions.disk_full);

  VBOX_VM full;
  full.host = &host;
  host.fail_writes(SPACE_RESERVE_FILE);
  EXPECT_EQ(full.reserve_space(), ENOSPC);
  EXPECT_TRUE(full.state.host_conditions.disk_full);
  EXPECT_FALSE(fs::exists(SPACE_RESERVE_FILE));
  EXPECT_FALSE(temporary_file_left());
}

TEST_F(HostConditionTest, SettingsFileTheToolCouldNotSaveIsAFullDiskNotAFinish) {
  runner.on("startvm keldo_t",
            "VBoxManage: error: Could not save the settings file "
            "'/slot/keldo_t/keldo_t.vbox' (VERR_DISK_FULL)\n"
            "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
            "SessionMachine, interface IMachine\n",
            false);
  OUTCOME o = wrapper_bringup(w);
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, DISK_FULL_REASON);
}

class HostConditionLoopTest : public HostConditionTest {
 protected:
  void SetUp() override {
    HostConditionTest::SetUp();
    vm_is_running();
  }
  OUTCOME monitor() {
    OUTCOME o = wrapper_monitor(w);
    EXPECT_FALSE(host.gave_up) << "the loop did not end by itself";
    return o;
  }
};

TEST_F(HostConditionLoopTest, LogCopyThatFindsTheDiskFullKeepsItsOldContent) {
  w.task.job_duration = 100;
  host.at(5.5, [this] {
    host.fail_writes("/VBox.log");
    std::ofstream("keldo_t/Logs/VBox.log", std::ios::app) << "00:00:05.000000 more of it\n";
  });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, DISK_FULL_REASON);
  EXPECT_EQ(o.cleanup, OUTCOME::POWER_OFF);
  EXPECT_EQ(read("VBox.log"), "00:00:00.000001 VirtualBox VM starting\n");
}

// A checkpoint file that cannot be written (the slot turned read-only while the task runs)
// leaves the old one and the task goes on: the snapshot was taken, and the task ends as it
// would have.
TEST_F(HostConditionLoopTest, CheckpointFileThatCannotBeWrittenDoesNotEndTheTask) {
  w.task.job_duration = 100;
  w.task.minimum_checkpoint_interval = 20;
  client.allow_checkpoints = true;
  host.fail_writes(CHECKPOINT_FILENAME, EACCES);
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(commands_starting("snapshot keldo_t take"), Commands{"snapshot keldo_t take keldo_20"});
  EXPECT_EQ(read(CHECKPOINT_FILENAME), kOldCheckpoint);
  EXPECT_NE(log_so_far().find("ERROR: could not write 'vbox_checkpoint.txt': Permission "
                              "denied\n"),
            std::string::npos)
      << log_so_far();
  EXPECT_FALSE(temporary_file_left());
}

struct SELF_PAUSE {
  const char* name;
  const char* vm_log;  // what VirtualBox logged before it paused the VM
  const char* reason;
};
const SELF_PAUSE kSelfPauses[] = {
    {"DiskFull",
     "00:00:08.000000 VM: Raising runtime error 'BLKCACHE_IOERR' (VERR_DISK_FULL)\n"
     "00:00:08.000100 Changing the VM state from 'RUNNING' to 'SUSPENDING'\n",
     DISK_FULL_REASON},
    {"OtherRuntimeError", "00:00:08.000100 Changing the VM state from 'RUNNING' to 'SUSPENDING'\n",
     "VirtualBox paused the VM on an error of the host, restarting later."},
};

class SelfPauseTest : public HostConditionLoopTest,
                      public ::testing::WithParamInterface<SELF_PAUSE> {};

TEST_P(SelfPauseTest, PauseTheWrapperDidNotAskForEndsTheTaskTemporarily) {
  const SELF_PAUSE& row = GetParam();
  w.task.job_duration = 100;
  host.at(8.5, [this, &row] {
    std::ofstream("keldo_t/Logs/VBox.log", std::ios::app) << row.vm_log;
    runner.set_state("paused");
  });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, row.reason);
  EXPECT_EQ(o.cleanup, OUTCOME::POWER_OFF);
  EXPECT_EQ(commands_starting("controlvm"), Commands{}) << "the VM must not be resumed";
}

INSTANTIATE_TEST_SUITE_P(Rows, SelfPauseTest, ::testing::ValuesIn(kSelfPauses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostConditionLoopTest, PauseForTheClientsSuspendIsNoHostCondition) {
  w.task.job_duration = 20;
  host.at(5.5, [this] { client.suspend = true; });
  host.at(15.5, [this] { client.suspend = false; });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, 0);
}

TEST_F(HostConditionLoopTest, StoppedVmProcessIsHungAfterAMinuteAndIsKilledNotAskedToStop) {
  host.cpu_time = 12;
  host.at(8, [this] { host.stopped.insert(VM_PID); });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, VM_HUNG_REASON);
  EXPECT_EQ(o.cleanup, OUTCOME::POWER_OFF);
  // Found at the first look at least a minute after the first look that saw it stopped.
  EXPECT_GE(host.since_start(), 8 + VM_HUNG_GRACE);
  EXPECT_LE(host.since_start(), 8 + VM_HUNG_GRACE + 20);

  prepare_ending(w, o);
  EXPECT_EQ(host.killed, std::vector<int>{VM_PID});
  EXPECT_EQ(commands_starting("controlvm"), Commands{}) << "no power-off that would only hang";
}

TEST_F(HostConditionLoopTest, ProcessStoppedOnlyForAMomentIsNotHung) {
  w.task.job_duration = 200;
  host.at(8, [this] { host.stopped.insert(VM_PID); });
  // Continued and stopped again: it ran meanwhile.
  host.at(40, [this] { host.cpu_time += 5; });
  host.at(100, [this] { host.stopped.erase(VM_PID); });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, 0);
}

// The reason the client shows says whether the tool is gone from PATH or there and failing.
struct VANISHED_TOOL {
  const char* name;
  int error;
  bool not_on_path;
  const char* reason;
};
const VANISHED_TOOL kVanishedTool[] = {
    {"NotOnPath", ENOENT, true, TOOL_NOT_FOUND_REASON},
    {"OnPathButCannotStart", ENOENT, false, TOOL_UNAVAILABLE_REASON},
    {"NotAllowed", EACCES, false, TOOL_UNAVAILABLE_REASON},
};

class VanishedToolTest : public HostConditionLoopTest,
                         public ::testing::WithParamInterface<VANISHED_TOOL> {};

TEST_P(VanishedToolTest, EndsTheLoopTemporarilyAndTheReasonSaysWhy) {
  const VANISHED_TOOL& row = GetParam();
  runner.not_on_path = row.not_on_path;
  host.at(5.5, [this, &row] { runner.spawn_error = row.error; });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, row.reason);
  EXPECT_LE(host.since_start(), 20);
}

INSTANTIATE_TEST_SUITE_P(Rows, VanishedToolTest, ::testing::ValuesIn(kVanishedTool),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostConditionLoopTest, CompletionWhileTheToolIsGoneIsNoFinishWithTheVmRegistered) {
  w.task.completion_trigger_file = "done";
  host.at(5.5, [this] {
    write("shared/done", "0\n");
    runner.spawn_error = ENOENT;
  });
  OUTCOME o = monitor();
  ASSERT_EQ(o.kind, OUTCOME::FINISH);
  prepare_ending(w, o);
  std::string log = log_so_far();
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, TOOL_UNAVAILABLE_REASON);
  EXPECT_EQ(log.find("Removing VM from VirtualBox."), std::string::npos) << log;
  EXPECT_NE(log.find("the VM stays registered"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists("shared/done")) << "the next run finishes the task";
}

TEST_F(HostConditionTest, LeftoverStoppedVmProcessIsKilledBeforeTheStart) {
  // An earlier run's VM: registered, running, its process stopped and known only by its log.
  runner.set_state("running");
  host.processes.insert(VM_PID);
  host.stopped.insert(VM_PID);
  write("keldo_t/Logs/VBox.log", "Process ID: " + std::to_string(VM_PID) + "\n");
  OUTCOME o = wrapper_bringup(w);
  EXPECT_FALSE(o.ends());
  EXPECT_EQ(host.killed, std::vector<int>{VM_PID});
  EXPECT_EQ(commands_starting("controlvm"), Commands{});
  EXPECT_EQ(commands_starting("startvm").size(), 1u);
}

}  // namespace
