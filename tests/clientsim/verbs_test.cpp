// The pieces behind the verbs on a slot and the report: the command line of the verbs, the
// control socket, the timeline journal and page, and the log filters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "standins/clientsim/client.h"
#include "standins/clientsim/control.h"
#include "standins/clientsim/options.h"
#include "standins/clientsim/task_log.h"
#include "standins/clientsim/timeline.h"
#include "standins/clientsim/verbs.h"

namespace {

// Takes args by value, so putting the program name in front, where argv[0] belongs, leaves the
// caller's list alone: {"status", "S"} is parsed with an argc of 3.
int parse(std::vector<const char*> args, COMMAND& cmd, CLIENT_OPTIONS& opts, std::string& error) {
  args.insert(args.begin(), "clientsim");
  return parse_command_line(static_cast<int>(args.size()), args.data(), cmd, opts, error);
}

// A directory that lives as long as the object. Tests declare it before their servers and files,
// so it is destroyed after them, and the recursive rm takes whatever they left inside.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not
    // a pointer to a literal.
    char templ[] = "/tmp/clientsim-verbs-XXXXXX";
    path = mkdtemp(templ);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

}  // namespace

TEST(VerbOptions, EachVerbTakesASlot) {
  struct CASE {
    std::vector<const char*> args;
    COMMAND cmd;
    bool follow;
    const char* output;
  };
  // "logs" appears with its flag on either side of the slot, since options and the slot may come
  // in either order.
  const CASE cases[] = {
      {{"status", "S"}, COMMAND::STATUS, false, ""},
      {{"suspend", "S"}, COMMAND::SUSPEND, false, ""},
      {{"resume", "S"}, COMMAND::RESUME, false, ""},
      {{"quit", "S"}, COMMAND::QUIT, false, ""},
      {{"abort", "S"}, COMMAND::ABORT, false, ""},
      {{"clean", "S"}, COMMAND::CLEAN, false, ""},
      {{"logs", "S"}, COMMAND::LOGS, false, ""},
      {{"logs", "-f", "S"}, COMMAND::LOGS, true, ""},
      {{"logs", "S", "--follow"}, COMMAND::LOGS, true, ""},
      {{"report", "S", "-o", "x.html"}, COMMAND::REPORT, false, "x.html"},
  };
  for (const auto& c : cases) {
    COMMAND cmd;
    CLIENT_OPTIONS opts;
    std::string error;
    // cmd has no value until a parse succeeds, so this has to be an ASSERT: it ends the test
    // before the checks below read cmd.
    ASSERT_EQ(parse(c.args, cmd, opts, error), 0) << c.args[0] << ": " << error;
    EXPECT_EQ(cmd, c.cmd) << c.args[0];
    EXPECT_EQ(opts.slot_dir, "S") << c.args[0];
    EXPECT_EQ(opts.follow, c.follow) << c.args[0];
    EXPECT_EQ(opts.output, c.output) << c.args[0];
  }
  // Usage errors, which give 2: no slot, two slots, arguments after "--", and the follow flag on a
  // verb other than logs.
  for (std::vector<const char*> bad : {std::vector<const char*>{"status"},
                                       {"suspend", "S", "T"},
                                       {"status", "S", "--", "x"},
                                       {"clean", "S", "-f"}}) {
    COMMAND cmd;
    CLIENT_OPTIONS opts;
    std::string error;
    EXPECT_EQ(parse(bad, cmd, opts, error), 2) << bad[0];
    EXPECT_FALSE(error.empty());
  }
}

TEST(VerbOptions, RunTakesReportAndEarlyCheckpoint) {
  COMMAND cmd;
  CLIENT_OPTIONS opts;
  std::string error;
  ASSERT_EQ(parse({"run", "job", "--report", "r.html", "--early-checkpoint"}, cmd, opts, error), 0)
      << error;
  EXPECT_EQ(cmd, COMMAND::RUN);
  EXPECT_EQ(opts.report, "r.html");
  EXPECT_TRUE(opts.early_checkpoint);
}

