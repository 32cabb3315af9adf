// The periodic calls that skip the launcher: finding the installation's binary behind PATH's
// launcher script, and which runs go to it and when they fall back to the launcher.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "dravik/vm/vbm_command.h"
#include "dravik/vm/vbox_runner.h"
#include "dravik/vm/vbox_vm.h"
#include "tests/dravik/vm/fake_runner.h"
#include "tests/dravik/vm/vboxsim_fixture.h"

namespace {

using vboxsim_test::read_file;
using vboxsim_test::write_file;

// A launcher with a plain INSTALL_DIR value. Tests edit this text: one replaces the whole
// INSTALL_DIR line, another inserts a line before "APP=", so both must stay findable exactly as
// written after with_dir() has filled in the folder.
constexpr const char* kDebianLauncher =
    "#!/bin/sh\n"
    "PATH=\"/usr/bin:/bin:/usr/sbin:/sbin\"\n"
    "\n"
    "# VirtualBox installation directory\n"
    "INSTALL_DIR=\"{dir}/lib/virtualbox\"\n"
    "\n"
    "SERVER_PID=`ps -U \\`whoami\\` | grep VBoxSVC | awk '{ print $1 }'`\n"
    "APP=`basename $0`\n"
    "case \"$APP\" in\n"
    "    VBoxManage|vboxmanage)\n"
    "        exec \"$INSTALL_DIR/VBoxManage\" \"$@\"\n"
    "        ;;\n"
    "esac\n";

// The vendor's form: INSTALL_DIR only from its configuration file.
constexpr const char* kVendorLauncher =
    "#!/bin/sh\n"
    "PATH=\"/usr/bin:/bin:/usr/sbin:/sbin\"\n"
    "CONFIG=\"{dir}/etc/vbox/vbox.cfg\"\n"
    "test -r \"${CONFIG}\" && . \"${CONFIG}\"\n"
    "APP=`basename $0`\n"
    "case \"$APP\" in\n"
    "  VBoxManage|vboxmanage) exec \"$INSTALL_DIR/VBoxManage\" \"$@\" ;;\n"
    "esac\n";

// Fills in each "{dir}" of a launcher text. The search starts from the beginning after each
// replacement, so `dir` itself must not contain "{dir}", or the loop would not end.
std::string with_dir(std::string text, const std::string& dir) {
  // 5 is the length of "{dir}". A text without the mark comes back unchanged.
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// Copies an ELF executable (the system's `true`) to `to`.
void put_binary(const std::string& to, mode_t mode = 0755) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::string elf = read_file("/bin/true");
  // Proves that the copied file has the ELF magic bytes, which the lookup cases rest on. The
  // literal is in two pieces because E is a hexadecimal digit: "\x7fELF" would be read as one
  // longer escape. A failure here returns from put_binary() alone; the caller goes on.
  ASSERT_EQ(elf.compare(0, 4,
                        "\x7f"
                        "ELF"),
            0);
  write_file(to, elf, mode);
  // chmod() is not subject to the umask, so the file has exactly `mode` whatever umask the test
  // runs under. The cases depend on the difference between 0755 and 0644.
  chmod(to.c_str(), mode);
}

// The counterpart of put_binary() for scripts and configuration files. The default mode makes an
// executable script; configuration files and the file that must not run pass 0644.
void put_text(const std::string& to, const std::string& text, mode_t mode = 0755) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  write_file(to, text, mode);
  chmod(to.c_str(), mode);
}

// Adds nothing to the fixture: the lookup tests need its temporary folder but no controller or
// runner.
class DirectToolTest : public vboxsim_test::VboxsimTest {};

