// A VBoxManage that hangs, in every phase, on the fake runner and the fake host's clock: each
// hung call ends at its time-out, a quit or abort cuts it short within a second, and the
// ending that follows (power-off, removal) stays within the stop budget even when every call
// hangs.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dravik/task/task_fixture.h"

namespace {

using Commands = std::vector<std::string>;

// Seconds of the ending that are no tool call: the kill's wait for the VM process, the wait
// after the removal, the final report.
constexpr double kEndingWaits = 15;

enum class PHASE { BRINGUP, LOOP };
enum class REQUEST { NONE, QUIT, ABORT, LOST };  // LOST: the client found dead

struct HANG_ROW {
  const char* name;
  PHASE phase;
  const char* hangs;  // the commands that hang, every time
  REQUEST request;
  double request_at;  // seconds since the start
  // Before the phase: the job, and what the client allows or asks.
  void (*setup)(WRAPPER& w, FAKE_HOST& host);
  OUTCOME::KIND kind;
  int status;          // FINISH
  const char* reason;  // TEMPORARY_EXIT; null: none
  OUTCOME::CLEANUP cleanup;
  double ends_by;      // seconds since the start by which the phase has returned
  const char* logged;  // a line the phase logged
};

void checkpoint_at_10s(WRAPPER& w, FAKE_HOST&) {
  w.task.minimum_checkpoint_interval = 10;
  fake_client(w).allow_checkpoints = true;
}
void suspended_at_5s(WRAPPER& w, FAKE_HOST& host) {
  host.at(5.5, [&w] { fake_client(w).suspend = true; });
}
void nothing(WRAPPER&, FAKE_HOST&) {}

constexpr const char* kTimedOutStart =
    "VBoxManage timed out: start VM gave no answer within 600 seconds; its process group was "
    "killed.\n";
constexpr const char* kTimedOutPoll =
    "VBoxManage timed out: VM state gave no answer within 15 seconds; its process group was "
    "killed.\n";
constexpr const char* kTimedOutSnapshot =
    "VBoxManage timed out: create new snapshot gave no answer within 1800 seconds; its process "
    "group was killed.\n";
constexpr const char* kCutShort = "The client asked the task to stop: ";

const HANG_ROW kHangs[] = {
    // Bring-up: the start hangs (ten minutes without an answer: the tool is hung).
    {"StartHangsToItsTimeOut", PHASE::BRINGUP, "startvm", REQUEST::NONE, 0, nothing,
     OUTCOME::TEMPORARY_EXIT, 0, TOOL_HUNG_REASON, OUTCOME::POWER_OFF, 600 + 6, kTimedOutStart},
    {"QuitDuringAHungStart", PHASE::BRINGUP, "startvm", REQUEST::QUIT, 30.5, nothing,
     OUTCOME::TEMPORARY_EXIT, 0, nullptr, OUTCOME::POWER_OFF, 31 + 1, kCutShort},
    {"AbortDuringAHungStart", PHASE::BRINGUP, "startvm", REQUEST::ABORT, 30.5, nothing,
     OUTCOME::FINISH, 194, nullptr, OUTCOME::REMOVE, 31 + 1, kCutShort},
    // Bring-up: the registration query hangs.
    {"QuitDuringAHungRegistrationQuery", PHASE::BRINGUP, "showvminfo", REQUEST::QUIT, 7.5, nothing,
     OUTCOME::TEMPORARY_EXIT, 0, nullptr, OUTCOME::POWER_OFF, 8 + 1, kCutShort},
    // The loop's polls hang: the tool counts as hung after five minutes of time-outs.
    {"PollsHangUntilTheToolCountsAsHung", PHASE::LOOP, "showvminfo", REQUEST::NONE, 0, nothing,
     OUTCOME::TEMPORARY_EXIT, 0, TOOL_HUNG_REASON, OUTCOME::POWER_OFF, 300 + 15 + 1, kTimedOutPoll},
    {"QuitDuringAHungPoll", PHASE::LOOP, "showvminfo", REQUEST::QUIT, 40.5, nothing,
     OUTCOME::TEMPORARY_EXIT, 0, nullptr, OUTCOME::POWER_OFF, 41 + 1, kCutShort},
    {"ClientLostDuringAHungPoll", PHASE::LOOP, "showvminfo", REQUEST::LOST, 40.5, nothing,
     OUTCOME::TEMPORARY_EXIT, 0, nullptr, OUTCOME::POWER_OFF, 41 + 1, kCutShort},
    // A snapshot hangs.
    {"SnapshotHangsToItsTimeOut", PHASE::LOOP, "snapshot keldo_t take", REQUEST::NONE, 0,
     checkpoint_at_10s, OUTCOME::TEMPORARY_EXIT, 0, "VM job unmanageable, restarting later.",
     OUTCOME::POWER_OFF, 11 + 1800 + 1, kTimedOutSnapshot},
    {"AbortDuringAHungSnapshot", PHASE::LOOP, "snapshot keldo_t take", REQUEST::ABORT, 100.5,
     checkpoint_at_10s, OUTCOME::FINISH, 194, nullptr, OUTCOME::REMOVE, 101 + 1, kCutShort},
    {"QuitDuringAHungSnapshot", PHASE::LOOP, "snapshot keldo_t take", REQUEST::QUIT, 100.5,
     checkpoint_at_10s, OUTCOME::TEMPORARY_EXIT, 0, nullptr, OUTCOME::POWER_OFF, 101 + 1,
     kCutShort},
    // A request's command hangs: the pause for the client's suspend.
    {"QuitDuringAHungPauseForASuspend", PHASE::LOOP, "controlvm keldo_t pause", REQUEST::QUIT, 20.5,
     suspended_at_5s, OUTCOME::TEMPORARY_EXIT, 0, nullptr, OUTCOME::POWER_OFF, 21 + 1, kCutShort},
};

class ToolHangTest : public TaskTest, public ::testing::WithParamInterface<HANG_ROW> {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    write(CHECKPOINT_FILENAME, "0.000000 0.000000 0 0\n");
  }
};