TEST(EarlyCheckpoint, OffsetIsTheOneOfSeedZero) {
  srand(0);
  // The cast applies to the scaled product, before the remainder. With glibc the first rand()
  // after srand(0) is 1804289383, which scales to 84018.77, is cut to 84018 and leaves 18 after
  // division by 600.
  int expected = static_cast<int>(rand() / 2147483647.0 * 100000.0) % 600;
  EXPECT_EQ(epoch_checkpoint_offset(), expected);
  // The second call in a row has to give the same figure, so the result must not depend on how far
  // the random sequence has already advanced.
  EXPECT_EQ(epoch_checkpoint_offset(), 18);  // glibc; the README names this figure
  // The same formula on that runtime, whose rand() goes up to 32767: the first value for seed 0 is
  // 38, which scales to 115.97 and is cut to 115.
  EXPECT_EQ(epoch_checkpoint_offset(true), 115);  // the Windows C runtime's, for --wine
}

TEST(ControlChannel, RequestAndReplyOverAnOwnerOnlySocket) {
  TempDir dir;
  CONTROL_SERVER server;
  std::string error;
  ASSERT_EQ(server.open(dir.path, error), 0) << error;
  struct stat st;
  // lstat looks at the directory entry itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(lstat((dir.path + "/" + kControlSocketName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second server on the same slot is refused while the first answers.
  CONTROL_SERVER second;
  EXPECT_EQ(second.open(dir.path, error), -1);
  EXPECT_NE(error.find("another clientsim"), std::string::npos) << error;

  std::string got;
  // control_request waits for the reply, so the server has to answer from another thread. The loop
  // polls up to 200 times with 10 ms between tries, so a request that never arrives fails the test
  // after about two seconds and does not hang it.
  std::thread peer([&] {
    for (int i = 0; i < 200; i++) {
      std::string request;
      if (server.accept_request(request)) {
        got = request;
        server.reply("ok " + request + " done\n");
        return;
      }
      usleep(10000);
    }
  });
  std::string reply;
  // An EXPECT, not an ASSERT: returning from here with the thread still joinable would terminate
  // the whole test program. The join also makes it sound to read got afterwards.
  EXPECT_EQ(control_request(dir.path, "suspend", reply, error), 0) << error;
  peer.join();
  EXPECT_EQ(got, "suspend");
  EXPECT_EQ(reply, "ok suspend done\n");

  server.close();
  EXPECT_NE(lstat((dir.path + "/" + kControlSocketName).c_str(), &st), 0) << "socket removed";
  EXPECT_EQ(control_request(dir.path, "status", reply, error), -1);
  EXPECT_NE(error.find("no clientsim is running"), std::string::npos) << error;
}

TEST(ControlChannel, AStaleSocketIsReplacedAndALongPathWorks) {
  TempDir dir;
  // A name of 120 characters makes the socket's path longer than the 108 bytes that a Unix socket
  // address holds on Linux, so the path cannot simply be copied into the address.
  std::string slot = dir.path + "/" + std::string(120, 'd');
  ASSERT_EQ(mkdir(slot.c_str(), 0700), 0);
  std::string error;
  {
    CONTROL_SERVER gone;
    ASSERT_EQ(gone.open(slot, error), 0) << error;
    // Left behind as a crashed clientsim would: the file stays, nobody listens.
    ASSERT_EQ(link((slot + "/" + kControlSocketName).c_str(), (slot + "/kept").c_str()), 0);
  }
  // The hard link kept the socket file alive under a second name while its server went away.
  // Moving it back gives a socket file at the usual name with no listener, so the request below
  // must fail and a new server must still be able to open the slot.
  ASSERT_EQ(rename((slot + "/kept").c_str(), (slot + "/" + kControlSocketName).c_str()), 0);
  std::string reply;
  EXPECT_EQ(control_request(slot, "status", reply, error), -1);
  CONTROL_SERVER server;
  EXPECT_EQ(server.open(slot, error), 0) << error;
}

