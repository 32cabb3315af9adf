// The runtime as a real application: the test application runs as a child process in a
// temporary slot while the test plays the client (init data, shared block, messages, marker
// files, exit codes).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/app_ipc.h"
#include "support/filesys.h"
#include "tests/runtime/client_side.h"

namespace {

using Shm = ClientSide::Shm;

// Generous limits: the runtime's own pace is 0.1 s, sanitizers and a loaded machine add to it.
constexpr double kStart = 20;
// Used for waits once the application is known to be up; the first wait after a start uses kStart,
// which also has to cover launching the process.
constexpr double kSoon = 10;

// Searches from the end because "quit=" and "abort=" also contain "t=": in "status suspended=0
// quit=1 abort=0 ... t=12.5" a forward search would return 1. A line without the field gives -1,
// which is below any clock reading, so the checks that a line came after a message fail on it too.
double line_time(const std::string& line) {
  size_t p = line.rfind("t=");
  return p == std::string::npos ? -1 : atof(line.c_str() + p + 2);
}

// ---- Start-up and standalone mode ----

TEST(AppStartTest, WithoutInitDataRunsStandalone) {
  // No block and no write_init_data() call: the application finds nothing from a client in its
  // slot. The work unit name therefore stays empty, and the checkpoint countdown shows 300 without
  // any period having been given.
  ClientSide c(Shm::kNone);
  c.start({"wrapper", "info", "report:1:1:0.5", "temp_exit:5"});
  EXPECT_EQ(c.wait_for_line("info", kStart),
            "info standalone=1 time_until_checkpoint=300 shm=0 wu_name=");
  EXPECT_EQ(c.wait_for_line("report", kSoon), "report 0") << "no shared memory is touched";
  EXPECT_EQ(c.wait_exit(kSoon), 0);
  EXPECT_NE(c.read_file(STDERR_FILE).find("Can't open init data file - running in standalone mode"),
            std::string::npos);
}

// Init data is present in every case here, so wu_name is filled in even though the run falls back
// to standalone. Only the shared block is missing or too small, and the reason has to appear in
// the log.
TEST(AppStartTest, UnusableBlockMeansStandalone) {
  struct Case {
    const char* name;
    Shm kind;
    size_t size;
  } cases[] = {
      {"missing mapped file", Shm::kNone, 0},
      {"empty mapped file", Shm::kMmap, 0},
      {"short mapped file", Shm::kMmap, 4096},
      {"short segment", Shm::kSysV, 4096},
  };
  for (const Case& k : cases) {
    ClientSide c(k.kind, k.size);
    c.write_init_data();
    c.start({"wrapper", "info", "temp_exit:5"});
    EXPECT_EQ(c.wait_for_line("info", kStart),
              "info standalone=1 time_until_checkpoint=300 shm=0 wu_name=test_wu")
        << k.name;
    EXPECT_EQ(c.wait_exit(kSoon), 0) << k.name;
    EXPECT_NE(c.read_file(STDERR_FILE)
                  .find("Can't set up shared mem: -1. Will run in standalone mode.\n"),
              std::string::npos)
        << k.name;
  }
}

// The period read from the init data becomes a whole number of seconds: 59.9 is cut to 59, 0 gives
// way to 300, 2 is kept and infinity ends at INT_MAX. The info verb runs right after start-up, so
// the countdown still shows the full period.
TEST(AppStartTest, AttachesAndTakesTheCheckpointPeriod) {
  struct Case {
    Shm kind;
    double period;
    int expected;
  } cases[] = {{Shm::kMmap, 59.9, 59},
               {Shm::kSysV, 0, 300},
               {Shm::kMmap, 2, 2},
               // Written as "inf" and read back: clamped, never an undefined conversion.
               {Shm::kMmap, std::numeric_limits<double>::infinity(), INT_MAX}};
  for (const Case& k : cases) {
    ClientSide c(k.kind);
    // The aid fields have to be set before write_init_data(), which puts them in the file the
    // application reads.
    c.aid.checkpoint_period = k.period;
    c.write_init_data();
    c.start({"wrapper", "info", "temp_exit:5"});
    EXPECT_EQ(c.wait_for_line("info", kStart),
              "info standalone=0 time_until_checkpoint=" + std::to_string(k.expected) +
                  " shm=1 wu_name=test_wu");
    EXPECT_EQ(c.wait_exit(kSoon), 0);
    EXPECT_FALSE(c.exists(LOCKFILE)) << "released and deleted on the way out";
  }
}

// Names in the slot, sorted, without the log (which the application may append to).
std::vector<std::string> slot_names(const ClientSide& c) {
  std::vector<std::string> names;
  DirScanner scan(c.slot());
  std::string name;
  while (scan.scan(name)) {
    if (name != STDERR_FILE) names.push_back(name);
  }
  // Directory order is unspecified, so sorting is what lets two listings be compared with ==.
  std::sort(names.begin(), names.end());
  return names;
}

// Another instance runs the task in this slot: the second leaves at once and changes nothing.
TEST(AppStartTest, HeldSlotLockLeavesAtOnceTouchingNothing) {
  ClientSide c;
  c.write_init_data();
  FILE_LOCK other;
  // The test process itself plays the other instance, which is why the expected log line names
  // getpid() as the holder.
  ASSERT_EQ(other.lock(c.path(LOCKFILE).c_str()), 0);
  // Taken after the lock, so the lock file is part of the list and its deletion by the application
  // would show up as a difference.
  std::vector<std::string> before = slot_names(c);
  // fcntl locks belong to a process, so the application must see this one as taken.
  c.start({"wrapper", "info", "report:1:1:0.5"});
  EXPECT_EQ(c.wait_exit(kSoon), 0) << "no 35 s wait";
  EXPECT_EQ(c.read_line(1), "") << "start-up never returned";
  std::string log = c.read_file(STDERR_FILE);
  // The pid in the message is the test's own, so this also proves that the application looked up
  // the real holder of the lock.
  EXPECT_NE(log.find("Can't acquire lockfile (-154: fcntl() failed): process " +
                     std::to_string(getpid()) +
                     " holds it, so another instance of this task runs in this slot - exiting "
                     "at once without touching the task's files\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("waiting"), std::string::npos) << log;
  EXPECT_EQ(slot_names(c), before) << "no marker, no finish file, the lock file kept";
  EXPECT_EQ(c.take(c.shm()->app_status, 0.5), "") << "no status sent";
}

// The lock file cannot even be opened: the one retry 35 s later still applies.
TEST(AppStartTest, UnopenableSlotLockWaitsBeforeRetrying) {
  ClientSide c;
  c.write_init_data();
  // A directory at the lock file's path makes open() fail whatever the user's rights, whereas
  // permission bits would not stop a test run as root.
  ASSERT_EQ(mkdir(c.path(LOCKFILE).c_str(), 0700), 0);
  c.start({"wrapper", "info"});
  EXPECT_TRUE(c.wait_for_log(
      "Can't acquire lockfile (-121: open() failed: Is a directory) - waiting 35s\n", kStart))
      << c.read_file(STDERR_FILE);
  EXPECT_EQ(c.read_line(1), "") << "start-up is still waiting";
  // The application would otherwise sit out the rest of its 35 s wait.
  c.kill_app();
}

// The client is there (its mapped file is in the slot) but its init data cannot be used: an
// incomplete set-up, reported as such, never standalone mode.
TEST(AppStartTest, ClientBlockWithoutUsableInitDataIsASetUpError) {
  struct Case {
    const char* name;
    const char* init_data;  // null: no file; "/": a directory
    // The verb expected in the log: "open" when there is no file to read, "parse" when something
    // is there but yields no complete init data.
    const char* cannot;
  } cases[] = {
      {"missing", nullptr, "open"},
      {"a directory", "/", "parse"},
      {"without its end tag", "<app_init_data>\n<slot>3</slot>\n", "parse"},
  };
  for (const Case& k : cases) {
    ClientSide c;
    // The null test comes first because building a std::string from a null pointer is undefined.
    if (k.init_data && std::string(k.init_data) == "/") {
      ASSERT_EQ(mkdir(c.path(INIT_DATA_FILE).c_str(), 0700), 0);
    } else if (k.init_data) {
      c.write_file(INIT_DATA_FILE, k.init_data);
    }
    c.start({"wrapper", "info"});
    std::string started = c.wait_for_line("started", kStart);
    // Only the 12 characters of "started -163" are compared, as the line may go on after the code.
    // The application carries on with its verbs after the error, so the info line and exit code 0
    // below are still expected.
    EXPECT_EQ(started.compare(0, 12, "started -163"), 0) << k.name << ": " << started;
    EXPECT_EQ(c.wait_for_line("info", kSoon).compare(0, 19, "info standalone=0 t"), 0) << k.name;
    EXPECT_EQ(c.wait_exit(kSoon), 0) << k.name;
    std::string log = c.read_file(STDERR_FILE);
    EXPECT_NE(log.find(std::string("Can't ") + k.cannot +
                       " init data file, but the client's shared memory file keldo_mmap_file is "
                       "in the slot: the client's set-up is incomplete - not running in "
                       "standalone mode\n"),
              std::string::npos)
        << k.name << "\n"
        << log;
    // The set-up message itself contains "not running in standalone mode", so the search includes
    // "file - " to match only the wording used when standalone mode is really entered.
    EXPECT_EQ(log.find("file - running in standalone mode"), std::string::npos) << k.name;
  }
}

// ---- Control messages ----

TEST(AppControlTest, RequestsArePublishedWithoutActingOnThem) {
  // Started as a wrapper, the application only shows each request in its status. If it acted on
  // one, the process would stop or end and the following steps would get no line.
  ClientSide c;
  c.write_init_data();
  c.start({"wrapper", "watch:30"});
  ASSERT_NE(c.wait_for_line("started 0", kStart), "");
  ASSERT_NE(c.wait_for_line("status", kSoon), "") << "the state before any message";
  // The steps build on each other in one process: suspended goes back to 0 on resume, while
  // reread, quit and abort stay at 1 once set. Reordering the steps changes the expected lines.
  struct Step {
    const char* msg;
    const char* expect;
  } steps[] = {
      {"<suspend/>", "status suspended=1 quit=0 abort=0 reread=0"},
      {"<resume/>", "status suspended=0 quit=0 abort=0 reread=0"},
      {"<reread_app_info/>", "status suspended=0 quit=0 abort=0 reread=1"},
      {"<quit/>", "status suspended=0 quit=1 abort=0 reread=1"},
      {"<abort/>", "status suspended=0 quit=1 abort=1 reread=1"},
  };
  for (const Step& s : steps) {
    // Read before sending, so a status line with an earlier time cannot pass for the answer to
    // this message.
    double sent = monotonic_now();
    ASSERT_TRUE(c.send(c.shm()->process_control, s.msg));
    std::string line = c.wait_for_line("status", kSoon);
    // Compares the beginning only, since further fields, the time among them, follow.
    EXPECT_EQ(line.compare(0, strlen(s.expect), s.expect), 0) << s.msg << ": " << line;
    EXPECT_GT(line_time(line), sent);
  }
  c.kill_app();
}

// One heartbeat message carries several tags. Each must reach the published status, while max_wss,
// which is not sent, stays 0.
TEST(AppControlTest, HeartbeatFieldsArePublished) {
  ClientSide c;
  c.write_init_data();
  c.start({"wrapper", "watch:30"});
  ASSERT_NE(c.wait_for_line("started 0", kStart), "");
  ASSERT_NE(c.wait_for_line("status", kSoon), "");
  ASSERT_TRUE(c.send(c.shm()->heartbeat, "<heartbeat/><wss>12345</wss><suspend_network/>"));
  // The heartbeat is read on the runtime's timer thread: a status line or two may come first.
  std::string line;
  // Reads status lines until one shows the new state or kSoon is over. The last line read is kept,
  // so a failure prints what the application did report.
  for (double until = monotonic_now() + kSoon;
       line.find("suspend_network=1") == std::string::npos && monotonic_now() < until;) {
    line = c.wait_for_line("status", kSoon);
  }
  EXPECT_NE(line.find("suspend_network=1 wss=12345 max_wss=0"), std::string::npos) << line;
  c.kill_app();
}

TEST(AppControlTest, ActOnControlHoldsTheWorkerWhileSuspended) {
  ClientSide c;
  c.write_init_data();
  // In the tests below this option string goes with act_on_control being on: the runtime itself
  // holds or ends the process, unlike in the "wrapper" runs.
  c.start({"opts=01110100", "ticks:60"});
  ASSERT_NE(c.wait_for_line("tick", kStart), "");
  ASSERT_TRUE(c.send(c.shm()->process_control, "<suspend/>"));
  // Ticks stop within a tick or two; then none for as long as the suspension lasts.
  double suspended_at = monotonic_now();
  std::string line;
  // Lines already written before the hold are drained here, and the loop ends at the first 2 s
  // without output. A worker that keeps ticking never leaves such a gap, so the time check inside
  // fails the test after kSoon.
  while (!(line = c.read_line(2)).empty()) {
    ASSERT_LT(monotonic_now() - suspended_at, kSoon) << "the worker was never held";
  }
  ASSERT_TRUE(c.send(c.shm()->process_control, "<resume/>"));
  EXPECT_NE(c.wait_for_line("tick", kSoon), "") << "resumed within a second or so";
  c.kill_app();
}

// The exit code tells the two requests apart: 0 after a quit, 194 after an abort. The lock file
// has to be gone in both cases.
TEST(AppControlTest, QuitAndAbortEndTheProcessWhenActingOnControl) {
  struct Case {
    const char* msg;
    int exit_code;
    bool suspend_first;
  } cases[] = {
      {"<quit/>", 0, false},
      {"<abort/>", 194, false},
      // A quit while the worker is held must still end the process.
      {"<quit/>", 0, true},
  };
  for (const Case& k : cases) {
    ClientSide c;
    c.write_init_data();
    c.start({"opts=01110100", "ticks:60"});
    ASSERT_NE(c.wait_for_line("tick", kStart), "");
    if (k.suspend_first) {
      ASSERT_TRUE(c.send(c.shm()->process_control, "<suspend/>"));
      // A gap of 1.5 s without a tick is taken to mean that the worker is held, so the request
      // that follows arrives during the suspension.
      while (!c.read_line(1.5).empty()) {
      }
    }
    ASSERT_TRUE(c.send(c.shm()->process_control, k.msg));
    EXPECT_EQ(c.wait_exit(kSoon), k.exit_code) << k.msg << " suspended=" << k.suspend_first << "\n"
                                               << c.read_file(STDERR_FILE);
    EXPECT_FALSE(c.exists(LOCKFILE));
    // The process ended on the client's request and not through a finish call, so the marker that
    // a finish leaves behind must not exist.
    EXPECT_FALSE(c.exists(KELDO_FINISH_CALLED_FILE));
    // An abort also leaves a crash-style report in the log, recognised here by the line naming the
    // executable.
    if (k.exit_code == 194) {
      EXPECT_NE(c.read_file(STDERR_FILE).find("Crashed executable name: keldo_testapp"),
                std::string::npos);
    }
  }
}

TEST(AppControlTest, WrapperOptionsOnlyRecordAQuitOrAbortAtTheEndOfACheckpoint) {
  // The application acts on the request itself (its clean-up first): the runtime must not end
  // the process when the checkpoint's critical section closes.
  for (const char* msg : {"<quit/>", "<abort/>"}) {
    // Names the message in each failure, as the checks below do not print it themselves.
    SCOPED_TRACE(msg);
    ClientSide c;
    // With a period of 1 s, the sleep:2 before time_to_checkpoint makes a checkpoint due when the
    // application asks, so the critical section is really opened.
    c.aid.checkpoint_period = 1;
    c.write_init_data();
    // The "in" line tells the test that the section is open, and sleep:1 leaves time for the
    // message to be read before checkpoint_completed closes it. The final 7 differs from the 0 and
    // 194 that the runtime would exit with.
    c.start({"wrapper", "sleep:2", "time_to_checkpoint", "print:in", "sleep:1",
             "checkpoint_completed", "status", "finish:7"});
    ASSERT_NE(c.wait_for_line("in", kStart), "");
    ASSERT_TRUE(c.send(c.shm()->process_control, msg));
    EXPECT_NE(c.wait_for_line("checkpoint_completed", kSoon), "") << "the call returned";
    std::string status = c.wait_for_line("status ", kSoon);
    if (std::string(msg) == "<quit/>") {
      EXPECT_NE(status.find("quit=1"), std::string::npos) << status;
    } else {
      EXPECT_NE(status.find("abort=1"), std::string::npos) << status;
    }
    EXPECT_EQ(c.wait_exit(kSoon), 7) << "the application ended the task itself";
  }
}

TEST(AppControlTest, CriticalSectionDefersRequestsToItsEnd) {
  // With act_on_control on, a suspend or quit that arrives inside a critical section is
  // carried out when the section ends.
  struct Case {
    const char* msg;
    bool held;  // the worker waits in end_cs until resumed
    // -1 is a placeholder for the held case, which is resumed and then killed, so no exit code is
    // checked.
    int exit_code;
  } cases[] = {{"<suspend/>", true, -1}, {"<quit/>", false, 0}, {"<abort/>", false, 194}};
  for (const Case& k : cases) {
    ClientSide c;
    c.write_init_data();
    // The message is sent at "in", about 2 s before end_cs is reached, so the request is pending
    // when the section closes.
    c.start({"opts=01110100", "begin_cs", "print:in", "sleep:2", "end_cs", "ticks:30"});
    ASSERT_NE(c.wait_for_line("in", kStart), "");
    ASSERT_TRUE(c.send(c.shm()->process_control, k.msg));
    if (k.held) {
      // The section lasts about 2 s after "in", so without a hold the end_cs line would arrive
      // well inside these 4 s.
      EXPECT_EQ(c.wait_for_line("end_cs", 4), "") << "held at the end of the section";
      ASSERT_TRUE(c.send(c.shm()->process_control, "<resume/>"));
      EXPECT_NE(c.wait_for_line("end_cs", kSoon), "");
      EXPECT_NE(c.wait_for_line("tick", kSoon), "");
      c.kill_app();
    } else {
      EXPECT_EQ(c.wait_exit(kSoon), k.exit_code) << k.msg;
      // The process must end within end_cs, before it can print that verb's line or a tick.
      EXPECT_EQ(c.read_line(0.1), "") << k.msg << ": nothing after the section's end";
    }
  }
}

// ---- Single-loop mode ----

TEST(AppLoopTest, SingleLoopRunsWithoutTimerThreadOrSignal) {
  // Threads are compared between the modes: a sanitizer may start threads of its own once the
  // program starts one.
  int threads[2] = {0, 0};
  // The index matters below: 0 is the single loop, expected without an alarm handler, and 1 is the
  // wrapper, expected with one.
  const char* modes[] = {"loop", "wrapper"};
  for (int i = 0; i < 2; i++) {
    ClientSide c;
    c.write_init_data();
    c.start({modes[i], "threads", "temp_exit:5"});
    std::string line = c.wait_for_line("threads", kStart);
    threads[i] = atoi(line.c_str() + strlen("threads "));
    EXPECT_NE(line.find(i ? "alarm_handler=1" : "alarm_handler=0"), std::string::npos) << line;
    EXPECT_EQ(c.wait_exit(kSoon), 0) << modes[i];
  }
  EXPECT_GE(threads[0], 1);
  // The comparison is relative because the absolute numbers may include threads that do not belong
  // to the runtime.
  EXPECT_GT(threads[1], threads[0]) << "the timer thread";
}

// The timer thread gets the small stack it asks for: nothing in the program's thread-local
// data (which the system carves from each thread's stack) crowds it out, so the start with
// the system's default size is never needed.
TEST(AppTimerTest, TimerThreadRunsOnItsSmallStack) {
  ClientSide c;
  c.write_init_data();
  c.start({"wrapper", "timer_stack", "temp_exit:5"});
  std::string line = c.wait_for_line("timer_stack", kStart);
  // size is what the timer thread really has and asked is what the runtime requested, both
  // reported by the application.
  size_t size = 0, asked = 0;
  ASSERT_EQ(sscanf(line.c_str(), "timer_stack %zu asked %zu", &size, &asked), 2) << line;
  // Anything from half of the requested size up to all of it passes; a larger stack could only
  // come from a start with the system's default.
  EXPECT_GE(size, asked / 2) << line;
  EXPECT_LE(size, asked) << line << ": the fallback to the default size was taken";
  EXPECT_EQ(c.wait_exit(kSoon), 0);
}

TEST(AppLoopTest, RequestsEndTheLoopsSleepWithinATick) {
  // The wrapper's loop sleeps a second at a time; a suspend, resume or quit must still reach
  // it within a tick (single loop) or two (the timer thread's tick, then the loop's look).
  struct Case {
    const char* mode;
    double bound;  // seconds from the message to the loop's waking, scheduler slack included
  } cases[] = {{"loop", 0.2}, {"wrapper", 0.3}};
  for (const Case& k : cases) {
    ClientSide c;
    c.write_init_data();
    c.start({k.mode, "await:60"});
    ASSERT_NE(c.wait_for_line("started 0", kStart), "");
    ASSERT_NE(c.wait_for_line("status", kSoon), "") << "the state before any message";
    // Each pair is a message and the beginning of the status line it must produce. The steps run
    // in one process, so quit comes last.
    const char* steps[][2] = {{"<suspend/>", "status suspended=1 quit=0"},
                              {"<resume/>", "status suspended=0 quit=0"},
                              {"<quit/>", "status suspended=0 quit=1"}};
    for (auto& s : steps) {
      // Mid-way through a second, so an early wake-up is told apart from the sleep's end.
      usleep(450000);
      double sent = monotonic_now();
      ASSERT_TRUE(c.send(c.shm()->process_control, s[0]));
      std::string line = c.wait_for_line("status", kSoon);
      EXPECT_EQ(line.compare(0, strlen(s[1]), s[1]), 0) << k.mode << " " << s[0] << ": " << line;
      // The loop reports by itself that its sleep was cut short; the delay below confirms it by
      // the clock.
      EXPECT_NE(line.find("woken=1"), std::string::npos) << k.mode << " " << s[0] << ": " << line;
      // Both times come from the monotonic clock, which is shared by all processes on the machine,
      // so the application's stamp can be compared with the test's.
      double delay = line_time(line) - sent;
      EXPECT_GT(delay, 0) << k.mode << " " << s[0];
      // The message goes out about 0.45 s into a one-second sleep, leaving some 0.55 s. A loop
      // that woke only at the end of its sleep would miss both the 0.2 s and the 0.3 s bound.
      EXPECT_LT(delay, k.bound) << k.mode << " " << s[0];
    }
    c.kill_app();
  }
}

TEST(AppLoopTest, TicksMissedWhileBusyAreCounted) {
  // Two seconds of work without a sleep, then one sleep: the two seconds still count for the
  // elapsed time and the checkpoint countdown.
  ClientSide c;
  // The period has to exceed the busy time for the countdown to show it: 5 s less the 2 s of work
  // gives the 3 expected below.
  c.aid.checkpoint_period = 5;
  c.write_init_data();
  c.start({"loop", "busy:2", "sleep:0.1", "info", "elapsed", "temp_exit:5"});
  EXPECT_EQ(c.wait_for_line("info", kStart),
            "info standalone=0 time_until_checkpoint=3 shm=1 wu_name=test_wu");
  std::string line = c.wait_for_line("elapsed", kSoon);
  double elapsed = atof(line.c_str() + strlen("elapsed "));
  // The work and the short sleep add up to about 2.1 s. Ticks lost during the work would leave the
  // value far below 2.0, while ticks counted twice would push it past 2.8.
  EXPECT_GE(elapsed, 2.0) << line;
  EXPECT_LE(elapsed, 2.8) << line;
  EXPECT_EQ(c.wait_exit(kSoon), 0);
}

// Here the hold happens within the single loop, with no timer thread to end it, so a held loop
// must still notice a resume, a quit and an abort by itself.
TEST(AppLoopTest, ActOnControlHoldsTheLoopWhileSuspended) {
  struct Case {
    const char* then;  // sent while held
    int exit_code;     // -1: the loop goes on
  } cases[] = {{"<resume/>", -1}, {"<quit/>", 0}, {"<abort/>", 194}};
  for (const Case& k : cases) {
    ClientSide c;
    c.write_init_data();
    c.start({"opts=011101001", "sleep_ticks:60"});
    ASSERT_NE(c.wait_for_line("tick", kStart), "");
    ASSERT_TRUE(c.send(c.shm()->process_control, "<suspend/>"));
    double suspended_at = monotonic_now();
    // Drains ticks printed before the hold took effect, and ends at the first 2 s of silence.
    while (!c.read_line(2).empty()) {
      ASSERT_LT(monotonic_now() - suspended_at, kSoon) << "the loop was never held";
    }
    ASSERT_TRUE(c.send(c.shm()->process_control, k.then));
    if (k.exit_code < 0) {
      EXPECT_NE(c.wait_for_line("tick", kSoon), "") << "resumed";
      c.kill_app();
    } else {
      EXPECT_EQ(c.wait_exit(kSoon), k.exit_code) << k.then;
      EXPECT_FALSE(c.exists(LOCKFILE)) << k.then;
    }
  }
}

// ---- Dead client ----

TEST(AppClientTest, VanishedClientProcessIsNoticedWithinTenSeconds) {
  // A stand-in client process, ended by the test (or by this guard, whatever happens).
  struct ClientProcess {
    // The fork happens while the object is being built, so from here on two processes run this
    // test; pid is 0 in the child and the child's id in the parent.
    pid_t pid = fork();
    ~ClientProcess() {
      // The pid > 0 test matters because kill() with 0 or -1 addresses whole groups of processes.
      // Once the test has reaped the child, kill() normally fails and there is no second wait.
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } client_process;
  // The child must never reach the rest of the test. It sleeps until killed, and _exit() would end
  // it without running the destructors or exit handlers copied from the parent.
  if (client_process.pid == 0) {
    pause();
    _exit(0);
  }
  pid_t client = client_process.pid;
  ClientSide c;
  c.aid.client_pid = client;
  c.write_init_data();
  c.start({"wrapper", "watch:40"});
  ASSERT_NE(c.wait_for_line("started 0", kStart), "");
  ASSERT_NE(c.wait_for_line("status", kSoon), "");
  kill(client, SIGKILL);
  // A killed child stays as a zombie, and its pid goes on existing, until its parent collects it.
  // Without this call the application could still find the client's process.
  waitpid(client, nullptr, 0);
  double gone = monotonic_now();
  std::string line = c.wait_for_line("status", 15);
  ASSERT_NE(line.find("heartbeat_lost=1"), std::string::npos) << line;
  // Ten seconds for noticing, plus one of slack.
  EXPECT_LT(line_time(line) - gone, 11);
  EXPECT_TRUE(c.wait_for_log("KELDO client no longer exists - exiting\n", kSoon));
  EXPECT_TRUE(c.wait_for_log("timer handler: client dead, exiting\n", kSoon));
  // As a wrapper the application only records the loss, in its status and in the log, so the
  // process is still running and has to be ended here.
  c.kill_app();
}

// With client_pid 0 there is no process to look up, so the missing heartbeats are the only sign of
// a dead client. The test sends none at all.
TEST(AppClientTest, ClientWithoutHeartbeatsIsDeadAfterThirtySeconds) {
  ClientSide c;
  c.aid.client_pid = 0;
  c.write_init_data();
  c.start({"opts=01110100", "ticks:60"});
  std::string started = c.wait_for_line("tick", kStart);
  ASSERT_NE(started, "");
  // 45 s covers the 30 s of silence plus slack for a loaded machine.
  EXPECT_EQ(c.wait_exit(45), 0) << "act_on_control: the process ends\n" << c.read_file(STDERR_FILE);
  EXPECT_TRUE(c.wait_for_log("No heartbeat from client for 30 sec - exiting\n", 1));
}

// ---- Reports, channels and announcements ----

TEST(AppReportTest, SecondReportFindsTheChannelFull) {
  ClientSide c;
  c.write_init_data();
  c.start({"wrapper", "report:1:2:0.5", "report:3:4:0.6", "temp_exit:5"});
  EXPECT_EQ(c.wait_for_line("report", kStart), "report 0");
  EXPECT_EQ(c.wait_for_line("report", kSoon), "report -103");
  EXPECT_EQ(c.take(c.shm()->app_status, 1),
            "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
            "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
            "<fraction_done>5.000000e-01</fraction_done>\n");
  EXPECT_EQ(c.wait_exit(kSoon), 0);
}

// The application's own progress is mapped onto the range given in the init data: 0.5 + 0.5 * (1 -
// 0.5) = 0.75. No checkpoint is made, so the checkpoint time reported is the 100 s from
// wu_cpu_time.
TEST(AppReportTest, AutomaticReportsCarryScaledProgress) {
  ClientSide c;
  c.aid.fraction_done_start = 0.5;
  c.aid.fraction_done_end = 1;
  c.aid.wu_cpu_time = 100;
  c.write_init_data();
  c.start({"init", "fraction:0.5", "sleep:30"});
  ASSERT_NE(c.wait_for_line("started 0", kStart), "");
  // This first report may have been written before fraction:0.5 took effect, so its content is not
  // checked. Taking it empties the channel for a newer one.
  std::string report = c.take(c.shm()->app_status, kSoon);
  report = c.take(c.shm()->app_status, kSoon);  // one taken after the progress was set
  EXPECT_NE(report.find("<fraction_done>7.500000e-01</fraction_done>"), std::string::npos)
      << report;
  EXPECT_NE(report.find("<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>"),
            std::string::npos)
      << report;
  c.kill_app();
}

TEST(AppTrickleTest, TrickleUpFileAndOneNotice) {
  ClientSide c;
  c.write_init_data();
  c.start(
      {"wrapper", "trickle:first:one", "trickle:second:two words", "trickle:empty:", "sleep:30"});
  for (int i = 0; i < 3; i++) EXPECT_EQ(c.wait_for_line("trickle", kStart), "trickle 0");
  EXPECT_EQ(c.take(c.shm()->trickle_up, kSoon), "<have_new_trickle_up/>\n");
  // Each trickle replaces the file of the one before, so only the third is left, and its empty
  // text adds nothing after the variety line.
  EXPECT_EQ(c.read_file(TRICKLE_UP_FILENAME), "<variety>empty</variety>\n");
  EXPECT_EQ(c.take(c.shm()->trickle_up, 2.5), "") << "one notice for trickles within a second";
  c.kill_app();
}

TEST(AppTrickleTest, GraphicsThenRemoteDesktopAddress) {
  ClientSide c;
  c.write_init_data();
  c.start({"wrapper", "graphics_long:300", "rdp:localhost:5901", "sleep:30"});
  ASSERT_NE(c.wait_for_line("started 0", kStart), "");
  // The two announcements share one channel, so the address can appear only after the URL has been
  // taken. Of the 300 characters asked for, 255 arrive.
  EXPECT_EQ(c.take(c.shm()->graphics_info, kSoon),
            "<web_graphics_url>" + std::string(255, 'g') + "</web_graphics_url>");
  EXPECT_EQ(c.take(c.shm()->graphics_info, kSoon),
            "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
  c.kill_app();
}

// Files carry the content and the shared block only announces them. The verb order in the
// application and the order of steps here have to match, since each side waits for the other.
TEST(AppTrickleTest, TrickleDownAndUploadStatus) {
  ClientSide c;
  c.write_init_data();
  c.start({"wrapper", "trickle_down:0", "upload:result.dat", "trickle_down:20",
           "upload_status:result.dat:20", "temp_exit:5"});
  EXPECT_EQ(c.wait_for_line("trickle_down", kStart), "trickle_down 0 ") << "nothing there yet";
  EXPECT_EQ(c.wait_for_line("upload", kSoon), "upload 0");
  EXPECT_TRUE(c.exists("keldo_ufr_result.dat"));
  // The upload notice travels on the same channel as the trickle-up notice, told apart by its tag.
  EXPECT_EQ(c.take(c.shm()->trickle_up, kSoon), "<have_new_upload_file/>\n");

  // The file is written before the message, so it is already in the slot when the application is
  // told to look.
  c.write_file("trickle_down_1.xml", "<msg/>\n");
  ASSERT_TRUE(c.send(c.shm()->trickle_down, "<have_trickle_down/>"));
  EXPECT_EQ(c.wait_for_line("trickle_down", kSoon), "trickle_down 1 trickle_down_1.xml");

  // Again the file first, then the notice. The -1 is the status written in this file, handed
  // through to the application, and not an error of the call.
  c.write_file("keldo_ufs_result.dat", "<status>-1</status>\n");
  ASSERT_TRUE(c.send(c.shm()->trickle_down, "<upload_file_status/>"));
  EXPECT_EQ(c.wait_for_line("upload_status", kSoon), "upload_status -1");
  EXPECT_EQ(c.wait_exit(kSoon), 0);
}

// ---- Ways out ----

TEST(AppExitTest, MarkerFilesAndExitCodes) {
  struct Case {
    std::vector<std::string> verbs;
    const char* file;
    // The exact bytes of the marker file. A finish message without "notice" leaves an empty third
    // line ("0\nhello\n\n"), while a temporary exit without it stops after the message.
    const char* content;
    // A finish exits with the code it was given; a temporary exit uses 0 whatever its delay, which
    // goes only into the file.
    int exit_code;
  } cases[] = {
      {{"finish:194"}, KELDO_FINISH_CALLED_FILE, "194\n", 194},
      {{"finish_msg:0:hello"}, KELDO_FINISH_CALLED_FILE, "0\nhello\n\n", 0},
      {{"finish_msg:3:see log:notice"}, KELDO_FINISH_CALLED_FILE, "3\nsee log\nnotice\n", 3},
      {{"temp_exit:86400"}, TEMPORARY_EXIT_FILE, "86400\n", 0},
      {{"temp_exit:600:Waiting to acquire lock"},
       TEMPORARY_EXIT_FILE,
       "600\nWaiting to acquire lock\n",
       0},
      {{"temp_exit:60:VM not ready:notice"}, TEMPORARY_EXIT_FILE, "60\nVM not ready\nnotice\n", 0},
  };
  for (const Case& k : cases) {
    ClientSide c;
    c.write_init_data();
    std::vector<std::string> args = {"wrapper"};
    args.insert(args.end(), k.verbs.begin(), k.verbs.end());
    c.start(args);
    ASSERT_NE(c.wait_for_line("started 0", kStart), "");
    double t0 = monotonic_now();
    EXPECT_EQ(c.wait_exit(kSoon), k.exit_code) << k.verbs[0];
    if (std::string(k.file) == KELDO_FINISH_CALLED_FILE) {
      // The start is measured when the test reads the "started" line, slightly after the
      // application wrote it, hence 1.9 and not 2.
      EXPECT_GE(monotonic_now() - t0, 1.9) << "finishing gives the timer two seconds";
      EXPECT_NE(c.read_file(STDERR_FILE)
                    .find("called keldo_finish(" + std::to_string(k.exit_code) + ")\n"),
                std::string::npos);
    } else {
      EXPECT_FALSE(c.exists(KELDO_FINISH_CALLED_FILE));
    }
    EXPECT_EQ(c.read_file(k.file), k.content) << k.verbs[0];
    EXPECT_FALSE(c.exists(LOCKFILE)) << k.verbs[0];
  }
}

// 193 is an exit code and not death by signal: the handler writes its report and then ends the
// process itself.
TEST(AppExitTest, FatalSignalsEndWith193AfterAReport) {
  struct Case {
    const char* verb;
    const char* line;
  } cases[] = {
      {"crash", "SIGSEGV: segmentation violation\n"},
      {"abort", "SIGABRT: abort called\n"},
  };
  for (const Case& k : cases) {
    ClientSide c;
    c.write_init_data();
    // Content from before the run, used to show that start-up does not truncate the log.
    c.write_file(STDERR_FILE, "earlier run\n");
    c.start({"wrapper", k.verb});
    EXPECT_EQ(c.wait_exit(kStart), 193) << k.verb << "\n" << c.read_file(STDERR_FILE);
    std::string log = c.read_file(STDERR_FILE);
    EXPECT_EQ(log.compare(0, 12, "earlier run\n"), 0) << "the log is appended to";
    size_t signal_line = log.find(k.line);
    ASSERT_NE(signal_line, std::string::npos) << log;
    // Each part is looked for from the signal line onwards, so earlier log text cannot satisfy it;
    // the order among the parts is not checked.
    for (const char* part :
         {"\nCrashed executable name: keldo_testapp\n", "built using KELDO library version 7.5.0\n",
          "Machine type ", "-bit executable)\n"}) {
      EXPECT_NE(log.find(part, signal_line), std::string::npos) << part << "\n" << log;
    }
    // The last 12 characters, the length of "\nExiting...\n", so nothing may follow the closing
    // line. The log is long enough for this, as the signal line was found above.
    EXPECT_EQ(log.substr(log.size() - 12), "\nExiting...\n") << log;
  }
}

// An "alive" line after each signal shows that the application went on. Two signals must give
// exactly two log lines: the first two searches have to succeed and the third has to fail.
TEST(AppExitTest, SigpipeDoesNotEndTheProcess) {
  ClientSide c;
  c.write_init_data();
  c.start({"wrapper", "sigpipe", "sigpipe", "temp_exit:5"});
  EXPECT_NE(c.wait_for_line("alive", kStart), "");
  EXPECT_NE(c.wait_for_line("alive", kSoon), "");
  EXPECT_EQ(c.wait_exit(kSoon), 0);
  std::string log = c.read_file(STDERR_FILE);
  const std::string line = "SIGPIPE: write on a pipe with no reader\n";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  size_t second = log.find(line, first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(log.find(line, second + 1), std::string::npos) << "once per signal";
}

// ---- Fork mode ----

TEST(AppForkTest, RelayFinishesWithTheWorkersStatus) {
  struct Case {
    const char* verb;
    int status;
  } cases[] = {{"sleep:0.5", 0}, {"finish:3", 3}};
  for (const Case& k : cases) {
    ClientSide c;
    c.write_init_data();
    c.start({"parallel", k.verb});
    EXPECT_EQ(c.wait_exit(kStart), k.status) << k.verb;
    EXPECT_EQ(c.read_file(KELDO_FINISH_CALLED_FILE), std::to_string(k.status) + "\n") << k.verb;
    EXPECT_FALSE(c.exists(LOCKFILE));
  }
}

// The test sees only the process it started, so 194 here means that the relay itself ended with
// the abort code while a worker was ticking.
TEST(AppForkTest, RelayPassesAbortOn) {
  ClientSide c;
  c.write_init_data();
  c.start({"parallel", "ticks:60"});
  ASSERT_NE(c.wait_for_line("tick", kStart), "");
  ASSERT_TRUE(c.send(c.shm()->process_control, "<abort/>"));
  EXPECT_EQ(c.wait_exit(kSoon), 194);
}

}  // namespace
