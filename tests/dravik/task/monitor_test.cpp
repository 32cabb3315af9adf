// The monitoring loop in process, on a fake runner and a fake host: its pacing, suspend and
// resume, checkpoint timing, trickles, status reports and lines, network counters, network
// suspension, preference changes, and each way it ends.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/app_ipc.h"
#include "tests/dravik/task/task_fixture.h"
#include "tests/dravik/test_platform.h"
#include "tests/dravik/vm/edit_job.h"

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
  w.task.job_duration = 30;
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.cleanup, OUTCOME::REMOVE);
  EXPECT_FALSE(o.zolk_output);
  EXPECT_EQ(w.elapsed_time, 31);
  EXPECT_EQ(w.fraction_done, 1);
}

TEST_F(MonitorTest, CompletionFileFinishesWithItsStatus) {
  w.task.completion_trigger_file = "done";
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
  w.task.job_duration = row.job_duration;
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
  bool FAKE_CLIENT::*request;
  OUTCOME::KIND kind;
  int status;  // FINISH
  OUTCOME::CLEANUP cleanup;
};
const CLIENT_REQUEST kClientRequests[] = {
    {"Quit", &FAKE_CLIENT::quit, OUTCOME::TEMPORARY_EXIT, 0, OUTCOME::POWER_OFF},
    {"ClientLost", &FAKE_CLIENT::heartbeat_lost_, OUTCOME::TEMPORARY_EXIT, 0, OUTCOME::POWER_OFF},
    {"Abort", &FAKE_CLIENT::abort, OUTCOME::FINISH, 194, OUTCOME::REMOVE},
};

class ClientRequestTest : public MonitorTest,
                          public ::testing::WithParamInterface<CLIENT_REQUEST> {};

TEST_P(ClientRequestTest, EndsTheLoopWhenItComesNotAtTheEndOfTheSecond) {
  const CLIENT_REQUEST& row = GetParam();
  host.at(7.25, [this, &row] { (client.*row.request) = true; });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, row.kind);
  EXPECT_EQ(o.status, row.status);
  EXPECT_EQ(o.cleanup, row.cleanup);
  EXPECT_EQ(host.since_start(), 7.25);  // the sleep ended with the message
}

INSTANTIATE_TEST_SUITE_P(Rows, ClientRequestTest, ::testing::ValuesIn(kClientRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, SuspendPausesTheVmAndStopsTheElapsedTime) {
  w.task.job_duration = 20;
  host.at(5.5, [this] { client.suspend = true; });
  host.at(15.5, [this] { client.suspend = false; });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(commands_starting("controlvm"),
            (Commands{"controlvm keldo_t pause", "controlvm keldo_t resume"}));
  EXPECT_EQ(w.elapsed_time, 21);
  EXPECT_EQ(host.priority[VM_PID], 10);  // lowered again on resume
  EXPECT_GE(host.since_start(), 30);     // ten seconds of wall time were suspended
}

// A pause on suspension, or a resume after it, that the VM's session lock keeps refusing makes
// the job unmanageable: the task is tried again later, the VM powered off.
struct REFUSED_BY_LOCK {
  const char* name;
  const char* refused;  // the command the lock refuses
  double resume_at;     // when the client resumes the task (0: never)
  const char* line;
};
const REFUSED_BY_LOCK kRefusedByLock[] = {
    {"Pause", "controlvm keldo_t pause", 0,
     "ERROR: VM task failed to pause, rescheduling task for a later time.\n"},
    {"Resume", "controlvm keldo_t resume", 5.5,
     "ERROR: VM task failed to resume, rescheduling task for a later time.\n"},
};

class RefusedByLockTest : public MonitorTest,
                          public ::testing::WithParamInterface<REFUSED_BY_LOCK> {};

TEST_P(RefusedByLockTest, EndsTheTaskForLater) {
  const REFUSED_BY_LOCK& row = GetParam();
  w.task.job_duration = 20;
  runner.on(row.refused, "VBoxManage: error: Details: code (0x80bb0007)\n", false);
  host.at(2.5, [this] { client.suspend = true; });
  if (row.resume_at > 0) host.at(row.resume_at, [this] { client.suspend = false; });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.reason, "VM job unmanageable, restarting later.");
  EXPECT_EQ(o.cleanup, OUTCOME::POWER_OFF);
  EXPECT_NE(log_so_far().find(row.line), std::string::npos) << log_so_far();
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedByLockTest, ::testing::ValuesIn(kRefusedByLock),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, PacingSleepsTheRestOfTheSecondAndCountsLongIterations) {
  w.task.job_duration = 9;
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
  EXPECT_EQ(w.elapsed_time, 10);
}

