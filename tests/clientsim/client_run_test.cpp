// Whole runs of the clientsim program against taskapp, an application on the runtime that
// reacts to the client's requests as the wrapper does and writes down each one it sees.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/json_reader.h"
#include "standins/clientsim/child_process.h"
#include "standins/clientsim/control.h"
#include "standins/clientsim/slot_files.h"

// Each test gets its own temporary directory with a job directory and a slot path, runs the built
// clientsim binary there and judges the run from outside. The evidence comes from four places: the
// exit code, the captured output, the result.json the client writes, and the files left in the
// slot, above all the application's event log. Most tests block in one call until the client ends;
// those that must act during a run start it as a child process or on a pseudo-terminal and poll
// against a deadline. Tests that loop over cases remove the slot between runs, because the event
// log and process list in it would otherwise mix runs.
extern char** environ;

namespace {

// The environment variable wins over the compiled-in directory, and a variable that is set but
// empty counts as unset.
std::string build_dir() {
  const char* env = std::getenv("DRAVIK_BUILD_DIR");
  return env && *env ? env : DRAVIK_BUILD_DIR;
}

// Copies the variables into strings, so a test can append settings for the child alone without
// changing this process's own environment.
std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  return env;
}

// What one client run left behind. The exit code stays -1 until a run fills it in, and json keeps
// its default value when no result file was found.
struct RUN {
  int exit_code = -1;
  std::string output;
  JSON_VALUE json;
};

// Owns the directories of one test. Everything the client and the application write is expected
// under dir_, so removing that one tree cleans up.
class ClientRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/clientsim-run-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    job_ = dir_ + "/job";
    // The slot is only named here, not created: preparing it is the client's work, and the
    // usage-error test checks that it still does not exist.
    slot_ = dir_ + "/slot";
    ASSERT_EQ(mkdir(job_.c_str(), 0755), 0);
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before a client can read it.
    std::ofstream(job_ + "/vbox_job.xml") << "<vbox_job>\n</vbox_job>\n";
  }
  void TearDown() override {
    // Must come before the removal, because the list of process ids lies in the slot.
    kill_leftover_apps();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Runs of taskapp still alive (after a failure) are killed: a test leaves no process behind.
  void kill_leftover_apps() {
    // If no application ever started, the file is missing, the first extraction fails and the loop
    // does nothing.
    std::ifstream in(slot_ + "/taskapp_pids");
    int pid;
    while (in >> pid) {
      std::string cmdline;
      // A listed process may have ended and its id may belong to something else by now, so the
      // command line must name taskapp before the process is killed.
      read_small_file("/proc/" + std::to_string(pid) + "/cmdline", cmdline);
      if (cmdline.find("clientsim_taskapp") != std::string::npos) {
        ADD_FAILURE() << "taskapp " << pid << " outlived its client";
        kill(pid, SIGKILL);
      }
    }
  }

  // The clientsim command line for a run of taskapp with app_args.
  std::vector<std::string> command(const std::vector<std::string>& options,
                                   const std::vector<std::string>& app_args) {
    std::vector<std::string> argv = {build_dir() + "/bin/clientsim", "run", job_,
                                     "--slot", slot_,
                                     "--app", build_dir() + "/tests/clientsim_taskapp",
                                     "--vbox-home", dir_ + "/vbox",
                                     "--json", dir_ + "/result.json",
                                     "--restart-delay", "0.2"};
    // The test's options come after the defaults, so a test can repeat one. With --restart-delay
    // 1.5 the command line holds 0.2 first and 1.5 later, and the restart test expects the later
    // value to count. Everything after "--" is for the application.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), app_args.begin(), app_args.end());
    return argv;
  }

  // Blocks until the client has ended or the timeout in seconds is used up, then loads the result
  // file. For tests that need not act while the client runs.
  RUN run(const std::vector<std::string>& options, const std::vector<std::string>& app_args,
          double timeout = 90) {
    RUN r;
    std::vector<std::string> argv = command(options, app_args);
    r.output = run_command(argv[0], argv, dir_, environment(), timeout, r.exit_code);
    read_json(r);
    return r;
  }

  // A missing result file is no failure here and leaves r.json as it was; only a file that exists
  // but does not parse is reported. The caller's checks on the fields have to notice a missing
  // result.
  void read_json(RUN& r) {
    std::string text, error;
    if (read_small_file(dir_ + "/result.json", text)) {
      EXPECT_TRUE(parse_json(text, r.json, error)) << error << "\n" << text;
    }
  }

  // Uses one fixed path, so a second call in the same test replaces the first script.
  std::string script(const std::string& text) {
    std::string path = dir_ + "/script.txt";
    std::ofstream(path) << text;
    return path;
  }

  // The requests taskapp saw, without the times of the run lines.
  std::vector<std::string> events() {
    std::vector<std::string> lines;
    std::ifstream in(slot_ + "/taskapp_events.txt");
    std::string line;
    while (std::getline(in, line)) {
      // A run line ends in a start time that differs on each run, so it is cut at " at " to leave
      // text such as "run 1 attached" that can be compared exactly. Other lines stay whole even if
      // they contain " at ".
      size_t at = line.find(" at ");
      lines.push_back(line.rfind("run ", 0) == 0 && at != std::string::npos ? line.substr(0, at)
                                                                            : line);
    }
    return lines;
  }
  std::vector<double> run_start_times() {
    std::vector<double> times;
    std::ifstream in(slot_ + "/taskapp_events.txt");
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find(" at ");
      if (line.rfind("run ", 0) == 0 && at != std::string::npos) {
        // The 4 skips the length of " at ", leaving atof at the first character of the time.
        times.push_back(std::atof(line.c_str() + at + 4));
      }
    }
    return times;
  }

  // JSON numbers are held as floating point; exit codes are converted so that whole lists can be
  // compared at once, negative values for signals included.
  static std::vector<int> ints(const JSON_VALUE& array) {
    std::vector<int> v;
    for (const auto& x : array.items) v.push_back(static_cast<int>(x.n));
    return v;
  }

  std::string dir_, job_, slot_;
};

}  // namespace