TEST(ControlChannel, OfClientsStartingTogetherExactlyOneGetsTheSlot) {
  TempDir dir;
  std::string error;
  // The outcome depends on how the two threads interleave, so one round proves little. The rename
  // in each round also frees the name "kept", without which the next round's link would fail.
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      // Each round starts from a socket file that a crashed client left behind, which both
      // newcomers may want to replace.
      CONTROL_SERVER gone;
      ASSERT_EQ(gone.open(dir.path, error), 0) << error;
      ASSERT_EQ(link((dir.path + "/" + kControlSocketName).c_str(), (dir.path + "/kept").c_str()),
                0);
    }
    ASSERT_EQ(rename((dir.path + "/kept").c_str(), (dir.path + "/" + kControlSocketName).c_str()),
              0);
    // Declared inside the loop so that the winner is gone before the next round opens the slot
    // again.
    CONTROL_SERVER a, b;
    std::string error_a, error_b;
    // -2 is neither the success nor the refusal that open returns elsewhere in these tests, so a
    // result that was never set stands out.
    int rc_a = -2, rc_b = -2;
    std::thread ta([&] { rc_a = a.open(dir.path, error_a); });
    std::thread tb([&] { rc_b = b.open(dir.path, error_b); });
    ta.join();
    tb.join();
    ASSERT_EQ((rc_a == 0) + (rc_b == 0), 1) << error_a << " / " << error_b;
    const std::string& refused = rc_a == 0 ? error_b : error_a;
    EXPECT_NE(refused.find("another clientsim is running the task in"), std::string::npos)
        << refused;
    std::string reply;
    // Asking through the path shows that the file there belongs to the winner. Had the loser
    // removed or replaced it on its way out, the return codes alone would not tell.
    std::thread peer([&] {
      CONTROL_SERVER& winner = rc_a == 0 ? a : b;
      for (int i = 0; i < 200; i++) {
        std::string request;
        if (winner.accept_request(request)) {
          winner.reply("ok\n");
          return;
        }
        usleep(5000);
      }
    });
    EXPECT_EQ(control_request(dir.path, "status", reply, error), 0) << "the winner's socket";
    peer.join();
  }
}

TEST(Timeline, JournalLinesRoundTrip) {
  TIMELINE_ENTRY e;
  e.t = 12.345;
  e.kind = "request";
  // The last byte is not valid UTF-8, which JSON text cannot carry as it is. The line must still
  // parse, but only the 16 characters before that byte and its space are compared.
  e.text = "suspend \"quoted\" \xff";
  TIMELINE_ENTRY back;
  ASSERT_TRUE(parse_timeline_line(timeline_line(e), back));
  // The journal keeps times to hundredths, so 12.345 comes back as 12.35.
  EXPECT_NEAR(back.t, 12.35, 1e-9);
  EXPECT_EQ(back.kind, "request");
  EXPECT_EQ(back.text.substr(0, 16), "suspend \"quoted\"");

  TIMELINE_ENTRY s;
  s.t = 3;
  s.kind = "sample";
  s.fraction = 0.5;
  s.cpu = 7.25;
  // Two good entries around a line that is not JSON and an object with nothing but a kind. The bad
  // lines are skipped without losing what follows, and the last line counts although no newline
  // ends it.
  auto all = parse_timeline(timeline_line(s) + "\nnot json\n{\"kind\":\"x\"}\n" + timeline_line(e));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].fraction, 0.5);
  EXPECT_EQ(all[0].cpu, 7.25);
}