TEST_F(MonitorTest, CheckpointAtTheIntervalNotASecondLater) {
  w.task.job_duration = 700;
  w.task.minimum_checkpoint_interval = 600;
  host.cpu_time = 42;
  client.allow_checkpoints = true;
  monitor();
  EXPECT_EQ(commands_starting("snapshot keldo_t take"),
            Commands{"snapshot keldo_t take keldo_600"});
  EXPECT_EQ(read(CHECKPOINT_FILENAME), "600.000000 42.000000 0 0\n");
  EXPECT_EQ(w.last_checkpoint_cpu_time, 42);
  EXPECT_EQ(client.checkpoints_allowed, 1);
  EXPECT_EQ(client.checkpoints_completed, 1) << "told, which ends the critical section";
}

TEST_F(MonitorTest, CheckpointWaitsForTheOffsetAndForTheClient) {
  w.task.job_duration = 700;
  w.task.minimum_checkpoint_interval = 600;
  w.checkpoint_offset = 30;
  host.at(650.5, [this] { client.allow_checkpoints = true; });
  monitor();
  // Due at 630, allowed from the iteration after the client said so.
  EXPECT_EQ(commands_starting("snapshot keldo_t take"),
            Commands{"snapshot keldo_t take keldo_651"});
}

TEST_F(MonitorTest, GuestTrickleFileIsSentAndRemoved) {
  w.task.job_duration = 25;
  w.task.trickle_triggers = {"score"};
  host.at(12.5, [] { write("shared/score", "<points>7</points>"); });
  monitor();
  EXPECT_FALSE(host.file_exists("shared/score"));  // read on iteration 20
  EXPECT_EQ(client.trickles, (std::vector<TRICKLE_UP>{{"score", "<points>7</points>"}}));
}

TEST_F(MonitorTest, PeriodicTrickleCarriesTheElapsedTime) {
  w.task.job_duration = 25;
  w.trickle_period = 10;
  monitor();
  EXPECT_EQ(w.last_trickle_report_time, 20);
  EXPECT_EQ(client.trickles,
            (std::vector<TRICKLE_UP>{{"cpu_time", "<cpu_time>10.000000</cpu_time>"},
                                     {"cpu_time", "<cpu_time>20.000000</cpu_time>"}}));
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
       ASSERT_TRUE(make_symlink(std::filesystem::absolute("host_file").string(), path));
     },
     "a symbolic link"},
    {"Directory", [](const std::string& path) { std::filesystem::create_directory(path); },
     "a directory or special file"},
#ifndef _WIN32  // Windows has no FIFOs
    {"Fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
     "a directory or special file"},
#endif
};

class SpecialGuestFileTest : public MonitorTest,
                             public ::testing::WithParamInterface<SPECIAL_FILE> {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    if (std::string(GetParam().name) == "Link") {
      if (!make_symlink("host_file", "link_probe")) {
        GTEST_SKIP() << "this host makes no symbolic links for its user";
      }
      std::filesystem::remove("link_probe");
    }
  }
};

size_t times_in(const std::string& log, const std::string& line) {
  size_t n = 0;
  for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++n;
  return n;
}

