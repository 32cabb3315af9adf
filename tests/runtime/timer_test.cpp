// The timer thread's pieces run in-process, pass by pass, on a block in plain memory: control
// messages, heartbeats, the dead-client rule, the checkpoint countdown, reports and notices.

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "runtime/keldo_api.h"
#include "runtime/keldo_internal.h"

using namespace keldo_rt;

namespace {

// Each test calls timer_pass() itself instead of running a timer thread, so one call is one tick
// and the results do not depend on the clock. Messages go through block_, where the test plays the
// client: it fills the channels the runtime reads and empties those it writes. The runtime's state
// is global, so SetUp() must put back whatever a test changes; tests with tables also call it
// between rows.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zeroed memory is a block whose channels all hold no message.
    memset(static_cast<void*>(&block_), 0, sizeof(block_));
    handle_.shm = &block_;
    app_client_shm = &handle_;
    state.standalone = false;
    state.options = KELDO_OPTIONS();
    state.options.watch_client = 1;
    state.options.handle_control_msgs = 1;
    keldo_status = KELDO_STATUS();
    state.interrupt_count = 0;
    state.running_interrupt_count = 0;
    // The client check compares the tick count with this limit, so it must be reset together with
    // interrupt_count, or a later row would inherit a limit from another count.
    state.heartbeat_giveup_count = HEARTBEAT_GIVEUP_TICKS;
    state.in_critical_section = 0;
    state.suspend_request = false;
    state.ready_to_checkpoint = false;
    state.time_until_checkpoint = 300;
    state.finishing = false;
    keldo_disable_timer_thread = false;
    state.aid_client_pid = 0;
    state.aid_fraction_done_start = 0;
    state.aid_fraction_done_end = 1;
    // A negative value means that the application has not reported progress yet; automatic reports
    // then leave out the fraction_done line.
    state.fraction_done = -1;
    state.bytes_sent = 0;
    state.bytes_received = 0;
    state.want_network = false;
    state.have_network = true;
    state.have_new_trickle_up = false;
    state.have_new_upload_file = false;
    send_web_graphics_url = false;
    send_remote_desktop_addr = false;
  }
  // handle_ dies with the fixture, so the global pointer must not outlive it.
  void TearDown() override { app_client_shm = nullptr; }

  // Runs passes until interrupt_count reaches tick.
  void run_to_tick(int tick) {
    while (state.interrupt_count < tick) timer_pass();
  }
  // Reading also empties the channel, as the client's read would, so the runtime can send again.
  // An empty channel gives an empty string.
  std::string take(MSG_CHANNEL& ch) {
    char buf[MSG_CHANNEL_SIZE];
    return ch.get_msg(buf) ? buf : "";
  }

  SHARED_MEM block_;
  APP_CLIENT_SHM handle_;
};

// One row: the starting conditions, the messages, sent one per pass, and the flags expected after
// the last pass.
struct ControlCase {
  const char* name;
  bool act_on_control;
  int critical_sections;
  std::vector<const char*> messages;
  int suspended;
  bool suspend_request;
  int quit;
  int abort;
  int reread;
};

