// The guest interpreter in-process, against a host that records what the guest does.
#include "standins/vboxsim/guest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vboxsim {
namespace {

using ::testing::ElementsAre;

// Stands in for the host side and stores each callback for later comparison. The callbacks and
// WaitEvent share mu, so a test can poll for an ending while the guest is still reporting.
class RecordingHost : public GuestHost {
 public:
  void GuestLogLine(std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu);
    // Builds an owned string, since a string_view may not outlive the call.
    lines.emplace_back(line);
  }
  bool GuestWrite(const std::string& file, const std::string& text, bool append) override {
    std::lock_guard<std::mutex> lk(mu);
    // Mode, file and text are folded into one string, so a single comparison checks all three:
    // appending "a\n" to log becomes ">>log:a\n", and overwriting done gives ">done:42\n".
    writes.push_back((append ? ">>" : ">") + file + ":" + text);
    // Writes always succeed here, so these tests do not exercise a failing host write.
    return true;
  }
  void GuestEvent(Event e) override {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(e);
  }
  // Returns true as soon as any event has been recorded, or false once the time runs out. The lock
  // is released before each 2 ms sleep, so the guest can get in to record its event.
  bool WaitEvent(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lk(mu);
        if (!events.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::mutex mu;
  std::vector<std::string> lines, writes;
  std::vector<Event> events;
};

TEST(Guest, RunsTheScriptInOrder) {
  RecordingHost host;
  Guest g(ParseGuestScript("#vboxsim-guest\n"
                           "log booted\n"
                           "vmlog EXIT_OUT_OF_MEMORY\n"
                           "work 0.04 progress=p every=0.02\n"
                           "write done 42\n"
                           "append log a\n"
                           "net 10 20\n"
                           "poweroff\n"
                           "log never\n"),
          true, "", &host);
  g.Start(GuestState());
  // Ten seconds is only an upper limit for slow machines; the script itself has 0.04 s of work.
  ASSERT_TRUE(host.WaitEvent(10));
  g.Stop();
  // Text from log gets the prefix, text from vmlog arrives bare, and "log never" is absent because
  // poweroff ends the script.
  EXPECT_THAT(host.lines, ElementsAre("VMMDev: Guest Log: booted", "EXIT_OUT_OF_MEMORY"));
  EXPECT_THAT(host.events, ElementsAre(GuestHost::kPowerOff));
  // Two progress reports (0.02 / 0.04 = 0.5, then 1.0) plus the write and the append make four.
  // More reports are tolerated, so the later checks count from the back.
  ASSERT_GE(host.writes.size(), 4u);
  // A prefix match, because the first report may land slightly past the halfway point.
  EXPECT_EQ(host.writes[0].rfind(">>p:0.5", 0), 0u) << host.writes[0];
  EXPECT_EQ(host.writes[host.writes.size() - 3], ">>p:1.000000\n");
  EXPECT_EQ(host.writes[host.writes.size() - 2], ">done:42\n");
  EXPECT_EQ(host.writes.back(), ">>log:a\n");
  uint64_t rx, tx;
  g.Counters(&rx, &tx);
  // The script gives sent before received, whereas Counters takes rx before tx.
  EXPECT_EQ(tx, 10u);
  EXPECT_EQ(rx, 20u);
}

TEST(Guest, NetworkTrafficNeedsTheCable) {
  RecordingHost host;
  Guest g(ParseGuestScript("#vboxsim-guest\nnet 10 20\nabort\n"), true, "", &host);
  // The link goes down before Start, so the net command cannot run with the cable still in. The
  // script must still reach abort.
  g.SetLinkUp(false);
  g.Start(GuestState());
  ASSERT_TRUE(host.WaitEvent(10));
  uint64_t rx, tx;
  g.Counters(&rx, &tx);
  EXPECT_EQ(rx + tx, 0u);
  EXPECT_THAT(host.events, ElementsAre(GuestHost::kAbort));
}

TEST(Guest, SavedStateContinuesWhereItStopped) {
  const char* text = "#vboxsim-guest\nlog booted\nwork 0.3\nguru\n";
  RecordingHost first;
  GuestState saved;
  {
    Guest g(ParseGuestScript(text), true, "", &first);
    g.Start(GuestState());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until some work is done but well short of 0.3, so that the pause falls inside the work
    // command.
    while (g.Save().work_done < 0.05 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Pausing comes before saving, so the two snapshots can be compared for equality.
    g.Pause();
    saved = g.Save();
    GuestState again = g.Save();  // paused: nothing moves
    EXPECT_EQ(again.work_done, saved.work_done);
  }
  // pc counts commands from zero without the magic line: log is 0, work is 1.
  EXPECT_EQ(saved.pc, 1u);
  EXPECT_GT(saved.work_done, 0.0);
  EXPECT_LT(saved.work_done, 0.3);
  // Work done and work left must add up to the command's full length, or resuming would repeat or
  // lose some.
  EXPECT_NEAR(saved.remaining + saved.work_done, 0.3, 1e-9);

  RecordingHost second;
  // Built from the same text, because the saved pc is just an index into the command list.
  Guest g(ParseGuestScript(text), true, "", &second);
  g.Start(saved);
  ASSERT_TRUE(second.WaitEvent(10));
  EXPECT_TRUE(second.lines.empty());  // it did not boot again
  EXPECT_THAT(second.events, ElementsAre(GuestHost::kGuru));
  GuestState end = g.Save();
  // work_done carries over from the first run; restarting the work command from its beginning
  // would push it past 0.3.
  EXPECT_NEAR(end.work_done, 0.3, 0.005);  // the script's total, not more
}

}  // namespace
}  // namespace vboxsim