TEST_P(SpecialGuestFileTest, CompletionTriggerIsNoCompletion) {
  const SPECIAL_FILE& row = GetParam();
  w.task.completion_trigger_file = "done";
  host.at(5.5, [&row] { row.make("shared/done"); });
  host.at(60.5, [] {
    std::filesystem::remove("shared/done");
    write("shared/done", "5\n");
  });
  OUTCOME o = monitor();
  EXPECT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.status, 5) << "ended only by the regular file";
  EXPECT_EQ(w.elapsed_time, 61);
  std::string log = take_log();
  EXPECT_EQ(times_in(log, std::string("ignoring completion trigger file done: it is ") + row.kind +
                              ", not a regular file\n"),
            1u)
      << log;
}

TEST_P(SpecialGuestFileTest, TrickleTriggerIsSaidOnceAndSentOnceItIsAFile) {
  const SPECIAL_FILE& row = GetParam();
  w.task.job_duration = 65;
  w.task.trickle_triggers = {"score"};
  host.at(5.5, [&row] { row.make("shared/score"); });
  host.at(40.5, [] {
    std::filesystem::remove("shared/score");
    write("shared/score", "<points>7</points>");
  });
  monitor();
  EXPECT_EQ(client.trickles, (std::vector<TRICKLE_UP>{{"score", "<points>7</points>"}}));
  EXPECT_FALSE(host.file_exists("shared/score"));
  std::string log = take_log();
  EXPECT_EQ(times_in(log, "can't read trickle trigger file score\n"), 1u) << log;
  if (std::string(row.name) != "Link") {
    // A link is deleted at once; a directory or special file stays where the guest put it.
    EXPECT_EQ(times_in(log, std::string("ignoring trickle trigger file score: it is ") +
                                row.kind + ", not a regular file\n"),
              1u)
        << log;
  }
  EXPECT_EQ(read("host_file"), std::string(row.name) == "Link" ? "0\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Rows, SpecialGuestFileTest, ::testing::ValuesIn(kSpecialFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What the loop tells the client, and what it follows -------------------------------

constexpr const char* kSentCounter =
    "debugvm keldo_t statistics --pattern '/Devices/*/TransmitBytes'";
constexpr const char* kReceivedCounter =
    "debugvm keldo_t statistics --pattern '/Devices/*/ReceiveBytes'";

// The loop with a status channel that holds one report until the client takes it:
// `reports[i]` is the status report that iteration i + 1 left on the channel (none when it
// sent none).
class ReportTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    client.hold_reports = true;
    host.before_request_sleep = [this] { reports.push_back(client.take_report()); };
  }
  // The VM's network counters answer `sent` and `received` bytes.
  void counters(const std::string& sent, const std::string& received) {
    runner.on(kSentCounter, "<Counter c=\"" + sent + "\" name=\"/Devices/E1k0/TransmitBytes\"/>\n");
    runner.on(kReceivedCounter,
              "<Counter c=\"" + received + "\" name=\"/Devices/E1k0/ReceiveBytes\"/>\n");
  }
  // The reports the loop's iterations left that carry traffic totals.
  std::vector<STATUS_REPORT> traffic_reports() const {
    std::vector<STATUS_REPORT> out;
    for (const std::optional<STATUS_REPORT>& r : reports) {
      if (r && r->with_traffic) out.push_back(*r);
    }
    return out;
  }

  std::vector<std::optional<STATUS_REPORT>> reports;
};