TEST_F(TimerTest, ControlMessages) {
  // With act_on_control and an open critical section, a suspend is held in suspend_request and
  // keldo_status.suspended stays 0, while quit and abort are recorded at once. A resume clears
  // both forms of suspend but not quit: after "<quit/>" and then "<resume/>", quit_requested is
  // still 1. "<suspend>" without the slash matches no request.
  const ControlCase cases[] = {
      {"suspend", false, 0, {"<suspend/>"}, 1, false, 0, 0, 0},
      {"suspend and resume in one message", false, 0, {"<suspend/><resume/>"}, 0, false, 0, 0, 0},
      {"quit is sticky", false, 0, {"<quit/>", "<resume/>"}, 0, false, 1, 0, 0},
      {"abort without act_on_control", false, 0, {"<abort/>"}, 0, false, 0, 1, 0},
      {"reread", false, 0, {"<reread_app_info/>"}, 0, false, 0, 0, 1},
      {"several requests",
       false,
       0,
       {"<suspend/>\n<reread_app_info/>\n<quit/>"},
       1,
       false,
       1,
       0,
       1},
      {"text without tags", false, 0, {"hello <suspend>"}, 0, false, 0, 0, 0},
      {"suspend acted on", true, 0, {"<suspend/>"}, 1, false, 0, 0, 0},
      {"suspend deferred by a critical section", true, 1, {"<suspend/>"}, 0, true, 0, 0, 0},
      {"deferred suspend cancelled", true, 1, {"<suspend/>", "<resume/>"}, 0, false, 0, 0, 0},
      {"quit deferred by a critical section", true, 1, {"<quit/>"}, 0, false, 1, 0, 0},
      {"abort deferred by a critical section", true, 1, {"<abort/>"}, 0, false, 0, 1, 0},
  };
  for (const ControlCase& c : cases) {
    // Quit, abort and reread stay set once requested, so without a fresh start they would leak
    // into the next row. This must come before the row's own settings, which it would overwrite.
    SetUp();
    state.options.act_on_control = c.act_on_control;
    state.in_critical_section = c.critical_sections;
    for (const char* m : c.messages) {
      ASSERT_TRUE(block_.process_control.send_msg(m));
      timer_pass();
      // The channel holds one message at a time; if the pass left this one unread, the row's next
      // send would fail.
      EXPECT_FALSE(block_.process_control.has_msg()) << c.name;
    }
    EXPECT_EQ(keldo_status.suspended, c.suspended) << c.name;
    EXPECT_EQ(state.suspend_request, c.suspend_request) << c.name;
    EXPECT_EQ(keldo_status.quit_requested, c.quit) << c.name;
    EXPECT_EQ(keldo_status.abort_requested, c.abort) << c.name;
    EXPECT_EQ(keldo_status.reread_app_info, c.reread) << c.name;
  }
}

TEST_F(TimerTest, NetworkAvailableSetsHaveNetwork) {
  // SetUp() starts with the network available, so the flag has to be cleared for the message to
  // show an effect.
  state.have_network = false;
  block_.process_control.send_msg("<network_available/>");
  timer_pass();
  EXPECT_TRUE(state.have_network);
}

TEST_F(TimerTest, ControlChannelIgnoredWithoutHandleControlMsgs) {
  state.options.handle_control_msgs = 0;
  block_.process_control.send_msg("<suspend/>");
  timer_pass();
  EXPECT_EQ(keldo_status.suspended, 0);
  // The message is left in the channel, not read and dropped.
  EXPECT_TRUE(block_.process_control.has_msg());
}

TEST_F(TimerTest, HeartbeatFields) {
  block_.heartbeat.send_msg(
      "<heartbeat/><wss>1000000</wss><max_wss>2e9</max_wss><suspend_network/>");
  timer_pass();
  EXPECT_DOUBLE_EQ(keldo_status.wss, 1e6);
  EXPECT_DOUBLE_EQ(keldo_status.max_wss, 2e9);
  EXPECT_EQ(keldo_status.suspend_network, 1);

  // No wss: values stay; the network flag is reset by every message that lacks it.
  block_.heartbeat.send_msg("<heartbeat/>");
  timer_pass();
  EXPECT_DOUBLE_EQ(keldo_status.wss, 1e6);
  EXPECT_EQ(keldo_status.suspend_network, 0);

  // Out of the range of a double, or not a number: ignored.
  block_.heartbeat.send_msg(
      "<wss>1e999</wss><max_wss>abc</max_wss><suspend_network>1</suspend_network>");
  timer_pass();
  EXPECT_DOUBLE_EQ(keldo_status.wss, 1e6);
  // Still the value from the first message: a field that cannot be parsed leaves the earlier
  // number alone.
  EXPECT_DOUBLE_EQ(keldo_status.max_wss, 2e9);
  EXPECT_EQ(keldo_status.suspend_network, 1);

  // The element's value counts, not just its presence: a bare tag or 1 sets the flag, 0 clears it.
  block_.heartbeat.send_msg("<suspend_network>0</suspend_network>");
  timer_pass();
  EXPECT_EQ(keldo_status.suspend_network, 0);
}

