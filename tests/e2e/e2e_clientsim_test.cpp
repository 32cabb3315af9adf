// clientsim as a developer's tool, end to end: the verbs on a slot from a second terminal while
// clientsim runs the task there, the one-line cause of a failed run, the early first checkpoint,
// and the timeline page rendered by a real headless browser.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace fs = std::filesystem;

namespace {

using e2e::contains;

std::string clientsim() { return e2e::build_dir() + "/bin/clientsim"; }

// One verb of clientsim on the task's slot; its output, and its exit code in code.
std::string verb(const e2e::TASK& t, const std::vector<std::string>& args, int* code = nullptr,
                 double timeout = 30) {
  std::vector<std::string> argv = {clientsim()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(t.slot.string());
  return e2e::run_capture(argv, {}, t.root.string(), timeout, code);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A guest that works for `seconds` (progress reported), then finishes.
std::string working_guest(int seconds) {
  return "#vboxsim-guest\nlog guest begins\nwork " + std::to_string(seconds) +
         " progress=progress.txt every=1\nlog guest is done\nsleep 2\nwrite done.txt 0\n"
         "sleep 10\npoweroff\n";
}

const char* kJobTags =
    "<os_name>Linux26_64</os_name><memory_size_mb>64</memory_size_mb>"
    "<enable_shared_directory/><fraction_done_filename>progress.txt</fraction_done_filename>"
    "<completion_trigger_file>done.txt</completion_trigger_file>"
    "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>";

}  // namespace

// status, suspend and resume from a second terminal; logs afterwards shows both logs.
TEST(ClientsimVerbs, StatusSuspendResumeReachTheRunningTask) {
  e2e::TASK t("verbs-suspend");
  t.write_job(kJobTags, working_guest(12));
  std::string status_running, status_paused, suspend_out, resume_out;
  int suspend_code = -1, resume_code = -1;
  bool suspended = false, resumed = false;
  double suspended_at = 0;
  int code = t.run_client("", {}, 120, [&](double at) {
    if (!suspended && at > 6) {
      status_running = verb(t, {"status"});
      suspend_out = verb(t, {"suspend"}, &suspend_code);
      suspended = true;
      suspended_at = at;
    } else if (suspended && !resumed && at > suspended_at + 3) {
      status_paused = verb(t, {"status"});
      resume_out = verb(t, {"resume"}, &resume_code);
      resumed = true;
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(t.result["status"].number, 0);
  EXPECT_TRUE(contains(status_running, "task: running")) << status_running;
  EXPECT_TRUE(contains(status_running, "wrapper: running (pid")) << status_running;
  EXPECT_TRUE(std::regex_search(status_running, std::regex("progress: [0-9.]+% done"))) << status_running;
  EXPECT_TRUE(contains(status_running, "registered VMs: keldo_")) << status_running;
  EXPECT_EQ(suspend_code, 0) << suspend_out;
  EXPECT_EQ(resume_code, 0) << resume_out;
  EXPECT_TRUE(contains(status_paused, "suspended by the client")) << status_paused;
  // VirtualBox's own view: the VM is paused.
  EXPECT_TRUE(std::regex_search(status_paused, std::regex("registered VMs: keldo_[0-9a-f]+ \\(paused\\)")))
      << status_paused;

  int logs_code = -1;
  std::string logs = verb(t, {"logs"}, &logs_code);
  EXPECT_EQ(logs_code, 0);
  EXPECT_TRUE(contains(logs, "dravik (7.5.26108): starting")) << logs;
  EXPECT_TRUE(contains(logs, "guest: guest begins")) << logs;
  EXPECT_TRUE(contains(logs, "guest: guest is done")) << logs;

  std::string after = verb(t, {"status"});
  EXPECT_TRUE(contains(after, "task: not running; the last run finished with status 0")) << after;
  // No run to reach any more.
  int late = -1;
  std::string late_out = verb(t, {"suspend"}, &late);
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(contains(late_out, "no clientsim is running the task")) << late_out;
}

// quit from a second terminal: the wrapper leaves and, with no restarts allowed, clientsim gives
// up with one cause line; the VM stays registered until clean removes it.
TEST(ClientsimVerbs, QuitThenCleanRemovesWhatTheTaskLeft) {
  e2e::TASK t("verbs-quit");
  t.write_job(kJobTags, working_guest(40));
  std::string quit_out;
  int quit_code = -1;
  bool sent = false;
  int code = t.run_client("", {"--max-restarts", "0"}, 120, [&](double at) {
    if (!sent && at > 6) {
      quit_out = verb(t, {"quit"}, &quit_code);
      sent = true;
    }
  });
  EXPECT_EQ(quit_code, 0) << quit_out;
  EXPECT_EQ(code, 3);
  EXPECT_EQ(t.result["outcome"].string, "gave_up");
  std::string vm = t.result["vm_name"].string;
  ASSERT_EQ(t.registered_vms(), std::vector<std::string>{vm});

  std::string status = verb(t, {"status"});
  EXPECT_TRUE(contains(status, "registered VMs: " + vm)) << status;
  int clean_code = -1;
  std::string clean = verb(t, {"clean"}, &clean_code);
  EXPECT_EQ(clean_code, 0) << clean;
  EXPECT_TRUE(contains(clean, "removed " + vm)) << clean;
  EXPECT_TRUE(t.registered_vms().empty());
  std::string again = verb(t, {"clean"}, &clean_code);
  EXPECT_EQ(clean_code, 0);
  EXPECT_TRUE(contains(again, "nothing to clean")) << again;
}

// abort from a second terminal ends the task with 194; the end names the cause in one line and
// the first start's stale-log warnings are not shown (they stay in stderr.txt). logs -f follows
// the run and ends with it.
TEST(ClientsimVerbs, AbortEndsWithOneCauseLineAndLogsFollowEndsWithTheRun) {
  e2e::TASK t("verbs-abort");
  t.write_job(kJobTags, working_guest(40));
  std::string abort_out;
  int abort_code = -1;
  bool sent = false;
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "sleep 2; exec '" + clientsim() + "' logs -f '" +
                                       t.slot.string() + "' > '" + (t.root / "follow.txt").string() +
                                       "' 2>&1"};
  pid_t follower = fork();
  ASSERT_GE(follower, 0);
  if (follower == 0) {
    execv("/bin/sh", const_cast<char* const*>(std::vector<const char*>{
                                                  argv[0].c_str(), argv[1].c_str(),
                                                  argv[2].c_str(), nullptr}
                                                  .data()));
    _exit(127);
  }
  int code = t.run_client("", {}, 120, [&](double at) {
    if (!sent && at > 8) {
      abort_out = verb(t, {"abort"}, &abort_code);
      sent = true;
    }
  });
  EXPECT_EQ(abort_code, 0) << abort_out;
  EXPECT_EQ(code, 1);
  EXPECT_EQ(t.result["status"].number, 194);

  // The follower ends by itself within a few seconds of the run's end.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 40 && done == 0; i++) {
    done = waitpid(follower, &status, WNOHANG);
    if (done == 0) usleep(250000);
  }
  if (done == 0) {
    kill(follower, SIGKILL);
    waitpid(follower, &status, 0);
  }
  EXPECT_NE(done, 0) << "logs -f did not end with the run";
  std::string follow = read_file(t.root / "follow.txt");
  EXPECT_TRUE(contains(follow, "guest: guest begins")) << follow;
  EXPECT_TRUE(contains(follow, "called keldo_finish(194)")) << follow;

  std::string out = read_file(t.root / "clientsim.out");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("clientsim: cause: ([^\n]*)"))) << out;
  EXPECT_TRUE(contains(m[1].str(), "194")) << m[1].str();
  EXPECT_FALSE(contains(out, "Stale VirtualBox VM Log")) << out;
  EXPECT_TRUE(contains(t.task_log(), "Stale VirtualBox VM Log")) << "kept in stderr.txt";
}

// The early first checkpoint: the image dated at the epoch gives the known offset, so the first
// snapshot comes at the minimum interval plus that offset.
TEST(ClientsimRun, EarlyCheckpointComesAfterTheMinimumIntervalAndTheKnownOffset) {
  e2e::TASK t("early-checkpoint");
  t.write_job(kJobTags, working_guest(28));
  int code = t.run_client("", {"--early-checkpoint"}, 150);
  EXPECT_EQ(code, 0);
  std::string log = t.task_log();
  std::string offset = "Checkpoint interval offset (" + std::to_string(e2e::epoch_checkpoint_offset()) +
                       " seconds)";
  EXPECT_TRUE(contains(log, offset)) << log;
  EXPECT_TRUE(contains(log, "Checkpoint completed.")) << log;
  EXPECT_GT(t.result["checkpoint_cpu_time"].number, 0);
}

namespace {

// A headless Chromium from the system, or "" when there is none.
std::string chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

int attribute(const std::string& dom, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(dom, m, std::regex(name + "=\"([0-9]+)\""))) return -1;
  return std::stoi(m[1].str());
}

}  // namespace