// Each row runs with CPU time 8 from the checkpoint file and 42 measured for the VM's tree.
struct REPORT_ROW {
  const char* name;
  double job_duration;        // 0: none; the client quits after 7 s
  const char* progress_file;  // what the guest wrote into "shared/progress"; null: none
  double daily_limit_mb;      // with a network: counters read on the third iteration
  size_t iteration;           // 1 = the first
  STATUS_REPORT expected;     // the report it left
};
const REPORT_ROW kReports[] = {
    {"FirstProgressCarriesTheCheckpointCpuTime", 20, nullptr, 0, 1, progress_report(8, 8, 0)},
    {"CpuTimeReadEveryTenthIterationOnTopOfTheCheckpoint", 20, nullptr, 0, 10,
     progress_report(50, 8, 0.45)},
    {"FractionFromTheGuestsProgressFile", 0, "0.1\n0.25\n", 0, 3, progress_report(8, 8, 0.25)},
    {"TrafficRidesAlongWithTheNextProgress", 20, nullptr, 100, 4,
     traffic_report(8, 8, 0.15, VM_PID, 1000, 2345)},
};

class ReportRowTest : public ReportTest, public ::testing::WithParamInterface<REPORT_ROW> {};

TEST_P(ReportRowTest, IterationLeavesThisReport) {
  const REPORT_ROW& row = GetParam();
  edit_job(w.vm, [&](VM_JOB_OPTIONS& job) { job.enable_network = true; });
  w.task.job_duration = row.job_duration;
  if (row.progress_file) w.task.fraction_done_filename = "progress";
  if (row.progress_file) write("shared/progress", row.progress_file);
  if (row.job_duration == 0) host.at(7, [this] { client.quit = true; });
  w.checkpoint_cpu_time = 8;
  host.cpu_time = 42;
  w.aid.global_prefs.daily_xfer_limit_mb = row.daily_limit_mb;
  w.network_poll_countdown = 3;
  counters("1000", "2345");
  monitor();
  ASSERT_GE(reports.size(), row.iteration);
  EXPECT_EQ(reports[row.iteration - 1], row.expected);
  EXPECT_EQ(traffic_reports().size(), row.daily_limit_mb ? 1u : 0u) << "sent once";
}