// The check runs on whole seconds, every tenth tick. At tick 300 the silence is not yet long
// enough, so the client is declared dead at the next check, tick 310.
TEST_F(TimerTest, SilentClientIsDeadAtTick310) {
  for (int tick = 1; tick <= 320; tick++) {
    timer_pass();
    EXPECT_EQ(keldo_status.heartbeat_lost, tick >= 310 ? 1 : 0) << "tick " << tick;
  }
}

// The limit moves with the tick at which the heartbeat is read: 250 + 310 = 560.
TEST_F(TimerTest, HeartbeatAtTick250MovesDeathToTick560) {
  run_to_tick(249);
  block_.heartbeat.send_msg("<heartbeat/>");
  timer_pass();  // tick 250 reads it
  run_to_tick(559);
  EXPECT_EQ(keldo_status.heartbeat_lost, 0);
  run_to_tick(560);
  EXPECT_EQ(keldo_status.heartbeat_lost, 1);
}

TEST_F(TimerTest, OpenCriticalSectionSilencesTheClientCheck) {
  state.in_critical_section = 1;
  // Well past tick 310, where the same silence would otherwise count as a dead client.
  run_to_tick(400);
  EXPECT_EQ(keldo_status.heartbeat_lost, 0);
}

TEST_F(TimerTest, KnownClientPidReplacesHeartbeats) {
  // The test's own process stands for a client that is certainly alive.
  state.aid_client_pid = getpid();
  run_to_tick(1000);
  EXPECT_EQ(keldo_status.heartbeat_lost, 0) << "a live client never dies for want of heartbeats";

  pid_t child = fork();
  if (child == 0) _exit(0);
  // The child must be reaped: until then it is a zombie and its process id still exists.
  waitpid(child, nullptr, 0);
  // Restarts the tick count at 0, so the first probe falls on tick 100. It also clears
  // aid_client_pid, so the pid is set after it.
  SetUp();
  state.aid_client_pid = child;
  run_to_tick(99);
  EXPECT_EQ(keldo_status.heartbeat_lost, 0) << "probed only every 10 seconds";
  run_to_tick(100);
  EXPECT_EQ(keldo_status.heartbeat_lost, 1);
}

// The countdown drops by one on each whole second: 3 seconds run out at ticks 10, 20 and 30, and
// not at tick 29.
TEST_F(TimerTest, CheckpointCountdown) {
  state.time_until_checkpoint = 3;
  run_to_tick(29);
  EXPECT_FALSE(state.ready_to_checkpoint);
  run_to_tick(30);
  EXPECT_TRUE(state.ready_to_checkpoint);
  // Stays due until a checkpoint is taken, so a late poll still gets its turn.
  run_to_tick(100);
  EXPECT_TRUE(state.ready_to_checkpoint);
  EXPECT_EQ(keldo_time_to_checkpoint(), 1);
  // A yes also opens a critical section, so a suspend that arrives during the checkpoint is
  // deferred.
  EXPECT_EQ(state.in_critical_section, 1);
}

TEST_F(TimerTest, ElapsedTimeCountsUnsuspendedTicks) {
  run_to_tick(20);
  keldo_status.suspended = 1;
  run_to_tick(50);
  keldo_status.suspended = 0;
  run_to_tick(60);
  // Ticks 1 to 20 and 51 to 60 count, the 30 suspended ones do not: 30 ticks of 0.1 s make 3.0 s.
  EXPECT_NEAR(keldo_elapsed_time(), 3.0, 1e-9);
}

// If surplus ends took the counter to -2, the next begin would only reach -1 and the section would
// not count as open.
TEST_F(TimerTest, CriticalSectionCounterNeverBelowZero) {
  keldo_begin_critical_section();
  keldo_end_critical_section();
  keldo_end_critical_section();
  keldo_end_critical_section();
  EXPECT_EQ(state.in_critical_section, 0);
  keldo_begin_critical_section();
  EXPECT_EQ(state.in_critical_section, 1);
}