// Each row builds a small installation in a folder of its own, then find_direct_tool() looks at it
// through a PATH string and a configuration file path. Neither the process's PATH nor a VirtualBox
// installed on the machine comes into it.
TEST_F(DirectToolTest, FindsTheBinaryAsTheLauncherDoes) {
  struct Case {
    // Also the name of the case's folder under dir(), so two rows must not share one.
    const char* name;
    // Sets up the case in `d`; PATH is "<d>/first:<d>/bin".
    void (*setup)(const std::string& d);
    const char* path;     // expected, relative to d; "" none
    const char* why_not;  // a part of the reason expected; "" none
  } cases[] = {
      {"DebianLauncher",
       [](const std::string& d) {
         // With d = /t/DebianLauncher the script says
         // INSTALL_DIR="/t/DebianLauncher/lib/virtualbox", and the expected answer is that folder
         // plus "/VBoxManage".
         put_text(d + "/bin/VBoxManage", with_dir(kDebianLauncher, d));
         put_binary(d + "/lib/virtualbox/VBoxManage");
       },
       "/lib/virtualbox/VBoxManage", ""},
      {"LinkToTheLauncherAfterAFileThatCannotRun",
       [](const std::string& d) {
         put_text(d + "/share/virtualbox/VBox.sh", with_dir(kDebianLauncher, d));
         std::filesystem::create_directories(d + "/bin");
         // A relative link target is resolved from the link's own folder, so this leads from
         // <d>/bin to <d>/share/virtualbox/VBox.sh. symlink() creates no folders, hence the
         // create_directories() before it.
         symlink("../share/virtualbox/VBox.sh", (d + "/bin/VBoxManage").c_str());
         put_binary(d + "/lib/virtualbox/VBoxManage");
         // Not executable: posix_spawnp goes on to the next folder.
         put_text(d + "/first/VBoxManage", "#!/bin/sh\n", 0644);
       },
       "/lib/virtualbox/VBoxManage", ""},
      {"VendorLauncherWithItsConfiguration",
       [](const std::string& d) {
         put_text(d + "/bin/VBoxManage", with_dir(kVendorLauncher, d));
         // The value is in single quotes here and in double quotes in the Debian script; both
         // forms have to be understood. The comment line and INSTALL_VER around it must not
         // disturb the reading.
         put_text(d + "/etc/vbox/vbox.cfg",
                  "# VirtualBox installation directory\nINSTALL_DIR='" + d +
                      "/opt/VirtualBox'\nINSTALL_VER='7.2.4'\n",
                  0644);
         put_binary(d + "/opt/VirtualBox/VBoxManage");
       },
       "/opt/VirtualBox/VBoxManage", ""},
      {"ConfigurationTheLauncherDoesNotReadIsIgnored",
       [](const std::string& d) {
         put_text(d + "/bin/VBoxManage", with_dir(kDebianLauncher, d));
         // Both folders hold a runnable binary, so the answer shows which source was believed. The
         // launcher's text does not mention this configuration file, and its own INSTALL_DIR has
         // to win.
         put_text(d + "/etc/vbox/vbox.cfg", "INSTALL_DIR='" + d + "/opt/VirtualBox'\n", 0644);
         put_binary(d + "/opt/VirtualBox/VBoxManage");
         put_binary(d + "/lib/virtualbox/VBoxManage");
       },
       "/lib/virtualbox/VBoxManage", ""},
      {"VendorLauncherWithoutConfiguration",
       [](const std::string& d) {
         put_text(d + "/bin/VBoxManage", with_dir(kVendorLauncher, d));
         // The binary is where the vendor form would have it, but without the configuration file
         // nothing names the folder. The lookup must give a reason and not guess.
         put_binary(d + "/opt/VirtualBox/VBoxManage");
       },
       "", "no plain INSTALL_DIR"},
      {"BinaryMissing",
       [](const std::string& d) { put_text(d + "/bin/VBoxManage", with_dir(kDebianLauncher, d)); },
       "", "is no executable ELF file"},
      {"BinaryIsAScript",
       [](const std::string& d) {
         put_text(d + "/bin/VBoxManage", with_dir(kDebianLauncher, d));
         // Executable but not ELF: the mode alone is not enough. The case after this one is the
         // reverse, a real ELF file without the execute bits.
         put_text(d + "/lib/virtualbox/VBoxManage", "#!/bin/sh\necho hello\n");
       },
       "", "is no executable ELF file"},
      {"BinaryNotExecutable",
       [](const std::string& d) {
         put_text(d + "/bin/VBoxManage", with_dir(kDebianLauncher, d));
         put_binary(d + "/lib/virtualbox/VBoxManage", 0644);
       },
       "", "is no executable ELF file"},
      {"InstallDirTheShellWouldExpand",
       [](const std::string& d) {
         std::string script = with_dir(kDebianLauncher, d);
         std::string line = "INSTALL_DIR=\"" + d + "/lib/virtualbox\"";
         // The line searched for must match kDebianLauncher to the letter: if find() returned
         // npos, replace() would throw. A value with $HOME needs a shell to expand it, so it is
         // refused although a good binary exists in the usual folder.
         script.replace(script.find(line), line.size(), "INSTALL_DIR=\"$HOME/virtualbox\"");
         put_text(d + "/bin/VBoxManage", script);
         put_binary(d + "/lib/virtualbox/VBoxManage");
       },
       "", "no plain INSTALL_DIR"},
      {"ScriptOfAnotherForm",
       [](const std::string& d) {
         // The script does start the right binary, but not by way of INSTALL_DIR. The lookup
         // accepts a known form of launcher and does not try to interpret other scripts.
         put_text(d + "/bin/VBoxManage",
                  "#!/bin/sh\nexec " + d + "/lib/virtualbox/VBoxManage \"$@\"\n");
         put_binary(d + "/lib/virtualbox/VBoxManage");
       },
       "", "does not run \"$INSTALL_DIR/VBoxManage\""},
      {"BinaryOnPathNoLauncher", [](const std::string& d) { put_binary(d + "/bin/VBoxManage"); },
       "", ""},
      {"NothingOnPath", [](const std::string&) {}, "", ""},
  };
  for (const Case& c : cases) {
    std::string d = dir() + "/" + c.name;
    // PATH's first folder exists in every case and is empty in all but one, so the lookup has to
    // pass over it to reach <d>/bin.
    std::filesystem::create_directories(d + "/first");
    c.setup(d);
    std::string path = d + "/first:" + d + "/bin";
    DIRECT_TOOL got = find_direct_tool(path.c_str(), d + "/etc/vbox/vbox.cfg");
    // The row's path is relative to the case's folder: "/lib/virtualbox/VBoxManage" becomes
    // <d>/lib/virtualbox/VBoxManage, while "" stays empty and is not turned into <d>.
    EXPECT_EQ(got.path, *c.path ? d + c.path : "") << c.name;
    if (*c.why_not) {
      EXPECT_NE(got.why_not.find(c.why_not), std::string::npos) << c.name << ": " << got.why_not;
    } else {
      // An empty reason covers more than success. With a binary directly on PATH, or nothing on
      // PATH, both the path and the reason are empty: there is no launcher to get behind, so there
      // is nothing to explain.
      EXPECT_EQ(got.why_not, "") << c.name;
    }
  }
}