INSTANTIATE_TEST_SUITE_P(Rows, ReportRowTest, ::testing::ValuesIn(kReports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportTest, NoProgressWhileSuspended) {
  client.suspend = true;
  host.at(4.5, [this] { client.quit = true; });
  monitor();
  EXPECT_EQ(reports, std::vector<std::optional<STATUS_REPORT>>(5));
}

// The counters are read in the first running iteration and every 600 after while the VM runs
// with a daily transfer limit and a network; a changed total goes to the client once.
struct COUNTER_ROW {
  const char* name;
  double daily_limit_mb;
  bool network;
  bool suspended;          // the client suspends the task throughout
  const char* later_sent;  // what the sent counter answers from 900 s on
  size_t reads;            // debugvm commands
  size_t traffic_reports;
  double bytes_sent;  // the wrapper's total at the end
};
const COUNTER_ROW kCounters[] = {
    {"UnchangedTotalsReportedOnce", 100, true, false, "1000", 6, 1, 1000},
    {"ChangedTotalsReportedAgain", 100, true, false, "5000", 6, 2, 5000},
    {"NotWithoutADailyLimit", 0, true, false, "1000", 0, 0, 0},
    {"NotWithoutANetwork", 100, false, false, "1000", 0, 0, 0},
    {"NotWhileThePausedVmCannotSend", 100, true, true, "1000", 0, 0, 0},
};

class CounterRowTest : public ReportTest, public ::testing::WithParamInterface<COUNTER_ROW> {};

TEST_P(CounterRowTest, ReadsAndReports) {
  const COUNTER_ROW& row = GetParam();
  edit_job(w.vm, [&](VM_JOB_OPTIONS& job) { job.enable_network = row.network; });
  w.aid.global_prefs.daily_xfer_limit_mb = row.daily_limit_mb;
  client.suspend = row.suspended;
  counters("1000", "2345");
  host.at(900, [this, &row] { counters(row.later_sent, "2345"); });
  host.at(1250, [this] { client.quit = true; });
  monitor();
  EXPECT_EQ(commands_starting("debugvm").size(), row.reads);
  EXPECT_EQ(traffic_reports().size(), row.traffic_reports);
  EXPECT_EQ(w.bytes_sent, row.bytes_sent);
}

INSTANTIATE_TEST_SUITE_P(Rows, CounterRowTest, ::testing::ValuesIn(kCounters),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer of the real tool for a VM without a running session.
constexpr const char* kNotRunning =
    "VBoxManage: error: Machine 'keldo_t' is not currently running.\n";

// A guest that powers itself off within seconds still reports the traffic of its run: the
// counters are read at the first poll, and not again once the VM is gone.
TEST_F(ReportTest, ShortTaskReportsTheTrafficReadWhileItRan) {
  edit_job(w.vm, [](VM_JOB_OPTIONS& job) { job.enable_network = true; });
  w.aid.global_prefs.daily_xfer_limit_mb = 100;
  counters("1000", "2345");
  host.at(5.5, [this] {
    runner.set_state("poweroff");
    host.processes.erase(VM_PID);
    runner.on("debugvm", kNotRunning, false);
  });
  OUTCOME o = monitor();
  ASSERT_EQ(o.kind, OUTCOME::FINISH);
  EXPECT_EQ(o.message, "Virtual machine exited.\n");
  client.take_report();
  prepare_ending(w, o);
  EXPECT_EQ(commands_starting("debugvm"), (Commands{kSentCounter, kReceivedCounter}))
      << "read once, at the first poll";
  EXPECT_EQ(traffic_reports().size(), 1u);
  std::optional<STATUS_REPORT> last = client.take_report();
  ASSERT_TRUE(last && last->with_traffic);
  EXPECT_EQ(last->bytes_sent, 1000);
  EXPECT_EQ(last->bytes_received, 2345);
}

// A VM that stopped between the poll and the reading answers that it is not running: each
// counter is asked once, and the totals read before stand.
TEST_F(ReportTest, CounterOfAVmThatIsNotRunningIsAskedOnce) {
  edit_job(w.vm, [](VM_JOB_OPTIONS& job) { job.enable_network = true; });
  w.aid.global_prefs.daily_xfer_limit_mb = 100;
  w.bytes_sent = 500;
  runner.on("debugvm", kNotRunning, false);
  host.at(3.5, [this] { client.quit = true; });
  OUTCOME o = monitor();
  ASSERT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(commands_starting("debugvm"), (Commands{kSentCounter, kReceivedCounter}));
  EXPECT_EQ(w.bytes_sent, 500);
  EXPECT_EQ(host.sleeps, std::vector<double>{}) << "no retry waits";
}

// Every ending in which the wrapper powers the VM off reads the counters first, while the VM
// still runs, and the final report carries what they said.
struct OWN_POWER_OFF {
  const char* name;
  std::function<void(WRAPPER&)> end_at_7s;
  OUTCOME::KIND kind;
};
const OWN_POWER_OFF kOwnPowerOffs[] = {
    {"Quit", [](WRAPPER& w) { fake_client(w).quit = true; }, OUTCOME::TEMPORARY_EXIT},
    {"Abort", [](WRAPPER& w) { fake_client(w).abort = true; }, OUTCOME::FINISH},
    {"Completion",
     [](WRAPPER& w) {
       w.task.completion_trigger_file = "done";
       std::ofstream("shared/done") << "0\n";
     },
     OUTCOME::FINISH},
    {"JobDuration", [](WRAPPER& w) { w.task.job_duration = 6; }, OUTCOME::FINISH},
};

class OwnPowerOffTest : public ReportTest, public ::testing::WithParamInterface<OWN_POWER_OFF> {};

TEST_P(OwnPowerOffTest, CountersAreReadBeforeThePowerOff) {
  const OWN_POWER_OFF& row = GetParam();
  edit_job(w.vm, [](VM_JOB_OPTIONS& job) { job.enable_network = true; });
  w.aid.global_prefs.daily_xfer_limit_mb = 100;
  counters("1000", "2345");
  host.at(3.5, [this] { counters("5000", "6000"); });
  host.at(6.25, [this, &row] { row.end_at_7s(w); });
  OUTCOME o = monitor();
  ASSERT_EQ(o.kind, row.kind);
  client.take_report();
  size_t before = runner.commands.size();
  prepare_ending(w, o);
  Commands ending(runner.commands.begin() + static_cast<long>(before), runner.commands.end());
  auto at = [&ending](const std::string& c) {
    return std::find(ending.begin(), ending.end(), c) - ending.begin();
  };
  ASSERT_LT(at(kReceivedCounter), static_cast<long>(ending.size())) << "counters read";
  ASSERT_LT(at("controlvm keldo_t poweroff"), static_cast<long>(ending.size())) << "powered off";
  EXPECT_LT(at(kSentCounter), at("controlvm keldo_t poweroff"));
  EXPECT_LT(at(kReceivedCounter), at("controlvm keldo_t poweroff"));
  std::optional<STATUS_REPORT> last = client.take_report();
  ASSERT_TRUE(last && last->with_traffic);
  EXPECT_EQ(last->bytes_sent, 5000);
  EXPECT_EQ(last->bytes_received, 6000);
}

INSTANTIATE_TEST_SUITE_P(Rows, OwnPowerOffTest, ::testing::ValuesIn(kOwnPowerOffs),
                         [](const auto& info) { return std::string(info.param.name); });

// Every 6000 s of elapsed time the loop logs a block of status lines.
struct STATUS_LINES_ROW {
  const char* name;
  double daily_limit_mb;
  std::vector<std::string> lines;  // what follows "Status Report: " in each line
};
const STATUS_LINES_ROW kStatusLines[] = {
    {"DurationElapsedAndCpuTime",
     0,
     {"Job Duration: '6001.000000'", "Elapsed Time: '6000.000000'", "CPU Time: '50.000000'"}},
    {"TrafficTotalsWithADailyLimit",
     100,
     {"Job Duration: '6001.000000'", "Elapsed Time: '6000.000000'", "CPU Time: '50.000000'",
      "Network Bytes Sent (Total): '1000.000000'",
      "Network Bytes Received (Total): '2345.000000'"}},
};

class StatusLinesTest : public ReportTest,
                        public ::testing::WithParamInterface<STATUS_LINES_ROW> {};

TEST_P(StatusLinesTest, OnceAtTheInterval) {
  const STATUS_LINES_ROW& row = GetParam();
  edit_job(w.vm, [](VM_JOB_OPTIONS& job) { job.enable_network = true; });
  w.task.job_duration = 6001;
  w.aid.global_prefs.daily_xfer_limit_mb = row.daily_limit_mb;
  w.checkpoint_cpu_time = 8;
  host.cpu_time = 42;
  counters("1000", "2345");
  take_log();
  monitor();
  std::vector<std::string> lines;
  std::string log = take_log();
  const std::string mark = "Status Report: ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at)) {
    at += mark.size();
    lines.push_back(log.substr(at, log.find('\n', at) - at));
  }
  EXPECT_EQ(lines, row.lines);
}

INSTANTIATE_TEST_SUITE_P(Rows, StatusLinesTest, ::testing::ValuesIn(kStatusLines),
                         [](const auto& info) { return std::string(info.param.name); });

// The client's network suspension pulls the VM's cable, and its end plugs it back, once each.
struct CABLE_ROW {
  const char* name;
  bool network;
  bool suspended_too;  // the task is suspended over the same time
  Commands expected;
};
const CABLE_ROW kCable[] = {
    {"PulledAndPluggedBack",
     true,
     false,
     {"controlvm keldo_t setlinkstate1 off", "controlvm keldo_t setlinkstate1 on"}},
    {"AlsoWhileTheTaskIsSuspended",
     true,
     true,
     {"controlvm keldo_t setlinkstate1 off", "controlvm keldo_t setlinkstate1 on"}},
    {"NothingForAJobWithoutNetwork", false, false, {}},
};

class CableTest : public MonitorTest, public ::testing::WithParamInterface<CABLE_ROW> {};

TEST_P(CableTest, FollowsTheClientsNetworkSuspension) {
  const CABLE_ROW& row = GetParam();
  edit_job(w.vm, [&](VM_JOB_OPTIONS& job) { job.enable_network = row.network; });
  w.task.job_duration = 12;
  host.at(3.5, [this, &row] {
    client.suspend_network = true;
    if (row.suspended_too) client.suspend = true;
  });
  host.at(7.5, [this] {
    client.suspend_network = false;
    client.suspend = false;
  });
  monitor();
  EXPECT_EQ(commands_starting("controlvm keldo_t setlinkstate1"), row.expected);
  EXPECT_FALSE(w.vm.state.vm_network_blocked);
}

INSTANTIATE_TEST_SUITE_P(Rows, CableTest, ::testing::ValuesIn(kCable),
                         [](const auto& info) { return std::string(info.param.name); });

// Changed preferences in the init data set the CPU cap and the network limit anew.
struct PREFERENCE_ROW {
  const char* name;
  void (*prefs)(GLOBAL_PREFS&);  // the changed preferences
  bool network;
  bool announced;  // the client says the preferences changed
  Commands expected;
};
const PREFERENCE_ROW kPreferences[] = {
    {"CpuCap",
     [](GLOBAL_PREFS& p) { p.cpu_usage_limit = 50; },
     false,
     true,
     {"controlvm keldo_t cpuexecutioncap 50"}},
    {"NetworkLimitInKilobytes",
     [](GLOBAL_PREFS& p) { p.max_bytes_sec_down = 204800; },
     true,
     true,
     {"controlvm keldo_t cpuexecutioncap 100",
      "bandwidthctl keldo_t set keldo_t_net --limit 200K"}},
    {"RemovedLimitLiftsTheGroup",
     [](GLOBAL_PREFS&) {},
     true,
     true,
     {"controlvm keldo_t cpuexecutioncap 100",
      "bandwidthctl keldo_t set keldo_t_net --limit 1024G"}},
    {"LimitSetEvenWithoutNetwork",
     [](GLOBAL_PREFS& p) { p.max_bytes_sec_up = 10240; },
     false,
     true,
     {"controlvm keldo_t cpuexecutioncap 100", "bandwidthctl keldo_t set keldo_t_net --limit 10K"}},
    {"NothingUntilTheClientSaysSo",
     [](GLOBAL_PREFS& p) { p.cpu_usage_limit = 50; },
     true,
     false,
     {}},
};

class PreferenceTest : public MonitorTest, public ::testing::WithParamInterface<PREFERENCE_ROW> {};

TEST_P(PreferenceTest, AppliedWhenTheyChange) {
  const PREFERENCE_ROW& row = GetParam();
  edit_job(w.vm, [&](VM_JOB_OPTIONS& job) { job.enable_network = row.network; });
  w.task.job_duration = 8;
  w.vm.state.vbox_version = "7.0.14r161095";
  host.at(3.5, [this, &row] {
    client.init_data.checkpoint_period = 900;
    row.prefs(client.init_data.global_prefs);
    client.preferences_changed = row.announced;
  });
  take_log();
  monitor();
  Commands applied = commands_starting("controlvm keldo_t cpuexecutioncap");
  for (const std::string& c : commands_starting("bandwidthctl")) applied.push_back(c);
  EXPECT_EQ(applied, row.expected);
  std::string log = take_log();
  EXPECT_EQ(log.find("Checkpoint Interval is now 900 seconds.\n") != std::string::npos,
            row.announced);
  EXPECT_EQ(w.aid.checkpoint_period, row.announced ? 900 : 0);
  EXPECT_EQ(client.rereads, row.announced ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, PreferenceTest, ::testing::ValuesIn(kPreferences),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