TEST_F(TimerTest, MinCheckpointPeriodOnlyRaises) {
  state.time_until_checkpoint = 120;
  keldo_set_min_checkpoint_period(600);
  EXPECT_EQ(state.time_until_checkpoint, 600);
  state.time_until_checkpoint = 900;
  keldo_set_min_checkpoint_period(600);
  EXPECT_EQ(state.time_until_checkpoint, 900);
  // SetUp() does not reset this global, so the minimum would carry over into later tests.
  app_min_checkpoint_period = 0;
}

TEST_F(TimerTest, CheckpointIntervalOfAnyPeriod) {
  // The client's number is cast to whole seconds: NaN and the infinities must not be undefined.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The larger of the client's period and the application's minimum wins, and the default of 300
  // applies only when neither is positive. So NaN with a minimum of 120 gives 120, not 300, while
  // NaN or -5 with no minimum gives 300. Fractions are cut off (59.9 becomes 59), and values
  // beyond an int stop at INT_MAX.
  struct Case {
    double period;
    int app_min;
    int expected;
  } cases[] = {
      {59.9, 0, 59},          {0, 0, 300},
      {0, 600, 600},          {-5, 0, 300},
      {std::nan(""), 0, 300}, {std::nan(""), 120, 120},
      {kInf, 0, INT_MAX},     {1e10, 0, INT_MAX},
      {-kInf, 0, 300},        {2147483647.9, 0, INT_MAX},
  };
  // SetUp() leaves this field alone, so the test puts it back itself.
  double saved = state.aid.checkpoint_period;
  for (const Case& c : cases) {
    state.aid.checkpoint_period = c.period;
    app_min_checkpoint_period = c.app_min;
    EXPECT_EQ(checkpoint_interval(), c.expected) << c.period << " min " << c.app_min;
  }
  state.aid.checkpoint_period = saved;
  app_min_checkpoint_period = 0;
}

TEST_F(TimerTest, ExplicitReports) {
  EXPECT_EQ(keldo_report_app_status(12.5, 10, 0.25), 0);
  EXPECT_EQ(keldo_report_app_status(13, 10, 0.3), -103) << "the client has not read the first";
  // The refused report did not overwrite the first: the numbers are still 12.5, 10 and 0.25.
  EXPECT_EQ(take(block_.app_status),
            "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
            "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
            "<fraction_done>2.500000e-01</fraction_done>\n");
  EXPECT_EQ(keldo_report_app_status_aux(1, 2, 0.5, 4242, 100, 200), 0);
  EXPECT_EQ(take(block_.app_status),
            "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
            "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
            "<fraction_done>5.000000e-01</fraction_done>\n"
            "<other_pid>4242</other_pid>\n"
            "<bytes_sent>100.000000</bytes_sent>\n"
            "<bytes_received>200.000000</bytes_received>\n");

  // Standalone there is no client to tell, so the call succeeds without writing anything.
  state.standalone = true;
  EXPECT_EQ(keldo_report_app_status(1, 1, 1), 0);
  EXPECT_FALSE(block_.app_status.has_msg());
}

TEST_F(TimerTest, AutomaticReportScalesProgress) {
  state.aid_fraction_done_start = 0.2;
  state.aid_fraction_done_end = 0.6;
  update_app_progress(5, 4);
  EXPECT_EQ(take(block_.app_status),
            "<current_cpu_time>5.000000e+00</current_cpu_time>\n"
            "<checkpoint_cpu_time>4.000000e+00</checkpoint_cpu_time>\n")
      << "no progress line before the application reports any";
  // Progress is mapped onto the range from start to end: 0.2 + 0.5 * (0.6 - 0.2) = 0.4.
  // bytes_received is still 0, so it gets no line.
  state.fraction_done = 0.5;
  state.want_network = true;
  state.bytes_sent = 7;
  update_app_progress(5, 4);
  EXPECT_EQ(take(block_.app_status),
            "<current_cpu_time>5.000000e+00</current_cpu_time>\n"
            "<checkpoint_cpu_time>4.000000e+00</checkpoint_cpu_time>\n"
            "<want_network>1</want_network>\n"
            "<fraction_done>4.000000e-01</fraction_done>\n"
            "<bytes_sent>7.000000</bytes_sent>\n");
}