// The hello example's timeline page: written by run --report and by report SLOT, self-contained,
// and rendered by a real headless browser, which finds the timeline's elements laid out.
TEST(ClientsimReport, HelloPageRendersInHeadlessChromium) {
  e2e::TASK t("report-hello");
  t.use_example("hello");
  fs::path page = t.root / "hello.html";
  int code = t.run_client("", {"--report", page.string()}, 120);
  ASSERT_EQ(code, 0);
  std::string html = read_file(page);
  for (const char* part : {"<svg id=\"timeline\"", "class=\"vm-state\"", "class=\"wrapper-run\"",
                           "class=\"trickle\"", "class=\"ending\"", "<polyline id=\"progress\"",
                           "<polyline id=\"cpu\"", "<table id=\"summary\""}) {
    EXPECT_TRUE(contains(html, part)) << part;
  }
  // Nothing from the network: no external scripts, styles or images.
  EXPECT_FALSE(std::regex_search(html, std::regex("(src|href)=\"(https?:)?//"))) << html;
  EXPECT_TRUE(contains(read_file(t.root / "clientsim.out"), "report: " + page.string()));

  int report_code = -1;
  std::string again = verb(t, {"report"}, &report_code);
  EXPECT_EQ(report_code, 0) << again;
  EXPECT_TRUE(contains(read_file(t.slot / "clientsim_report.html"), "<svg id=\"timeline\""));

  std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "no chromium installed (.ci/run installs it)";
  std::vector<std::string> argv = {browser,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + (t.root / "chromium-profile").string(),
                                   "--dump-dom",
                                   "file://" + page.string()};
  if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  int browser_code = -1;
  std::string dom = e2e::run_capture(argv, {"HOME=" + t.root.string()}, t.root.string(), 90,
                                     &browser_code);
  ASSERT_EQ(browser_code, 0) << dom;
  // The page's own script records what the browser laid out.
  EXPECT_GT(attribute(dom, "data-timeline-width"), 500) << dom;
  EXPECT_GT(attribute(dom, "data-vm-states"), 1) << dom;
  EXPECT_TRUE(contains(dom, "id=\"progress\"")) << dom;
  EXPECT_TRUE(contains(dom, "id=\"summary\"")) << dom;
}
