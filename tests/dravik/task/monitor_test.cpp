// The monitoring loop in process, on a fake runner and a fake host: its pacing, suspend and
// resume, checkpoint timing, trickles, and each way it ends.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dravik/task/task_fixture.h"

namespace {

using Commands = std::vector<std::string>;

class MonitorTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    vm_is_running();
  }
  // The loop's ending; fails the test when only the host's safety net ended it.
  OUTCOME monitor() {
    OUTCOME o = wrapper_monitor(w);
    EXPECT_FALSE(host.gave_up) << "the loop did not end by itself";
    return o;
  }
};

TEST_F(MonitorTest, JobDurationReachedFinishesAndRemovesTheVm) {
  w.vm.job_duration = 30;
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.cleanup, OUTCOME::REMOVE);
  EXPECT_FALSE(o.zolk_output);
  EXPECT_EQ(elapsed_time, 31);
  EXPECT_EQ(w.fraction_done, 1);
}

TEST_F(MonitorTest, CompletionFileFinishesWithItsStatus) {
  w.vm.completion_trigger_file = "done";
  host.at(5.5, [] { write("shared/done", "3\nall good\n"); });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.cleanup, OUTCOME::REMOVE);
  EXPECT_EQ(o.message, "VM Completion File Detected.\n");
}

struct VM_STOP {
  const char* name;
  const char* state;    // what VirtualBox reports from then on
  double job_duration;  // 0: none
  int status;
  const char* message;
};
const VM_STOP kVmStops[] = {
    {"PoweredOffWithoutJobDuration", "poweroff", 0, 0, "Virtual machine exited.\n"},
    {"PoweredOffBeforeJobDuration", "poweroff", 100, 194, "VM Premature Shutdown Detected.\n"},
    {"Aborted", "aborted", 0, 194, "VM Premature Shutdown Detected.\n"},
};

class VmStopTest : public MonitorTest, public ::testing::WithParamInterface<VM_STOP> {};

TEST_P(VmStopTest, FinishesAndRemovesTheVm) {
  const VM_STOP& row = GetParam();
  w.vm.job_duration = row.job_duration;
  host.at(5.5, [this, &row] { runner.set_state(row.state); });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, row.status);
  EXPECT_EQ(o.cleanup, OUTCOME::REMOVE);
  EXPECT_EQ(o.message, row.message);
  EXPECT_EQ(o.dump_logs, row.status ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, VmStopTest, ::testing::ValuesIn(kVmStops),
                         [](const auto& info) { return std::string(info.param.name); });

struct CLIENT_REQUEST {
  const char* name;
  std::atomic<int> KELDO_STATUS::*request;
  OUTCOME::KIND kind;
  int status;  // FINISH
  OUTCOME::CLEANUP cleanup;
};
const CLIENT_REQUEST kClientRequests[] = {
    {"Quit", &KELDO_STATUS::quit_requested, OUTCOME::TEMPORARY_EXIT, 0, OUTCOME::POWER_OFF},
    {"ClientLost", &KELDO_STATUS::heartbeat_lost, OUTCOME::TEMPORARY_EXIT, 0,
     OUTCOME::POWER_OFF},
    {"Abort", &KELDO_STATUS::abort_requested, OUTCOME::FINISH, 194, OUTCOME::REMOVE},
};

class ClientRequestTest : public MonitorTest,
                          public ::testing::WithParamInterface<CLIENT_REQUEST> {};

TEST_P(ClientRequestTest, EndsTheLoopWhenItComesNotAtTheEndOfTheSecond) {
  const CLIENT_REQUEST& row = GetParam();
  host.at(7.25, [&row] { (keldo_status.*row.request) = 1; });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, row.kind);
  EXPECT_EQ(o.status, row.status);
  EXPECT_EQ(o.cleanup, row.cleanup);
  EXPECT_EQ(host.since_start(), 7.25);  // the sleep ended with the message
}