TEST_F(TimerTest, AutomaticReportsOncePerSecondWhileRunning) {
  state.options.auto_status_reports = 1;
  run_to_tick(9);
  EXPECT_FALSE(block_.app_status.has_msg());
  run_to_tick(10);
  // Taking the report also empties the channel, so a message found at tick 20 could only be a new
  // one.
  EXPECT_NE(take(block_.app_status).find("<current_cpu_time>"), std::string::npos);
  keldo_status.suspended = 1;
  run_to_tick(20);
  EXPECT_FALSE(block_.app_status.has_msg()) << "no reports while suspended";
}

TEST_F(TimerTest, FinishingSendsOneLastReportThenStops) {
  state.options.auto_status_reports = 1;
  // The last report is sent although the application is suspended and tick 1 is not a whole
  // second.
  keldo_status.suspended = 1;
  state.finishing = true;
  timer_pass();
  EXPECT_NE(take(block_.app_status).find("<current_cpu_time>"), std::string::npos);
  EXPECT_TRUE(keldo_disable_timer_thread);
  // From here the count stands still, so the check has to call timer_pass() directly:
  // run_to_tick() with a later tick would never return.
  int ticks = state.interrupt_count;
  run_to_tick(0);
  timer_pass();
  EXPECT_EQ(state.interrupt_count, ticks) << "a disabled timer does no work";
}