// ---- Which runs go direct ----------------------------------------------------------------

class DirectCallsTest : public vboxsim_test::VboxsimTest {
 protected:
  // Points the controller at the fake runner, so no process starts and no retry really waits. The
  // space in the direct path makes the trace test show how a program name is quoted.
  void SetUp() override {
    VboxsimTest::SetUp();
    vm.runner = &fake;
    // The list is static and outlives each test's fixture, so the sleeps of an earlier test have
    // to be dropped before this one counts its own.
    sleeps().clear();
    vm.vbm_retry_sleep = [](double s) { sleeps().push_back(s); };
    fake.direct.path = "/opt/vbox dir/VBoxManage";
  }
  // Runs one command with error logging off and returns the call's result; the output is dropped.
  // `direct` marks the call as one that may skip the launcher, and "probe" is the name that
  // messages about it carry.
  int call(const char* text, bool direct = true) {
    VBM_COMMAND command = vbm_command(text);
    std::string output;
    return vm.vbm_popen(command, output, {.label = "probe", .log_errors = false, .direct = direct});
  }
  // Declared before `vm`, which holds a pointer to it, so it is destroyed after `vm`.
  FAKE_RUNNER fake;
  VBOX_VM vm;
  static std::vector<double>& sleeps() {
    static std::vector<double> s;
    return s;
  }
};