INSTANTIATE_TEST_SUITE_P(Rows, ClientRequestTest, ::testing::ValuesIn(kClientRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, SuspendPausesTheVmAndStopsTheElapsedTime) {
  w.vm.job_duration = 20;
  host.at(5.5, [] { keldo_status.suspended = 1; });
  host.at(15.5, [] { keldo_status.suspended = 0; });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(commands_starting("controlvm"),
            (Commands{"controlvm keldo_t pause", "controlvm keldo_t resume"}));
  EXPECT_EQ(elapsed_time, 21);
  EXPECT_EQ(host.priority[VM_PID], 10);  // lowered again on resume
  EXPECT_GE(host.since_start(), 30);     // ten seconds of wall time were suspended
}

TEST_F(MonitorTest, PacingSleepsTheRestOfTheSecondAndCountsLongIterations) {
  w.vm.job_duration = 9;
  int polls = 0;
  runner.duration = [&polls](const std::string& command) {
    if (command.compare(0, 10, "showvminfo") != 0) return 0.0;
    ++polls;
    return polls == 5 ? 5.0 : polls == 6 ? 70.0 : 0.25;
  };
  monitor();
  // Iterations 1-4: 0.25 s of work, 0.75 s of sleep, one second each. Iteration 5: 5 s, no
  // sleep, five seconds. Iteration 6: 70 s, counted as one second, then a full second's
  // sleep. Iteration 7 finds the job duration passed.
  EXPECT_EQ(host.request_sleeps, (std::vector<double>{0.75, 0.75, 0.75, 0.75, 1}));
  EXPECT_EQ(elapsed_time, 10);
}

TEST_F(MonitorTest, CheckpointAtTheIntervalNotASecondLater) {
  w.vm.job_duration = 700;
  w.vm.minimum_checkpoint_interval = 600;
  host.cpu_time = 42;
  client_allows_checkpoints();
  monitor();
  EXPECT_EQ(commands_starting("snapshot keldo_t take"),
            Commands{"snapshot keldo_t take keldo_600"});
  EXPECT_EQ(read(CHECKPOINT_FILENAME), "600.000000 42.000000 0 0\n");
  EXPECT_EQ(w.last_checkpoint_cpu_time, 42);
}

TEST_F(MonitorTest, CheckpointWaitsForTheOffsetAndForTheClient) {
  w.vm.job_duration = 700;
  w.vm.minimum_checkpoint_interval = 600;
  w.checkpoint_offset = 30;
  host.at(650.5, [] { client_allows_checkpoints(); });
  monitor();
  // Due at 630, allowed from the iteration after the client said so.
  EXPECT_EQ(commands_starting("snapshot keldo_t take"),
            Commands{"snapshot keldo_t take keldo_651"});
}

TEST_F(MonitorTest, GuestTrickleFileIsSentAndRemoved) {
  w.vm.job_duration = 25;
  w.vm.trickle_triggers = {"score"};
  host.at(12.5, [] { write("shared/score", "<points>7</points>"); });
  monitor();
  EXPECT_FALSE(host.file_exists("shared/score"));  // read on iteration 20
  EXPECT_EQ(read("trickle_up.xml"), "<variety>score</variety>\n<points>7</points>");
}

TEST_F(MonitorTest, PeriodicTrickleCarriesTheElapsedTime) {
  w.vm.job_duration = 25;
  trickle_period = 10;
  monitor();
  EXPECT_EQ(last_trickle_report_time, 20);
  EXPECT_EQ(read("trickle_up.xml"), "<variety>cpu_time</variety>\n<cpu_time>20.000000</cpu_time>");
}

// A link, a directory or a FIFO where the guest's completion or trickle file belongs is never
// taken for the guest's word: it counts as no file (said once), until the guest writes a
// regular file there.
struct SPECIAL_FILE {
  const char* name;
  std::function<void(const std::string&)> make;
  const char* kind;  // as the log line names it
};
const SPECIAL_FILE kSpecialFiles[] = {
    {"Link",
     [](const std::string& path) {
       std::ofstream("host_file") << "0\n";
       std::filesystem::create_symlink(std::filesystem::absolute("host_file"), path);
     },
     "a symbolic link"},
    {"Directory", [](const std::string& path) { std::filesystem::create_directory(path); },
     "a directory or special file"},
    {"Fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
     "a directory or special file"},
};

class SpecialGuestFileTest : public MonitorTest,
                             public ::testing::WithParamInterface<SPECIAL_FILE> {};

TEST_P(SpecialGuestFileTest, CompletionTriggerIsNoCompletion) {
  const SPECIAL_FILE& row = GetParam();
  w.vm.completion_trigger_file = "done";
  host.at(5.5, [&row] { row.make("shared/done"); });
  host.at(60.5, [] {
    std::filesystem::remove("shared/done");
    write("shared/done", "5\n");
  });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, 5) << "ended only by the regular file";
  EXPECT_EQ(elapsed_time, 61);
  EXPECT_EQ(times_logged(std::string("ignoring completion trigger file done: it is ") + row.kind +
                         ", not a regular file\n"),
            1u)
      << logged();
}

TEST_P(SpecialGuestFileTest, TrickleTriggerIsSaidOnceAndSentOnceItIsAFile) {
  const SPECIAL_FILE& row = GetParam();
  w.vm.job_duration = 65;
  w.vm.trickle_triggers = {"score"};
  host.at(5.5, [&row] { row.make("shared/score"); });
  host.at(40.5, [] {
    std::filesystem::remove("shared/score");
    write("shared/score", "<points>7</points>");
  });
  monitor();
  EXPECT_EQ(read("trickle_up.xml"), "<variety>score</variety>\n<points>7</points>");
  EXPECT_FALSE(host.file_exists("shared/score"));
  EXPECT_EQ(times_logged("can't read trickle trigger file score\n"), 1u) << logged();
  if (std::string(row.name) != "Link") {
    // A link is deleted at once; a directory or special file stays where the guest put it.
    EXPECT_EQ(times_logged(std::string("ignoring trickle trigger file score: it is ") +
                           row.kind + ", not a regular file\n"),
              1u)
        << logged();
  }
  EXPECT_EQ(read("host_file"), std::string(row.name) == "Link" ? "0\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Rows, SpecialGuestFileTest, ::testing::ValuesIn(kSpecialFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