TEST_F(TimerTest, TrickleNoticeRetriedUntilTaken) {
  // Occupies the channel, so the notices due at tick 10 cannot be sent.
  block_.trickle_up.send_msg("something the client has not read");
  state.have_new_trickle_up = true;
  state.have_new_upload_file = true;
  run_to_tick(10);
  EXPECT_TRUE(state.have_new_trickle_up) << "a full channel keeps the notice pending";
  take(block_.trickle_up);
  run_to_tick(20);
  // Both pending notices travel in one message, and their flags are cleared only now that it was
  // sent.
  EXPECT_EQ(take(block_.trickle_up), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
  EXPECT_FALSE(state.have_new_trickle_up);
  EXPECT_FALSE(state.have_new_upload_file);
}

TEST_F(TimerTest, GraphicsAddressGoesBeforeRemoteDesktop) {
  strcpy(web_graphics_url, "http://localhost:8080/");
  strcpy(remote_desktop_addr, "localhost:5901");
  send_web_graphics_url = true;
  send_remote_desktop_addr = true;
  // The address goes out at tick 10; at tick 20 the channel is still full, so the second one has
  // to wait.
  run_to_tick(20);
  EXPECT_EQ(take(block_.graphics_info),
            "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
  EXPECT_TRUE(send_remote_desktop_addr) << "waits until the client emptied the channel";
  run_to_tick(30);
  EXPECT_EQ(take(block_.graphics_info),
            "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
  run_to_tick(40);
  // Each flag is cleared when its address is sent, so an empty channel does not bring a repeat.
  EXPECT_FALSE(block_.graphics_info.has_msg()) << "once per call";
}

TEST_F(TimerTest, SkippedTicksCountAsPasses) {
  // Single-loop mode counts the ticks it could not run: counters and countdown as 35 passes.
  state.time_until_checkpoint = 3;
  for (int i = 0; i < 35; i++) timer_pass();
  // Copied before SetUp() resets the state. After 35 ticks the 3-second countdown has run out, so
  // the comparison covers the ready flag too.
  int passes[] = {state.interrupt_count, state.running_interrupt_count, state.time_until_checkpoint,
                  state.ready_to_checkpoint};
  SetUp();
  state.time_until_checkpoint = 3;
  skip_ticks(35);
  int skipped[] = {state.interrupt_count, state.running_interrupt_count,
                   state.time_until_checkpoint, state.ready_to_checkpoint};
  for (int i = 0; i < 4; i++) EXPECT_EQ(skipped[i], passes[i]) << i;
  keldo_status.suspended = 1;
  skip_ticks(10);
  EXPECT_EQ(state.interrupt_count, 45);
  EXPECT_EQ(state.running_interrupt_count, 35) << "suspended ticks do not run";
}

// A thread that runs the due ticks at uneven moments (while it waits on a tool) still gets the
// once-a-second work, the client check above all, and the ten-second probe of the client's
// process: the pass takes the place of the latest such tick among those it missed.
TEST_F(TimerTest, DueTicksNeverSkipTheClientCheck) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  // The due ticks are count + 1 to count + missed + 1, and one pass stands for them all. A
  // ten-second tick is preferred, then the latest whole second, then the last tick. From 95 with
  // 30 missed, ticks 96 to 126 are due and the pass runs at 100, not 120, since only 100 has the
  // probe. From 5 with 3 missed, ticks 6 to 9 hold no whole second, so it runs at 9.
  struct Case {
    int count;   // ticks counted before
    int missed;  // ticks missed before the due one
    int pass;    // the tick count at which the pass runs
  } cases[] = {{5, 6, 10}, {5, 3, 9}, {95, 30, 100}, {101, 30, 130}, {9, 0, 10}, {12, 2, 15}};
  for (const Case& c : cases) {
    for (bool probe : {false, true}) {
      SetUp();
      state.interrupt_count = c.count;
      if (probe) {
        state.aid_client_pid = dead;  // found gone at the probe's tick only
      } else {
        state.heartbeat_giveup_count = 0;  // a silent client: dead at the first second's tick
      }
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      state.loop.next = 1000;
      // Places the present 1000 + missed + 0.5 ticks after the base, so ticks 1000 to 1000 +
      // missed are due, missed + 1 of them. With 6 missed that is 7 ticks, and a count of 5
      // becomes 12. The half tick keeps the short time until the call from making one more tick
      // due.
      state.loop.base = ts.tv_sec + ts.tv_nsec / 1e9 - (1000 + c.missed + 0.5) * TICK_SECONDS;
      run_due_ticks();
      EXPECT_EQ(state.interrupt_count, c.count + c.missed + 1) << c.count << "+" << c.missed;
      int every = probe ? 100 : TICKS_PER_SECOND;
      // The flag shows where the pass ran: a pass at 10 finds the silent client (10 % 10 is 0) but
      // does not probe the process (10 % 100 is not 0), and a pass at 9 does neither.
      EXPECT_EQ(keldo_status.heartbeat_lost, c.pass % every == 0 ? 1 : 0)
          << c.count << "+" << c.missed << (probe ? " probe" : " heartbeat");
    }
  }
}

TEST(MsgPrefixTest, TimeAndProcessId) {
  char buf[256];
  std::string prefix = keldo_msg_prefix(buf, sizeof(buf));
  std::string pid = " (" + std::to_string(getpid()) + "):";
  // Eight characters of time, then the process id. An assertion, because the substr and index
  // below need that length.
  ASSERT_EQ(prefix.size(), 8 + pid.size()) << prefix;
  EXPECT_EQ(prefix.substr(8), pid);
  for (int i : {2, 5}) EXPECT_EQ(prefix[i], ':') << prefix;

  // The first 9 characters of the same prefix (taken again if the second changed between).
  char small[10];
  EXPECT_EQ(keldo_msg_prefix(small, sizeof(small)), small);
  // The second may change between the two calls, so both prefixes are taken again. Three tries at
  // most, so a real difference fails the test instead of looping.
  for (int i = 0; i < 3 && std::string(small) != prefix.substr(0, 9); i++) {
    prefix = keldo_msg_prefix(buf, sizeof(buf));
    keldo_msg_prefix(small, sizeof(small));
  }
  EXPECT_EQ(std::string(small), prefix.substr(0, 9));
}

}  // namespace