// Follows one controller through eight calls, because the choice of program depends on how the run
// before ended. The fake lists the program of every run, and that list is compared as a whole at
// the end.
TEST_F(DirectCallsTest, DirectOnlyAfterASuccessAndAnyFailureFallsBackAtOnce) {
  const std::string direct = fake.direct.path;
  EXPECT_EQ(call("showvminfo v --machinereadable"), 0);  // nothing has succeeded yet
  EXPECT_EQ(call("showvminfo v --machinereadable"), 0);
  // Makes one direct run fail. The launcher's run of the same command succeeds, so the call
  // returns 0 and the next periodic call may go direct again.
  fake.direct_failures = 1;
  EXPECT_EQ(call("debugvm v statistics"), 0);  // fails direct, answered by the launcher
  EXPECT_EQ(call("showvminfo v --machinereadable"), 0);
  EXPECT_EQ(call("list vms", false), 0);  // a call that is not periodic
  fake.on("showvminfo", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n", false);
  EXPECT_NE(call("showvminfo v --machinereadable"), 0);  // direct, then the launcher, then retries
  fake.on("showvminfo", "name=\"v\"\n");
  EXPECT_EQ(call("showvminfo v --machinereadable"), 0);  // the last call failed: the launcher
  EXPECT_EQ(call("showvminfo v --machinereadable"), 0);

  // One entry a run: the first call by launcher, the second direct, debugvm direct and then by
  // launcher, the state query direct, "list vms" by launcher, then the failing query direct and by
  // launcher. With the five retries and the last two calls that makes 15 runs for eight calls.
  std::vector<std::string> expected_programs = {"VBoxManage", direct,       direct, "VBoxManage",
                                                direct,       "VBoxManage", direct, "VBoxManage"};
  // The failing state query: its first attempt direct and through the launcher, its retries
  // through the launcher only (the previous run failed).
  for (int i = 0; i < 5; ++i) expected_programs.push_back("VBoxManage");
  expected_programs.push_back("VBoxManage");
  expected_programs.push_back(direct);
  EXPECT_EQ(fake.programs, expected_programs);
  // Has to stop the test on a mismatch, since the lines below index into `commands`.
  ASSERT_EQ(fake.commands.size(), expected_programs.size());
  EXPECT_EQ(fake.commands[2], "debugvm v statistics");
  EXPECT_EQ(fake.commands[3], "debugvm v statistics");
  // The fall-back is within the attempt: only the failing query's own retries slept.
  EXPECT_EQ(sleeps().size(), 5u);

  // The trace names the program of each attempt.
  std::string trace = read_file("vbox_trace.txt");
  // The program's name is quoted because of its space, while plain VBoxManage below is not. The
  // trace also shows the -q that the fake's `commands` leave out.
  EXPECT_NE(trace.find("Command: '/opt/vbox dir/VBoxManage' -q debugvm v statistics\n"
                       "Exit Code: " +
                       std::to_string(VBM_FAILED_WITHOUT_CODE) + "\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Command: VBoxManage -q debugvm v statistics\nExit Code: 0\n"),
            std::string::npos);
}

// A direct run that timed out had the call's whole limit: the launcher is not asked to wait as
// long again, and the time-out is the call's answer.
TEST_F(DirectCallsTest, ADirectRunThatTimesOutIsNotRunAgainThroughTheLauncher) {
  // The success that lets the next call go direct; without it the hang would be met by the
  // launcher.
  EXPECT_EQ(call("showvminfo v --machinereadable"), 0);
  fake.hang("showvminfo");
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("showvminfo v --machinereadable"), -182);
  std::string err = testing::internal::GetCapturedStderr();
  // Two runs for two calls: the time-out led neither to the launcher nor to a retry. The message
  // about it appears although call() turns error logging off.
  EXPECT_EQ(fake.programs, (std::vector<std::string>{"VBoxManage", fake.direct.path}));
  EXPECT_NE(err.find("VBoxManage timed out: probe gave no answer"), std::string::npos) << err;
}