TEST_P(ToolHangTest, EndsInBoundedTimeAndSoDoesTheEnding) {
  const HANG_ROW& row = GetParam();
  if (row.phase == PHASE::LOOP) vm_is_running();
  row.setup(w, host);
  runner.hang(row.hangs);
  bool FAKE_CLIENT::*request = row.request == REQUEST::QUIT    ? &FAKE_CLIENT::quit
                               : row.request == REQUEST::ABORT ? &FAKE_CLIENT::abort
                                                               : &FAKE_CLIENT::heartbeat_lost_;
  if (row.request != REQUEST::NONE)
    host.at(row.request_at, [this, request] { client.*request = true; });

  OUTCOME o = row.phase == PHASE::BRINGUP ? wrapper_bringup(w) : wrapper_monitor(w);
  double ended = host.since_start();
  EXPECT_FALSE(host.gave_up);
  EXPECT_EQ(o.kind, row.kind);
  if (row.kind == OUTCOME::FINISH) {
    EXPECT_EQ(o.status, row.status);
  }
  if (row.reason) {
    EXPECT_EQ(o.reason, row.reason);
  }
  EXPECT_EQ(o.cleanup, row.cleanup);
  EXPECT_LE(ended, row.ends_by);
  if (row.request != REQUEST::NONE) {
    EXPECT_GE(ended, row.request_at) << "not before the request";
  }
  std::string log = log_so_far();
  EXPECT_NE(log.find(row.logged), std::string::npos) << log;

  // The ending, with every call of the tool hanging from now on.
  runner.hang("");
  prepare_ending(w, o);
  double ending = host.since_start() - ended;
  bool stopped =
      row.request != REQUEST::NONE || std::string(row.reason ? row.reason : "") == TOOL_HUNG_REASON;
  if (stopped) {
    EXPECT_LE(ending, VBM_STOP_BUDGET + kEndingWaits);
  }
  if (o.cleanup != OUTCOME::KEEP && w.vm.state.vm_process_id > 0) {
    // Off either way: past the budget the VM process is ended without the tool.
    EXPECT_FALSE(host.process_exists(VM_PID));
  }
  for (size_t i = 0; i < runner.commands.size(); i++) {
    EXPECT_GT(runner.timeouts[i], 0u) << runner.commands[i] << " ran without a time-out";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ToolHangTest, ::testing::ValuesIn(kHangs),
                         [](const auto& info) { return std::string(info.param.name); });

// The client's request while a snapshot is slow or failing (every take refused, the request
// inside the retries' waits) ends the task as the client asked, and the ending carries it out:
// an abort removes the VM, a quit powers it off and keeps it.
struct SNAPSHOT_REQUEST_ROW {
  const char* name;
  bool take_fails;  // false: each take takes 30 s and succeeds
  REQUEST request;
  double request_at;
  OUTCOME::KIND kind;
  int status;
  OUTCOME::CLEANUP cleanup;
};
const SNAPSHOT_REQUEST_ROW kSnapshotRequests[] = {
    {"AbortWhileTheSnapshotFails", true, REQUEST::ABORT, 12.5, OUTCOME::FINISH, 194,
     OUTCOME::REMOVE},
    {"QuitWhileTheSnapshotFails", true, REQUEST::QUIT, 12.5, OUTCOME::TEMPORARY_EXIT, 0,
     OUTCOME::POWER_OFF},
    {"AbortDuringASlowSnapshot", false, REQUEST::ABORT, 25.5, OUTCOME::FINISH, 194,
     OUTCOME::REMOVE},
    {"QuitDuringASlowSnapshot", false, REQUEST::QUIT, 25.5, OUTCOME::TEMPORARY_EXIT, 0,
     OUTCOME::POWER_OFF},
};

class SnapshotRequestTest : public TaskTest,
                            public ::testing::WithParamInterface<SNAPSHOT_REQUEST_ROW> {};

TEST_P(SnapshotRequestTest, EndsAsTheClientAskedAndTheEndingCarriesItOut) {
  const SNAPSHOT_REQUEST_ROW& row = GetParam();
  vm_is_running();
  checkpoint_at_10s(w, host);
  if (row.take_fails) {
    runner.on("snapshot keldo_t take",
              "VBoxManage: error: Snapshot operation failed (0x80bb0003)\n", false);
  } else {
    runner.duration = [](const std::string& command) {
      return command.rfind("snapshot keldo_t take", 0) == 0 ? 30.0 : 0.0;
    };
  }
  bool FAKE_CLIENT::*request =
      row.request == REQUEST::QUIT ? &FAKE_CLIENT::quit : &FAKE_CLIENT::abort;
  host.at(row.request_at, [this, request] { client.*request = true; });
  OUTCOME o = wrapper_monitor(w);
  EXPECT_FALSE(host.gave_up);
  EXPECT_EQ(o.kind, row.kind);
  EXPECT_EQ(o.status, row.status);
  EXPECT_EQ(o.cleanup, row.cleanup);
  EXPECT_LE(host.since_start(), row.take_fails ? row.request_at + 1 : 11 + 30 + 1);
  size_t before = runner.commands.size();
  prepare_ending(w, o);
  Commands ending(runner.commands.begin() + static_cast<long>(before), runner.commands.end());
  auto ran = [&ending](const std::string& start) {
    for (const std::string& c : ending) {
      if (c.rfind(start, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(ran("controlvm keldo_t poweroff")) << "the VM is powered off";
  EXPECT_EQ(ran("unregistervm keldo_t --delete"), row.request == REQUEST::ABORT)
      << "an abort removes the VM, a quit keeps it";
  EXPECT_FALSE(host.process_exists(VM_PID));
}

INSTANTIATE_TEST_SUITE_P(Rows, SnapshotRequestTest, ::testing::ValuesIn(kSnapshotRequests),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