TEST(Timeline, PageDrawsEveryKindAndEscapesTexts) {
  std::vector<TIMELINE_ENTRY> entries;
  // Only samples pass a fraction and a CPU time; the other kinds leave both at 0.
  auto add = [&](double t, const char* kind, const char* text, double f = 0, double cpu = 0) {
    TIMELINE_ENTRY e;
    e.t = t;
    e.kind = kind;
    e.text = text;
    e.fraction = f;
    e.cpu = cpu;
    entries.push_back(e);
  };
  add(0, "start", "started dravik");
  add(1, "vm", "running");
  add(2, "sample", "", 0.1, 1);
  add(5, "request", "suspend <b>");
  add(6, "vm", "paused");
  add(8, "snapshot", "Creating new snapshot");
  add(9, "exit", "exit code 0");
  add(9, "restart", "temporary exit");
  add(10, "start", "restart 1");
  add(11, "restore", "Restore from previously saved snapshot.");
  add(12, "trickle", "greeting");
  add(15, "sample", "", 1, 9);
  add(20, "end", "finished with status 0");
  nlohmann::json result = {{"outcome", "finished"}, {"status", 0}, {"elapsed", 20.5}};
  std::string html = render_report_html(entries, result, "task <x>");
  for (const char* part :
       {"<svg id=\"timeline\"", "class=\"vm-state\" data-state=\"running\"",
        "data-state=\"paused\"", "class=\"wrapper-run\"", "class=\"request\"",
        "class=\"snapshot\"", "class=\"restore\"", "class=\"restart\"", "class=\"trickle\"",
        "class=\"ending\"", "<polyline id=\"progress\" points=\"", "<polyline id=\"cpu\"",
        "<table id=\"summary\">", "<th>outcome</th><td>finished</td>", "task &lt;x&gt;",
        "suspend &lt;b&gt;"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(html.find("suspend <b>"), std::string::npos);
  EXPECT_EQ(html.find("http://"), html.find("http://www.w3.org/2000/svg")) << "no outside links";
  // Two runs of the wrapper.
  size_t runs = 0;
  // p++ steps past the start of the match just counted; without it find would return the same
  // place forever. The two start entries, at 0 and 10, give the two runs.
  for (size_t p = 0; (p = html.find("class=\"wrapper-run\"", p)) != std::string::npos; p++) runs++;
  EXPECT_EQ(runs, 2u);
}

TEST(LogFilters, NoiseCausesAndGuestLines) {
  struct CASE {
    const char* line;
    bool noise;
    bool cause;
  };
  // Noise and cause are separate questions: an ordinary progress line, like the last one, is
  // neither.
  const CASE cases[] = {
      {"2026-01-01 10:00:00 (42): WARNING: Stale VirtualBox VM Log used.", true, false},
      {"2026-01-01 10:00:00 (42): WARNING: Stale VirtualBox VM Log Not Found.", true, false},
      {"VBoxManage: error: Could not find a registered machine named 'keldo_x'", true, false},
      {"VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)", true, false},
      {"2026-01-01 10:00:00 (42): NOTE: VM was unable to start.", false, true},
      {"2026-01-01 10:00:00 (42): ERROR: VM failed to start", false, true},
      {"2026-01-01 10:00:00 (42): can't parse job file: -108", false, true},
      {"2026-01-01 10:00:00 (42): Successfully started VM.", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_expected_noise(c.line), c.noise) << c.line;
    EXPECT_EQ(is_cause_line(c.line), c.cause) << c.line;
  }
  std::string text;
  EXPECT_TRUE(guest_log_text("00:00:01.5 VMMDev: Guest Log: hello there", text));
  EXPECT_EQ(text, "hello there");
  EXPECT_FALSE(guest_log_text("00:00:01.5 NAT: set redirect", text));
}

TEST(LogFilters, TailSkipsWhatEarlierRunsWrote) {
  TempDir dir;
  std::string path = dir.path + "/stderr.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("old line\n", f);
  // Without the flush the old line would still sit in the stdio buffer when the tail skips to the
  // end. It would reach the file later and be reported as new.
  std::fflush(f);
  TASK_LOG_TAIL tail(path);
  tail.skip_to_end();
  std::fputs("new line\n", f);
  // Closing writes out the buffered new line, so it has to come before the poll.
  std::fclose(f);
  std::vector<std::string> lines;
  tail.poll(lines);
  EXPECT_EQ(lines, std::vector<std::string>{"new line"});
}