TEST_F(DirectCallsTest, NoDirectToolOrOneThatCannotStartKeepsEveryCallOnTheLauncher) {
  // A direct tool that cannot be started is said once and not tried again.
  struct NO_DIRECT_START : FAKE_RUNNER {
    TOOL_RUN run(const std::vector<std::string>& args, unsigned int timeout,
                 const std::function<bool()>& stop) override {
      // The base class runs first so that the attempt is still recorded in `programs`; then the
      // result is changed to look like a program that could not be started. Launcher runs pass
      // through unchanged.
      TOOL_RUN r = FAKE_RUNNER::run(args, timeout, stop);
      if (args[0] != "VBoxManage") r.spawn_error = ENOENT;
      return r;
    }
  } gone;
  gone.direct.path = "/opt/gone/VBoxManage";
  vm.runner = &gone;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call("showvminfo v --machinereadable"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  // Four calls, five runs: the first by launcher, the second direct and then by launcher, the last
  // two by launcher although the run before them succeeded.
  EXPECT_EQ(gone.programs, (std::vector<std::string>{"VBoxManage", "/opt/gone/VBoxManage",
                                                     "VBoxManage", "VBoxManage", "VBoxManage"}));
  EXPECT_NE(err.find("VBoxManage: /opt/gone/VBoxManage cannot be started (No such file or "
                     "directory): every call goes through PATH's VBoxManage from now on.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("popen failed"), std::string::npos) << "the tool itself started";

  // Without a direct tool, nothing changes.
  FAKE_RUNNER plain;
  vm.runner = &plain;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("showvminfo v --machinereadable"), 0);
  EXPECT_EQ(plain.programs, (std::vector<std::string>(3, "VBoxManage")));
}

TEST_F(DirectCallsTest, StartUpSaysWhichFormThePeriodicCallsUse) {
  fake.on("--version", "7.2.4r170995\n");
  fake.on("list systemproperties", "Default Guest Additions ISO:     /x.iso\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.initialize(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("VBoxManage: periodic calls go to /opt/vbox dir/VBoxManage directly.\n"),
            std::string::npos)
      << err;

  // An empty path with a reason: start-up has to print the reason after its own words and close it
  // with a full stop.
  fake.direct = {"", "the launcher's '/x/VBoxManage' is no executable ELF file"};
  VBOX_VM other;
  other.runner = &fake;
  testing::internal::CaptureStderr();
  EXPECT_EQ(other.initialize(), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("VBoxManage: every call goes through PATH's VBoxManage: the launcher's "
                     "'/x/VBoxManage' is no executable ELF file.\n"),
            std::string::npos)
      << err;
}

// ---- The real runner, with a launcher script in front of vboxsim ------------------------

TEST_F(DirectCallsTest, RealRunnerPollGoesDirectAndFallsBackThroughTheLauncher) {
  if (!require_vboxsim()) return;
  std::string d = dir() + "/install";
  // The launcher records each of its runs, then runs the installation's binary: vboxsim's.
  std::string launcher = with_dir(kDebianLauncher, d);
  // The line goes in before the `case`, because exec replaces the shell and nothing after it would
  // run. It writes one line a run, with the arguments joined by spaces, which launcher_runs()
  // counts.
  launcher.insert(launcher.find("APP="), "echo \"$*\" >> '" + d + "/launcher.log'\n");
  put_text(d + "/bin/VBoxManage", launcher);
  std::filesystem::create_directories(d + "/lib/virtualbox");
  ASSERT_EQ(symlink((vboxsim_test::vboxsim_bin_dir() + "/VBoxManage").c_str(),
                    (d + "/lib/virtualbox/VBoxManage").c_str()),
            0);
  // The test's folder comes first so that it wins over a VBoxManage installed on the machine.
  setenv("PATH", (d + "/bin:/usr/bin:/bin").c_str(), 1);
  ASSERT_EQ(spawn_runner().direct_tool().path, d + "/lib/virtualbox/VBoxManage");

  VBOX_VM real;
  real.vbm_retry_sleep = [](double) {};
  auto poll = [&real](std::string* output = nullptr) {
    VBM_COMMAND command = vbm_command("showvminfo dtest --machinereadable");
    std::string out;
    int r = real.vbm_popen(
        command, out,
        {.label = "VM state", .log_errors = false, .retry_any = false, .direct = true});
    if (output) *output = out;
    return r;
  };
  auto launcher_runs = [&d] {
    std::string log = read_file(d + "/launcher.log");
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  };
  // Sent without `direct`, so it goes through the launcher and leaves the log's first line. Its
  // success is also what lets the first poll go direct.
  VBM_COMMAND create =
      vbm_command("createvm --name dtest --basefolder {dir} --register", {{"dir", dir()}});
  std::string out;
  ASSERT_EQ(real.vbm_popen(create, out, {.label = "create"}), 0) << out;
  ASSERT_EQ(launcher_runs(), 1u);
  mark_calls();

  std::string direct_answer, launcher_answer;
  EXPECT_EQ(poll(&direct_answer), 0);
  EXPECT_EQ(poll(), 0);
  EXPECT_EQ(launcher_runs(), 1u) << "the polls after a success go direct";
  // Both polls reached vboxsim while the launcher's log did not grow, which together prove that
  // they skipped the script.
  EXPECT_EQ(new_calls().size(), 2u);
  EXPECT_NE(direct_answer.find("name=\"dtest\""), std::string::npos) << direct_answer;

  // One fault for one run: the direct run uses it up, and the launcher's run of the same query is
  // answered normally. Hence two new calls but one new line in the log.
  set_faults("showvminfo code 0x80004005 1\n");
  mark_calls();
  EXPECT_EQ(poll(&launcher_answer), 0) << "a failed direct run is run again at once";
  EXPECT_EQ(new_calls().size(), 2u);
  EXPECT_EQ(launcher_runs(), 2u);
  std::string log = read_file(d + "/launcher.log");
  // The leading line break ties the match to a whole line, so the launcher was given exactly these
  // arguments, -q included.
  EXPECT_TRUE(log.ends_with("\n-q showvminfo dtest --machinereadable\n")) << log;
  // The caller gets the launcher's answer alone, with nothing of the failed direct run's output
  // mixed in.
  EXPECT_EQ(launcher_answer, direct_answer);
  EXPECT_EQ(poll(), 0);
  EXPECT_EQ(launcher_runs(), 2u) << "direct again after the launcher's success";
}

}  // namespace
