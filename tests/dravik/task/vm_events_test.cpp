// The monitoring loop's state from events, in process on the fake host and the fake runner:
// the VM log's state lines, the VM process's end and the tool's answers, and what the loop
// makes of them when they agree and when they do not (the state queries it makes, when, and
// how the loop ends).

#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dravik/task/task_fixture.h"
#include "tests/dravik/vm/edit_job.h"

namespace {

// Drives wrapper_monitor through scripted events and checks when it asks for the VM's state, how
// it ends and whether it gives up on the log. Each row schedules log lines, runner states, process
// ends or client requests on the fake clock; the test records the time of each showvminfo and
// compares the list with the row. A log line or process end prompts a query at once, and a quiet
// log is still cross-checked every 180 seconds. Signals that contradict each other, or a line that
// cannot be read, bring back regular polling, announced once in the log.
const char* const kBootLog =
    "00:00:00.100000 Process ID: 4242\n"
    "00:00:01.000000 Changing the VM state from 'CREATED' to 'POWERING_ON'\n"
    "00:00:01.000100 Changing the VM state from 'POWERING_ON' to 'RUNNING'\n";

// Opens and closes the file on each call, so the text is in the file before the event returns and
// the loop can read it at that same moment.
void append_log(const std::string& text) {
  std::ofstream("keldo_t/Logs/VBox.log", std::ios::app) << text;
}

// The text in `after` lands between the closing quote and the newline, which is how rows add a
// period, a reason or a carriage return.
std::string state_line(const char* from, const char* to, const char* after = "") {
  return std::string("00:01:40.000000 Changing the VM state from '") + from + "' to '" + to + "'" +
         after + "\n";
}

struct EVENT_CASE {
  const char* name;
  // Seconds the job may run before the loop finishes it; the rows with 0 rely on the client's quit
  // to end the loop.
  double job_duration;
  // Schedules the events on the host (and may change the runner or script the client).
  std::function<void(FAKE_HOST&, VM_RUNNER&, FAKE_CLIENT&)> events;
  // The times (seconds since the start) of the first state queries; after them, the queries
  // follow `then_every` seconds apart until the loop ends (0: none follow).
  std::vector<double> first_queries;
  double then_every;
  OUTCOME::KIND ending;
  // The fallback line's reason, or null when the events are trusted throughout.
  const char* fallback;
};

// Every scheduled row begins at 100.5, after the query at 0 and before the cross-check due around
// 180, so a query at 100.5 can only come from the event.
const EVENT_CASE kCases[] = {
    {"SteadyRunCrossChecksOnceInThreeMinutes", 720, nullptr, {0}, 180, OUTCOME::FINISH, nullptr},
    {"PauseByVirtualBoxIsConfirmedByOneQuery",
     200,
     [](FAKE_HOST& host, VM_RUNNER& runner, FAKE_CLIENT&) {
       host.at(100.5, [&runner] {
         append_log(state_line("RUNNING", "SUSPENDING") + state_line("SUSPENDING", "SUSPENDED"));
         runner.set_state("paused");
       });
     },
     {0, 100.5},
     0,
     OUTCOME::TEMPORARY_EXIT,
     nullptr},
    {"ResetWithPeriodAndReasonIsReadAndConfirmed",
     200,
     [](FAKE_HOST& host, VM_RUNNER&, FAKE_CLIENT&) {
       // The runner still says "running", so the query confirms the reset and the job goes on to
       // its 200 seconds. The next cross-check would fall at 100.5 + 180 = 280.5, after the end.
       host.at(100.5, [] {
         append_log(state_line("RUNNING", "RESETTING", ".") +
                    state_line("RESETTING", "RUNNING", " (guest reboot)"));
       });
     },
     {0, 100.5},
     180,
     OUTCOME::FINISH,
     nullptr},
    {"LineStillBeingWrittenIsReadOnceEnded",
     200,
     [](FAKE_HOST& host, VM_RUNNER& runner, FAKE_CLIENT&) {
       // The half line has no newline yet. It prompts a query, answered "running", but must not
       // count as unreadable; the rest arrives at 102.5 and completes 'SUSPENDED'.
       host.at(100.5,
               [] { append_log("00:01:40.000000 Changing the VM state from 'RUNNING' to 'SUSP"); });
       host.at(102.5, [&runner] {
         append_log("ENDED'\n");
         runner.set_state("paused");
       });
     },
     {0, 100.5, 102.5},
     0,
     OUTCOME::TEMPORARY_EXIT,
     nullptr},
    {"VmEndIsSeenAtOnce",
     200,
     [](FAKE_HOST& host, VM_RUNNER& runner, FAKE_CLIENT&) {
       // Log, tool and process all agree that the VM is off, so one query is enough and the loop
       // finishes well before 200 seconds.
       host.at(100.5, [&host, &runner] {
         append_log(state_line("RUNNING", "POWERING_OFF") + state_line("POWERING_OFF", "OFF"));
         runner.set_state("poweroff");
         host.processes.erase(VM_PID);
       });
     },
     {0, 100.5},
     0,
     OUTCOME::FINISH,
     nullptr},
    {"OwnPauseWithItsStateLines",
     0,
     [](FAKE_HOST& host, VM_RUNNER& runner, FAKE_CLIENT& client) {
       // Makes the runner write the state lines when the loop's own pause command succeeds. The
       // query at 101.5 restarts the cross-check interval, so the next comes at 281.5, and the
       // quit at 290.25 ends the loop before a third.
       runner.logs_states = true;
       host.at(100.5, [&client] { client.suspend = true; });
       host.at(290.25, [&client] { client.quit = true; });
     },
     {0, 101.5, 281.5},
     0,
     OUTCOME::TEMPORARY_EXIT,
     nullptr},
    {"UnreadableStateLineFallsBack",
     200,
     [](FAKE_HOST& host, VM_RUNNER&, FAKE_CLIENT&) {
       // An unknown state name ends the trust in the log: after 100.5 the queries come at 110.5,
       // 120.5 and so on until the job's time is up.
       host.at(100.5, [] { append_log(state_line("RUNNING", "WARP_DRIVE")); });
     },
     {0, 100.5},
     10,
     OUTCOME::FINISH,
     "the VM log has a state line it cannot read: Changing the VM state from 'RUNNING' to "
     "'WARP_DRIVE'"},
    {"UnreadableLineOfAWindowsLogIsQuotedWithoutItsCarriageReturn",
     200,
     [](FAKE_HOST& host, VM_RUNNER&, FAKE_CLIENT&) {
       // The carriage return sits between the closing quote and the newline; were it kept, the
       // expected text followed directly by a period would not be found.
       host.at(100.5, [] { append_log(state_line("RUNNING", "WARP_DRIVE", "\r")); });
     },
     {0, 100.5},
     10,
     OUTCOME::FINISH,
     "the VM log has a state line it cannot read: Changing the VM state from 'RUNNING' to "
     "'WARP_DRIVE'"},
    {"ProcessEndTheToolDeniesFallsBack",
     200,
     [](FAKE_HOST& host, VM_RUNNER&, FAKE_CLIENT&) {
       // Only the process disappears; the runner goes on answering "running". The loop then asks
       // every second, not every 10, and still runs the job to its end.
       host.at(100.5, [&host] { host.processes.erase(VM_PID); });
     },
     {0, 100.5},
     1,
     OUTCOME::FINISH,
     "the VM process (PID = '4242') ended, but VirtualBox reports the VM 'running'"},
    {"OwnPauseWithoutStateLinesFallsBack",
     0,
     [](FAKE_HOST& host, VM_RUNNER&, FAKE_CLIENT& client) {
       // logs_states stays off, so the pause succeeds but the log is silent. Ten seconds after the
       // request, at 110.5, the loop stops waiting for the lines and polls every 10 seconds.
       host.at(100.5, [&client] { client.suspend = true; });
       host.at(150.25, [&client] { client.quit = true; });
     },
     {0, 101.5, 110.5},
     10,
     OUTCOME::TEMPORARY_EXIT,
     "the VM log shows no state change 10 seconds after the VM was paused or resumed"},
    {"SilentLogContradictedByTheCrossCheckFallsBack",
     200,
     [](FAKE_HOST& host, VM_RUNNER& runner, FAKE_CLIENT&) {
       // Nothing reaches the log, so the pause goes unnoticed for 80 seconds, until the
       // cross-check at 180.5.
       host.at(100.5, [&runner] { runner.set_state("paused"); });
     },
     {0, 180.5},
     0,
     OUTCOME::TEMPORARY_EXIT,
     "VirtualBox reports the VM 'paused', the VM log's last state is 'RUNNING'"},
};

// GoogleTest finds this by the argument's namespace and prints the row's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const EVENT_CASE& c, std::ostream* os) { *os << c.name; }

class VmEventsTest : public TaskTest, public ::testing::WithParamInterface<EVENT_CASE> {};

TEST_P(VmEventsTest, QueriesAndEnding) {
  const EVENT_CASE& c = GetParam();
  vm_is_running();
  // The log must already show RUNNING and the process id 4242, the same as VM_PID, so that the
  // loop starts with log, process and tool in agreement.
  append_log(kBootLog);
  w.task.job_duration = c.job_duration;
  std::vector<double> queries;
  // Uses the runner's duration hook as a probe: it sees each finished command, and returning 0
  // leaves the clock where it was.
  runner.duration = [&](const std::string& command) {
    if (command.compare(0, 10, "showvminfo") == 0) queries.push_back(host.since_start());
    return 0.0;
  };
  // The steady row has no events, and calling an empty std::function would throw.
  if (c.events) c.events(host, runner, client);

  OUTCOME o = wrapper_monitor(w);
  double end = host.since_start();
  // When the host gives up, the fixture makes the client quit, which could pass for an expected
  // TEMPORARY_EXIT.
  EXPECT_FALSE(host.gave_up);
  EXPECT_EQ(o.kind, c.ending);

  // Must stop the test on failure: the range below and queries.back() rely on that many entries.
  ASSERT_GE(queries.size(), c.first_queries.size());
  std::vector<double> first(queries.begin(), queries.begin() + c.first_queries.size());
  // Exact comparison of doubles works because the expected times are whole, half or quarter
  // seconds, which binary holds exactly.
  EXPECT_EQ(first, c.first_queries);
  for (size_t i = c.first_queries.size(); i < queries.size(); i++) {
    EXPECT_EQ(queries[i] - queries[i - 1], c.then_every) << "query " << i << " at " << queries[i];
  }
  // The spacing check alone would pass if the queries simply ceased, so the last one must lie less
  // than one interval before the end.
  if (c.then_every > 0) {
    EXPECT_LT(end - queries.back(), c.then_every) << "queries stopped early";
  }

  const std::string& log = log_so_far();
  const std::string said = "Asking VirtualBox for the VM state every 10 seconds again: ";
  if (c.fallback) {
    EXPECT_NE(log.find(said + c.fallback + ".\n"), std::string::npos) << log;
    // The first and last occurrence being the same means the line was logged once, not again at
    // each later poll.
    EXPECT_EQ(log.find(said), log.rfind(said)) << "said once";
  } else {
    EXPECT_EQ(log.find(said), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, VmEventsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