TEST_F(ClientRunTest, ReportsWhatTheApplicationSends) {
  RUN r = run({}, {"--work", "1.5", "--trickle", "result", "line one\nline two\n", "--trickle",
                   "empty", "", "--graphics", "http://localhost:8080", "--rdp", "localhost:5000",
                   "--other-pid", "4242", "--bytes", "100", "2000"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const JSON_VALUE& j = r.json;
  EXPECT_EQ(j["outcome"].s, "finished");
  EXPECT_EQ(j["status"].n, 0);
  EXPECT_EQ(ints(j["exit_codes"]), std::vector<int>{0});
  EXPECT_EQ(j["restarts"].n, 0);
  EXPECT_TRUE(j["temporary_exits"].items.empty());
  ASSERT_EQ(j["trickles"].items.size(), 2u);
  EXPECT_EQ(j["trickles"][0]["variety"].s, "result");
  // The line breaks must survive the way through the client. Each of the two lines is 8 characters
  // plus a newline, so the body has 18 bytes, the count expected in the printed trickle line
  // below.
  EXPECT_EQ(j["trickles"][0]["body"].s, "line one\nline two\n");
  EXPECT_EQ(j["trickles"][1]["variety"].s, "empty");
  EXPECT_EQ(j["trickles"][1]["body"].s, "");
  EXPECT_EQ(j["web_graphics_url"].s, "http://localhost:8080");
  EXPECT_EQ(j["remote_desktop_addr"].s, "localhost:5000");
  EXPECT_EQ(j["other_pid"].n, 4242);
  EXPECT_EQ(j["bytes_sent"].n, 100);
  EXPECT_EQ(j["bytes_received"].n, 2000);
  // taskapp reports its work time as CPU time and half of it as the checkpoint CPU time.
  EXPECT_GT(j["cpu_time"].n, 0);
  EXPECT_DOUBLE_EQ(j["checkpoint_cpu_time"].n, j["cpu_time"].n / 2);
  EXPECT_GT(j["max_fraction_done"].n, 0.5);
  EXPECT_LE(j["max_fraction_done"].n, 1);
  // The maximum is taken over the whole run, so it can never be below the last reported fraction.
  EXPECT_GE(j["max_fraction_done"].n, j["fraction_done"].n);
  EXPECT_NE(j["last_status_message"].s.find("<other_pid>4242</other_pid>"), std::string::npos);
  EXPECT_EQ(j["slot"].s, slot_);
  // The list may be null, so it is checked for being empty only when the client reports one.
  if (!j["registered_vms"].is_null()) {
    EXPECT_TRUE(j["registered_vms"].items.empty());
  }

  // Plain output: events and periodic status lines, a summary naming the slot.
  EXPECT_NE(r.output.find("trickle-up 'result' (18 bytes): line one ..."), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("web graphics at http://localhost:8080"), std::string::npos);
  EXPECT_NE(r.output.find("% done  cpu "), std::string::npos);
  EXPECT_NE(r.output.find("task finished with status 0"), std::string::npos);
  EXPECT_NE(r.output.find("slot: " + slot_), std::string::npos);
  EXPECT_EQ(r.output.find("\033["), std::string::npos) << "no terminal codes in plain output";
  // Comparing the whole list also proves that no request arrived that nobody made, such as a stray
  // suspend.
  EXPECT_EQ(events(), (std::vector<std::string>{"run 1 attached", "finish 0"}));
}

TEST_F(ClientRunTest, EachScriptedRequestReachesTheApplication) {
  // Each line gives a time in seconds and an action. The quit at 3.5 has to arrive before the
  // application finishes its work, or there would be no second run to expect below.
  std::string s = script(
      "0.5 suspend\n"
      "1.0 resume\n"
      "1.5 network off\n"
      "2.5 network on\n"
      "3.0 prefs cpu_usage_limit=50 checkpoint_period=7\n"
      "3.5 quit\n");
  RUN r = run({"--script", s}, {"--work", "3.5"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "run 1 attached", "suspended", "resumed", "network suspended",
                          "network available", "reread cpu_usage_limit=50 checkpoint_period=7",
                          "quit", "run 2 attached", "finish 0"}))
      << r.output;
  const JSON_VALUE& j = r.json;
  EXPECT_EQ(j["restarts"].n, 1);
  ASSERT_EQ(j["temporary_exits"].items.size(), 1u);
  // A quit on request is recorded as a temporary exit with a delay of 86400 and no reason. The
  // second run still starts soon, because the client waits its own --restart-delay of 0.2 instead.
  EXPECT_EQ(j["temporary_exits"][0]["delay"].n, 86400);
  EXPECT_TRUE(j["temporary_exits"][0]["reason"].is_null());
  EXPECT_EQ(ints(j["exit_codes"]), (std::vector<int>{0, 0}));
  for (const char* shown : {"request (script line 1): suspend", "request (script line 6): quit",
                            "request (script line 5): prefs cpu_usage_limit=50"}) {
    EXPECT_NE(r.output.find(shown), std::string::npos) << shown << "\n" << r.output;
  }
}

TEST_F(ClientRunTest, TemporaryExitRestartsAfterTheClientsDelay) {
  // The application asks for a delay of 86400 while the client is told 1.5. The start times below
  // must lie at least 1.5 seconds apart, and the upper bound of 10 leaves room for a slow machine
  // while still ruling out the requested delay.
  RUN r = run({"--restart-delay", "1.5"}, {"--work", "0.5", "--temporary-exits", "1", "86400",
                                           "Waiting for the hypervisor"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_EQ(r.json["temporary_exits"].items.size(), 1u);
  EXPECT_EQ(r.json["temporary_exits"][0]["delay"].n, 86400);
  EXPECT_EQ(r.json["temporary_exits"][0]["reason"].s, "Waiting for the hypervisor");
  EXPECT_EQ(r.json["restarts"].n, 1);
  std::vector<double> starts = run_start_times();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_GE(starts[1] - starts[0], 1.5);
  EXPECT_LT(starts[1] - starts[0], 10) << "the client's delay, not the one asked for";
  struct stat st;
  EXPECT_NE(stat((slot_ + "/keldo_temporary_exit").c_str(), &st), 0) << "the marker is consumed";
}

// An end by a signal is recorded as the negative signal number, so SIGKILL gives -9 and SIGTERM
// -15. The third case shows that exit code 0 alone does not count as finished: without a finish
// file the task is started again.
TEST_F(ClientRunTest, CrashesAndExitsWithoutFinishFileAreRestarted) {
  struct CASE {
    const char* script;
    std::vector<std::string> app_args;
    std::vector<int> exit_codes;
  } cases[] = {
      {"1 kill\n", {"--work", "2"}, {-SIGKILL, 0}},
      {"1 kill TERM\n", {"--work", "2"}, {-SIGTERM, 0}},
      {"", {"--work", "0.5", "--exit-without-finish", "1"}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Has to run before the slot is removed, since the process list is in it. Without the removal,
    // the second case would also start on the previous case's files.
    kill_leftover_apps();
    std::string cmd = "rm -rf '" + slot_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    RUN r = run({"--script", script(c.script)}, c.app_args);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(ints(r.json["exit_codes"]), c.exit_codes);
    EXPECT_EQ(r.json["restarts"].n, 1);
    // A crash leads to a restart but must not be listed as a temporary exit, which the application
    // would have to ask for.
    EXPECT_TRUE(r.json["temporary_exits"].items.empty());
    EXPECT_NE(r.output.find("ended without a finish file"), std::string::npos) << r.output;
  }
}

// Separates the client's exit code from the task's status: 0 for a task finished with status 0, 1
// for one finished with any other status, as with 3 here, and 3 when the time limit ends the run.
TEST_F(ClientRunTest, ExitCodes) {
  struct CASE {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> app_args;
    int exit_code;
    const char* outcome;
    int status;  // -1: null
  } cases[] = {
      {"status 0", {}, {"--work", "0.3"}, 0, "finished", 0},
      {"status 3", {}, {"--work", "0.3", "--status", "3"}, 1, "finished", 3},
      {"abort", {"--script", "ABORT"}, {"--work", "30"}, 1, "finished", 194},
      {"time limit", {"--timeout", "1"}, {"--work", "30"}, 3, "timed_out", -1},
  };
  // Taken by value, because the ABORT placeholder in the options is replaced by a real script path
  // below.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // The old result file goes too; otherwise a run that wrote none would be judged by the
    // previous case's values.
    std::string cmd = "rm -rf '" + slot_ + "' '" + dir_ + "/result.json'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (auto& o : c.options) {
      if (o == "ABORT") o = script("0.5 abort\n");
    }
    RUN r = run(c.options, c.app_args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_EQ(r.json["outcome"].s, c.outcome);
    if (c.status < 0) {
      EXPECT_TRUE(r.json["status"].is_null());
    } else {
      EXPECT_EQ(r.json["status"].n, c.status);
    }
    // Also serves as a check: an application still alive after its client returned, for example
    // after the time limit, is reported as a failure before the next case removes the slot.
    kill_leftover_apps();
  }
}

TEST_F(ClientRunTest, ASecondClientOnALiveSlotIsRefused) {
  // The second run starts at once, while the first may still be preparing the slot, and again
  // while the first one's task runs; neither touches the slot, and the first ends as usual.
  std::vector<std::string> first = command({}, {"--work", "3"});
  CHILD_PROCESS runner;
  std::string error;
  ASSERT_EQ(runner.start(first[0], first, dir_, environment(), error), 0) << error;
  // Has no --json option: the first client writes its result into the same directory, and that
  // file is read at the end.
  std::vector<std::string> second = {build_dir() + "/bin/clientsim", "run", job_,
                                     "--slot", slot_,
                                     "--app", build_dir() + "/tests/clientsim_taskapp",
                                     "--vbox-home", dir_ + "/vbox"};
  // The first holds the slot once its control socket is there (it prepares the slot after).
  struct stat st;
  // Polls every 5 ms for up to 30 seconds. lstat looks at the directory entry itself, so it is
  // enough that the socket exists; nothing connects to it.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       lstat((slot_ + "/" + kControlSocketName).c_str(), &st) != 0 &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The delays add up, as the second wait begins after the first attempt has returned. The first
  // client's task has 3 seconds of work, so both attempts are meant to meet it alive.
  for (double delay : {0.0, 1.5}) {
    SCOPED_TRACE("second run " + std::to_string(delay) + " s after the first took the slot");
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    int code = -1;
    std::string out = run_command(second[0], second, dir_, environment(), 30, code);
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("another clientsim is running the task in " + slot_), std::string::npos)
        << out;
  }
  std::string out;
  int status = 0;
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !ended && std::chrono::steady_clock::now() < until;) {
    runner.read_output(out);
    ended = runner.try_wait(status);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop reads before it asks whether the child has ended, so text written between those two
  // steps is collected only by this last read.
  runner.read_output(out);
  ASSERT_TRUE(ended) << out;
  EXPECT_EQ(exit_code_of(status), 0) << out;
  RUN r;
  read_json(r);
  EXPECT_EQ(r.json["status"].n, 0);
  // A single run in the log shows that neither refused client started an application or disturbed
  // the first one.
  EXPECT_EQ(events(), (std::vector<std::string>{"run 1 attached", "finish 0"}));
}

TEST_F(ClientRunTest, AVmThatCannotBePoweredOffIsNamedAsLeft) {
  // The application starts the task's VM, stops its VM process (a hung VM) and leaves without
  // finishing; the VirtualBox stand-in then waits a second for the process's answer.
  std::string app = dir_ + "/hangs_vm.sh";
  // The script finds the VM name in the run file in its working directory, registers a VM with a
  // small disk, starts it and takes the process id from the VM's log. It stores that id in vm_pid
  // for the test before stopping the process.
  std::ofstream(app) << R"SH(#!/bin/sh
vm=$(sed -n 's/.*"vm_name": *"\([^"]*\)".*/\1/p' clientsim_run.json)
printf '#vboxsim-guest\nidle\n' > disk.vdi
VBoxManage -q createvm --name "$vm" --basefolder "$PWD" --register >/dev/null
VBoxManage -q storagectl "$vm" --name "Hard Disk Controller" --add ide
VBoxManage -q storageattach "$vm" --storagectl "Hard Disk Controller" --port 0 --device 0 \
    --type hdd --medium "$PWD/disk.vdi"
VBoxManage -q startvm "$vm" --type headless >/dev/null
pid=$(sed -n 's/.*Process ID: //p' "$vm/Logs/VBox.log")
echo "$pid" > vm_pid
kill -STOP "$pid"
)SH";
  // A file created through a stream has no execute permission, and the client has to start this
  // one as a program.
  ASSERT_EQ(chmod(app.c_str(), 0755), 0);
  // The script leaves no finish file, so it would be started again; with --max-restarts 0 the
  // client gives up after the first run, which is why exit code 3 is expected.
  std::vector<std::string> argv = {build_dir() + "/bin/clientsim", "run", job_, "--slot", slot_,
                                   "--app", app, "--vbox-home", dir_ + "/vbox",
                                   "--json", dir_ + "/result.json", "--max-restarts", "0"};
  std::vector<std::string> env = environment();
  env.push_back("VBOXSIM_CONTROL_TIMEOUT_S=1");
  env.push_back("VBOXSIM_STARTUP_S=0.1");
  RUN r;
  r.output = run_command(argv[0], argv, dir_, env, 90, r.exit_code);
  read_json(r);
  std::string pid_text;
  read_small_file(slot_ + "/vm_pid", pid_text);
  int vm_pid = std::atoi(pid_text.c_str());
  // A missing or empty file gives 0 here. The test has to stop then, because kill with process id
  // 0 would signal the test's own process group.
  ASSERT_GT(vm_pid, 0) << r.output;
  // SIGKILL ends a stopped process too, whereas SIGTERM would stay pending until it is continued.
  // It comes before the remaining checks so that a failed assertion cannot skip it.
  kill(vm_pid, SIGKILL);  // the test leaves no process behind

  std::string vm = r.json["vm_name"].s;
  EXPECT_EQ(r.exit_code, 3) << r.output;
  EXPECT_TRUE(r.json["vm_left_running"].b);
  std::string why = "Failed to power off machine; The VM process of '" + vm + "' (pid " +
                    std::to_string(vm_pid) + ") did not answer within 1 seconds (VERR_TIMEOUT)";
  EXPECT_EQ(r.json["vm_power_off_error"].s, why);
  // The failure must not be accompanied by a claim of success.
  EXPECT_EQ(r.output.find("was powered off"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("the task's VM " + vm + " was still running; powering it off failed (" +
                          why + "): it is left running"),
            std::string::npos)
      << r.output;
  ASSERT_EQ(r.json["registered_vms"].items.size(), 1u);
  EXPECT_EQ(r.json["registered_vms"][0].s, vm);
}

// The application would ask for nine temporary exits, but two restarts allow only three runs. Each
// run adds one entry and one exit code, so both lists have three elements.
TEST_F(ClientRunTest, GivingUpKeepsEveryTemporaryExit) {
  RUN r = run({"--max-restarts", "2"}, {"--temporary-exits", "9", "60", "busy"});
  EXPECT_EQ(r.exit_code, 3);
  ASSERT_EQ(r.json["temporary_exits"].items.size(), 3u);
  for (const auto& t : r.json["temporary_exits"].items) {
    EXPECT_EQ(t["delay"].n, 60);
    EXPECT_EQ(t["reason"].s, "busy");
  }
  EXPECT_EQ(ints(r.json["exit_codes"]), (std::vector<int>{0, 0, 0}));
  EXPECT_NE(r.output.find("giving up after 2 restarts (--max-restarts 2)"), std::string::npos);
}

TEST_F(ClientRunTest, UsageErrorsExitWithTwo) {
  // Each case should fail for its own reason, so the other arguments are valid where they matter:
  // /bin/true stands for an application that exists, letting the check of the script or field be
  // reached.
  struct CASE {
    std::vector<std::string> argv;
    const char* message;
  } cases[] = {
      {{"run"}, "JOBDIR is required"},
      {{"run", "JOB", "--frobnicate"}, "not expected: --frobnicate"},
      {{"run", "JOB", "--app", "/nonexistent/app"}, "is not there"},
      {{"run", "JOB", "--wine"}, "--wine needs the Windows program with --app PATH"},
      {{"run", "/nonexistent/job", "--app", "/bin/true"}, "does not exist"},
      {{"run", "JOB", "--app", "/bin/true", "--script", "/nonexistent/script"},
       "cannot read the script"},
      {{"run", "JOB", "--app", "/bin/true", "--script", "BADSCRIPT"}, "line 1: unknown action"},
      {{"run", "JOB", "--app", "/bin/true", "--set", "nosuch=1"}, "unknown field 'nosuch'"},
  };
  std::string bad = script("1 explode\n");
  for (auto c : cases) {
    std::vector<std::string> argv = {build_dir() + "/bin/clientsim"};
    // Only arguments exactly equal to a placeholder are replaced by the real path, so
    // "/nonexistent/job" is passed on unchanged.
    for (auto a : c.argv) argv.push_back(a == "JOB" ? job_ : a == "BADSCRIPT" ? bad : a);
    int code = -1;
    std::string out = run_command(argv[0], argv, dir_, environment(), 30, code);
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  struct stat st;
  EXPECT_NE(stat(slot_.c_str(), &st), 0) << "nothing was prepared";
}

TEST_F(ClientRunTest, SecretsAreNeverShown) {
  // The application sends both values back in a trickle, so they could leak through the client's
  // display of the message as well as through the verbose listing of the settings.
  RUN r = run({"--set", "authenticator=TOPSECRETKEY42", "--set",
               "proxy_info.http_user_passwd=PROXYPASS77", "--verbose"},
              {"--work", "0.5", "--trickle", "echo", "key TOPSECRETKEY42 pw PROXYPASS77"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.find("TOPSECRETKEY42"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("PROXYPASS77"), std::string::npos) << r.output;
  // Proves that the setting was really listed with its value masked; the absence checks alone
  // would also pass if nothing had been printed.
  EXPECT_NE(r.output.find("authenticator=(hidden)"), std::string::npos) << r.output;
  std::string init;
  ASSERT_TRUE(read_small_file(slot_ + "/init_data.xml", init));
  EXPECT_NE(init.find("<authenticator>TOPSECRETKEY42</authenticator>"), std::string::npos)
      << "the application still gets it";
}

TEST_F(ClientRunTest, SystemVSegmentIsRemovedAtTheEnd) {
  RUN r = run({"--shm", "sysv"}, {"--work", "0.5"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(events(), (std::vector<std::string>{"run 1 attached", "finish 0"}));
  std::string init;
  ASSERT_TRUE(read_small_file(slot_ + "/init_data.xml", init));
  size_t p = init.find("<shm_key>");
  ASSERT_NE(p, std::string::npos);
  // The 9 is the length of "<shm_key>"; atoi then stops at the "<" of the end tag.
  int key = std::atoi(init.c_str() + p + 9);
  EXPECT_GT(key, 0);
  // With size 0 and no creation flag, shmget only looks up an existing segment, so a negative
  // result means none has this key any more.
  EXPECT_LT(shmget(key, 0, 0), 0) << "segment " << key << " was left behind";
  struct stat st;
  EXPECT_NE(stat((slot_ + "/keldo_mmap_file").c_str(), &st), 0);
}

// One interrupt makes the client ask the task to quit and wait for it. A task that ignores this is
// killed at the second interrupt, seen as exit code -9. In both cases the client itself ends with
// 130, that is 128 plus SIGINT's number 2.
TEST_F(ClientRunTest, InterruptAsksTheTaskToQuitAndCleansUp) {
  struct CASE {
    const char* name;
    std::vector<std::string> app_args;
    int interrupts;
    std::vector<int> exit_codes;
    std::vector<std::string> events;
  } cases[] = {
      {"quits", {"--work", "60"}, 1, {0}, {"run 1 attached", "quit"}},
      {"ignores quit", {"--work", "60", "--ignore-quit"}, 2, {-SIGKILL}, {"run 1 attached", "quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kill_leftover_apps();
    std::string cmd = "rm -rf '" + slot_ + "' '" + dir_ + "/result.json'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<std::string> argv = command({"--shm", "sysv"}, c.app_args);
    CHILD_PROCESS client;
    std::string error;
    ASSERT_EQ(client.start(argv[0], argv, dir_, environment(), error), 0) << error;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the application's first log line, so that the interrupt meets a running task and
    // the slot's init_data.xml is already written.
    while (events().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(events().empty());
    std::string init;
    ASSERT_TRUE(read_small_file(slot_ + "/init_data.xml", init));
    // The key is taken while the client still runs, so the lookup after its end can show that this
    // very segment was removed.
    int key = std::atoi(init.c_str() + init.find("<shm_key>") + 9);
    for (int i = 0; i < c.interrupts; i++) {
      if (i) {
        // The second Ctrl-C comes once the first has reached the task.
        while (events().size() < 2 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      client.send_signal(SIGINT);
    }
    int st = 0;
    std::string out;
    bool ended = false;
    auto end_by = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!ended && std::chrono::steady_clock::now() < end_by) {
      client.read_output(out);
      ended = client.try_wait(st);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ended);
    client.read_output(out);
    // The client must catch the signal and exit by itself after cleaning up; being ended by SIGINT
    // directly would fail here.
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 130) << out;
    EXPECT_EQ(events(), c.events);
    RUN r;
    read_json(r);
    EXPECT_EQ(r.json["outcome"].s, "interrupted");
    EXPECT_EQ(ints(r.json["exit_codes"]), c.exit_codes);
    EXPECT_NE(out.find("slot: " + slot_), std::string::npos) << out;
    EXPECT_LT(shmget(key, 0, 0), 0) << "segment left behind";
  }
}

TEST_F(ClientRunTest, MissingHeartbeatsAreNoticedByTheApplication) {
  // The application notices the silence after 30 seconds. The 120 seconds of work keep it from
  // finishing first, and the default limit of 90 seconds for the run leaves time for the wait.
  RUN r = run({"--script", script("1 heartbeat off\n"), "--max-restarts", "0"}, {"--work", "120"});
  EXPECT_EQ(r.exit_code, 3) << r.output;
  EXPECT_EQ(events(), (std::vector<std::string>{"run 1 attached", "heartbeat_lost"}));
  ASSERT_EQ(r.json["temporary_exits"].items.size(), 1u);
  EXPECT_EQ(r.json["temporary_exits"][0]["delay"].n, 86400);
  EXPECT_NE(r.output.find("No heartbeat from client for 30 sec"), std::string::npos) << r.output;
}

TEST_F(ClientRunTest, OnATerminalOneLineRefreshesAndKeysAreRequests) {
  std::vector<std::string> argv = command({}, {"--work", "4"});
  std::vector<char*> args;
  // The pointers refer into the strings of argv, which must not change until execv. The list is
  // built before the fork, and execv needs the null pointer at its end.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int master = -1;
  struct winsize ws = {24, 100, 0, 0};
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execv(args[0], args.data());
    // Reached only if execv failed. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  std::string screen;
  // Appends what the terminal shows for the given time. Returns false once reading fails or ends,
  // which happens when the client has closed its side, and true when just the time is up.
  auto read_some = [&](double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      screen.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  // Searches all output so far, so text that appeared earlier is found at once. Gives up after 200
  // rounds of 0.05 seconds, about 10 seconds.
  auto wait_for_text = [&](const std::string& text) {
    for (int i = 0; i < 200 && screen.find(text) == std::string::npos; i++) {
      if (!read_some(0.05)) break;
    }
    return screen.find(text) != std::string::npos;
  };
  EXPECT_TRUE(wait_for_text("keys: s suspend")) << screen;
  EXPECT_TRUE(wait_for_text("started clientsim_taskapp"));
  ASSERT_EQ(write(master, "s", 1), 1);
  EXPECT_TRUE(wait_for_text("request (key s): suspend"));
  EXPECT_TRUE(wait_for_text("SUSPENDED"));
  ASSERT_EQ(write(master, "r", 1), 1);
  EXPECT_TRUE(wait_for_text("request (key r): resume"));
  // Keeps reading until the client closes the terminal, for at most 300 rounds of 0.2 seconds, a
  // minute in all. Without this the client could block on a full terminal buffer and waitpid would
  // not return.
  for (int i = 0; i < 300 && read_some(0.2); i++) {
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  close(master);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << screen;
  EXPECT_NE(screen.find("\r\033[K["), std::string::npos) << "the progress line is redrawn in place";
  EXPECT_EQ(screen.find("% done  cpu"), std::string::npos) << "no plain status lines on a terminal";
  EXPECT_NE(screen.find("task finished with status 0"), std::string::npos);
  EXPECT_EQ(events(), (std::vector<std::string>{"run 1 attached", "suspended", "resumed",
                                                "finish 0"}));
}

TEST_F(ClientRunTest, WithTheRuntimesTestApplication) {
  std::string testapp = build_dir() + "/tests/keldo_testapp";
  if (access(testapp.c_str(), X_OK) != 0) GTEST_SKIP() << "keldo_testapp is not built";
  // The numbers in report_aux return in the checks below in order: CPU time, checkpoint CPU time,
  // fraction done, other pid, bytes sent and received. The watch of 3.5 seconds outlasts the
  // script's last request at 2.2, so each change of status can still be seen.
  std::vector<std::string> argv = {build_dir() + "/bin/clientsim", "run", job_,
                                   "--slot", slot_,
                                   "--app", testapp,
                                   "--vbox-home", dir_ + "/vbox",
                                   "--json", dir_ + "/result.json",
                                   "--script", script("0.8 suspend\n1.6 resume\n2.2 network off\n"),
                                   "--",
                                   "wrapper",
                                   "report_aux:12.5:10:0.45:77:100:200",
                                   "trickle:result:hello there",
                                   "graphics:localhost/graphics",
                                   "rdp:localhost",
                                   "upload:result.txt",
                                   "upload_status:result.txt:5",
                                   "watch:3.5",
                                   "finish_msg:3:all done:notice"};
  RUN r;
  r.output = run_command(argv[0], argv, dir_, environment(), 60, r.exit_code);
  read_json(r);
  // The task did finish, but with status 3, so the client's exit code is 1.
  EXPECT_EQ(r.exit_code, 1) << r.output;
  const JSON_VALUE& j = r.json;
  EXPECT_EQ(j["outcome"].s, "finished");
  EXPECT_EQ(j["status"].n, 3);
  EXPECT_EQ(j["finish_message"].s, "all done");
  EXPECT_EQ(j["cpu_time"].n, 12.5);
  EXPECT_EQ(j["checkpoint_cpu_time"].n, 10);
  EXPECT_EQ(j["fraction_done"].n, 0.45);
  EXPECT_EQ(j["other_pid"].n, 77);
  EXPECT_EQ(j["bytes_sent"].n, 100);
  EXPECT_EQ(j["bytes_received"].n, 200);
  ASSERT_EQ(j["trickles"].items.size(), 1u);
  EXPECT_EQ(j["trickles"][0]["variety"].s, "result");
  EXPECT_EQ(j["trickles"][0]["body"].s, "hello there");
  EXPECT_EQ(j["web_graphics_url"].s, "localhost/graphics");
  EXPECT_EQ(j["remote_desktop_addr"].s, "localhost");
  // The application's own view of keldo_status, as it printed it.
  for (const char* seen : {"wrapper: status suspended=1 quit=0 abort=0",
                           "wrapper: status suspended=0 quit=0 abort=0",
                           "suspend_network=1",
                           "wrapper: upload 0",
                           "wrapper: upload_status 0"}) {
    EXPECT_NE(r.output.find(seen), std::string::npos) << seen << "\n" << r.output;
  }
}
