// The command runner: argument vectors from templates, results from output, retries, notes,
// time-outs, traces, and that values reach the tool unchanged.

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "dravik/vm/vbm_command.h"
#include "dravik/vm/vbox_vm.h"
#include "support/error_numbers.h"
#include "tests/dravik/vm/vboxsim_fixture.h"

namespace {

// What a POSIX shell prints for `script`.
std::string shell_output(const std::string& script) {
  // The script passes through two shells: popen starts one, which runs the `/bin/sh -c` named
  // here. shell_quote makes the script a single word for the outer shell, so `$`, quotes and
  // newlines in it are acted on by the inner shell alone. Only standard output is collected, and
  // the script's exit status is dropped.
  std::string got;
  FILE* p = popen(("/bin/sh -c " + shell_quote(script)).c_str(), "r");
  if (!p) return "(popen failed)";
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) got.append(buf, n);
  pclose(p);
  return got;
}

using vboxsim_test::Argv;
using vboxsim_test::read_file;
using vboxsim_test::show;

// ---- Templates -----------------------------------------------------------------------------

TEST(VbmCommand, SplitsTemplatesAndQuotesValuesForTheText) {
  // Each case fixes two views of one command: `args`, the vector the tool is given, and `text`,
  // the line shown to people. A value always stays within one argument, whatever blanks or quotes
  // it holds. In the text, a placeholder inside double quotes keeps them and gets backslashes
  // before `"`, `$` and a backquote; a bare one goes through single quotes when it needs them, so
  // `it's` becomes `'it'\''s'`.
  struct Case {
    const char* tmpl;
    std::string value;
    Argv args;
    std::string text;
  } cases[] = {
      {"list hostinfo ", "", {"list", "hostinfo"}, "list hostinfo "},
      {"modifyvm \"{v}\" --cpus 2 ",
       "keldo_x",
       {"modifyvm", "keldo_x", "--cpus", "2"},
       "modifyvm \"keldo_x\" --cpus 2 "},
      {"modifyvm \"{v}\" --description \"d\" ",
       "a b \"c\" $(touch x) `id` ;\n'q'",
       {"modifyvm", "a b \"c\" $(touch x) `id` ;\n'q'", "--description", "d"},
       "modifyvm \"a b \\\"c\\\" \\$(touch x) \\`id\\` ;\n'q'\" --description \"d\" "},
      {"modifyvm x --cpus {v} ",
       "2 ; rm -rf /",
       {"modifyvm", "x", "--cpus", "2 ; rm -rf /"},
       "modifyvm x --cpus '2 ; rm -rf /' "},
      {"modifyvm x --cpus {v} ",
       "it's",
       {"modifyvm", "x", "--cpus", "it's"},
       "modifyvm x --cpus 'it'\\''s' "},
      {"modifyvm x --cpus {v} ", "", {"modifyvm", "x", "--cpus", ""}, "modifyvm x --cpus '' "},
      {"storageattach x --setuuid \"\" --medium \"{v}/disk.vdi\" ",
       "/slot dir",
       {"storageattach", "x", "--setuuid", "", "--medium", "/slot dir/disk.vdi"},
       "storageattach x --setuuid \"\" --medium \"/slot dir/disk.vdi\" "},
      {"bandwidthctl \"{v}\" add \"{v}_net\" ",
       "n\xc3\xa9",
       {"bandwidthctl", "n\xc3\xa9", "add", "n\xc3\xa9_net"},
       "bandwidthctl \"n\xc3\xa9\" add \"n\xc3\xa9_net\" "},
      {"snapshot \"{v}\" take keldo_{n}",
       "vm",
       {"snapshot", "vm", "take", "keldo_{n}"},
       "snapshot \"vm\" take keldo_{n}"},
      {"x --value {v}", "{v}", {"x", "--value", "{v}"}, "x --value '{v}'"},
  };
  // The last two cases guard the substitution itself. A placeholder with no value in the list,
  // `{n}`, stays literal, and a value that looks like a placeholder is not expanded again: `{v}`
  // given for `{v}` ends as the argument `{v}`.
  for (const Case& c : cases) {
    VBM_COMMAND command = vbm_command(c.tmpl, {{"v", c.value}});
    EXPECT_EQ(command.args, c.args) << c.tmpl << " got " << show(command.args);
    EXPECT_EQ(command.text, c.text) << c.tmpl;
  }
}

// Words made only of characters without meaning to a shell stay bare, which keeps logged commands
// readable. An empty word needs `''` or it would vanish from the line. A lone quote becomes
// `''\'''`: an empty quoted string, an escaped quote, and another empty quoted string.
TEST(VbmCommand, ShellQuoting) {
  EXPECT_EQ(shell_quote("keldo_0123-a.b/c:d,e=f+g@h%"), "keldo_0123-a.b/c:d,e=f+g@h%");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  EXPECT_EQ(shell_quote("'"), "''\\'''");
  EXPECT_EQ(shell_join({"VBoxManage", "-q", "list", "a b", ""}), "VBoxManage -q list 'a b' ''");
}

// The text of a command, pasted into a shell, must run exactly its argument vector.
TEST(VbmCommand, TextRunsTheSameArgumentsInAShell) {
  const std::string hostile = "a \"b\" 'c' $(echo X) `echo Y` ; & | > < \\ \n * ~ ! # \xc3\xa9";
  // The value is used in three ways: alone in double quotes, bare, and joined to a suffix. The
  // empty `""` argument checks that empty words survive too. The leading `p` only stands in for a
  // program name.
  VBM_COMMAND command = vbm_command("p \"{v}\" {v} \"{v}_x\" --e \"\" ", {{"v", hostile}});
  // substr(2) drops the `p ` so that the loop sees just the arguments. The brackets around each
  // one make empty arguments and wrong splits visible: `a b` split in two would print `[a][b]` and
  // not `[a b]`.
  std::string script = "for a in " + command.text.substr(2) + "; do printf '[%s]' \"$a\"; done";
  std::string expected;
  // Starts at 1 to leave out `p`, matching the text cut above.
  for (size_t i = 1; i < command.args.size(); ++i) expected += "[" + command.args[i] + "]";
  std::string got = shell_output(script);
  EXPECT_EQ(got, expected);
}

// ---- Results from canned outputs -----------------------------------------------------------

class RunnerOutputTest : public vboxsim_test::VboxsimTest {
 protected:
  // Puts a VBoxManage that runs the shell `script` first on PATH, from the folder `name` of the
  // test's directory.
  void use_fake_tool(const std::string& name, const std::string& script) {
    // The PATH of the test process itself is changed, since that is where the runner looks for
    // VBoxManage. /usr/bin and /bin stay behind the new folder because the scripts call tools such
    // as cut, grep and tr.
    std::string bin = dir() + "/" + name;
    mkdir(bin.c_str(), 0755);
    vboxsim_test::write_file(bin + "/VBoxManage", script, 0755);
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  }
};

// Captured shapes of what real VBoxManage prints, with its exit status.
TEST_F(RunnerOutputTest, ResultFromTheCodeTheExitStatusAndErrorLines) {
  const int no_code = VBM_FAILED_WITHOUT_CODE;
  // The order of precedence these cases pin down: RPC_S_SERVER_UNAVAILABLE anywhere in the output
  // wins, even with exit 0 or next to another code. Then the first hexadecimal code in parentheses
  // counts, except one that repeats an `exit code N`. With no code, a nonzero exit or an `error:`
  // line gives no_code. The closing parenthesis is not required, so `cut (0x8` yields 8, while
  // `(0xzz)` has no digits and is no code.
  struct Case {
    const char* output;
    int exit_status;
    int result;
  } cases[] = {
      {"ok\n", 0, 0},
      {"VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component\n", 1,
       static_cast<int>(0x80BB0007u)},
      {"error (0x80bb0001) and later (0x80004005)\n", 1, static_cast<int>(0x80BB0001u)},
      // A VM process's exit code repeated in hexadecimal is not the status code.
      {"VBoxManage: error: The virtual machine 'v' has terminated unexpectedly during startup "
       "with exit code 1 (0x1)\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
       "component MachineWrap, interface IMachine\n",
       1, static_cast<int>(0x80004005u)},
      {"with exit code 1 (0x1)\n", 1, no_code},
      {"no exit code here (0x1)\n", 1, 1},
      {"error (0x80bb0001) RPC_S_SERVER_UNAVAILABLE\n", 1, static_cast<int>(0x800706BAu)},
      {"RPC_S_SERVER_UNAVAILABLE (0x80bb0001)\n", 1, static_cast<int>(0x800706BAu)},
      {"RPC_S_SERVER_UNAVAILABLE\n", 0, static_cast<int>(0x800706BAu)},
      {"a code even with exit 0 (0x80004005)\n", 0, static_cast<int>(0x80004005u)},
      {"bad (0xzz) code\n", 0, 0},
      {"bad (0xzz) code\n", 1, no_code},
      {"cut (0x8", 1, 8},
      // A usage error: the usage text, then the error, no code, exit 2.
      {"Usage:\n\nVBoxManage storagectl       <uuid|vmname>\n"
       "                            --name <name>\n"
       "                            [--portcount <1-n>]\n\n"
       "VBoxManage: error: Unknown option: --sataportcount\n",
       2, no_code},
      {"VBoxManage: error: Could not find a controller named 'Hard Disk Controller'\n", 1, no_code},
      {"VBoxManage: error: Invalid bandwidth group type\n", 1, no_code},
      {"VBoxManage: error: printed although the tool exited 0\n", 0, no_code},
      {"", 1, no_code},
      {"", 127, no_code},
      // Answers the tool gives with exit 1.
      {"This machine does not have any snapshots\n", 1, 0},
      // The launcher's warnings on stdout are not errors.
      {"WARNING: Environment variable LOGNAME or USER does not correspond to effective user "
       "id.\n7.1.4r165100\n",
       0, 0},
      {"VBoxManage: error: Failed to create the VirtualBox object!\n"
       "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
       "registered (extended info not available)\n"
       "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
       "start.\n",
       1, static_cast<int>(0x80040154u)},
  };
  for (const Case& c : cases) {
    use_canned_tool(c.output, c.exit_status);
    VBOX_VM vm;
    // Some results are retried even with retry_any off. The 0x80BB0007 case would otherwise wait
    // 1+2+4+8+16 = 31 seconds for its five retries.
    vm.vbm_retry_sleep = [](double) {};
    VBM_COMMAND command = vbm_command("list vms");
    std::string output;
    testing::internal::CaptureStderr();
    int r =
        vm.vbm_popen(command, output,
                     {.label = "probe", .log_errors = false, .retry_any = false, .trace = false});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << c.output << " exit " << c.exit_status;
    // This holds for the retried cases as well: the caller gets the output of one attempt, not
    // that of all attempts joined together.
    EXPECT_EQ(output, c.output) << "output must be exactly the tool's";
    EXPECT_EQ(err, "") << "nothing logged without report_errors";
    // vbm_command returned just `list vms`; vbm_popen puts the program name and `-q` in front, in
    // the caller's own object, in both the text and the arguments. The tests therefore build a new
    // command for each call.
    EXPECT_EQ(command.text, "VBoxManage -q list vms");
    EXPECT_EQ(command.args, (Argv{"VBoxManage", "-q", "list", "vms"}));
  }
}

TEST_F(RunnerOutputTest, ToolThatCannotBeStarted) {
  setenv("PATH", (dir() + "/nothing_here").c_str(), 1);
  VBOX_VM vm;
  VBM_COMMAND command = vbm_command("list vms");
  // A leftover from an earlier call must not pass for the tool's answer, so the runner has to
  // clear the string even when nothing was started.
  std::string output = "stale";
  testing::internal::CaptureStderr();
  int r =
      vm.vbm_popen_raw(VBM_COMMAND{{"VBoxManage", "-q", "list", "vms"}, "x"}, output, VBM_TIMEOUT);
  std::string err = testing::internal::GetCapturedStderr();
  // A start that fails has a result of its own, distinct from VBM_FAILED_WITHOUT_CODE, which
  // stands for a tool that did run. The errno of 2 in the log is ENOENT.
  EXPECT_EQ(r, -108);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(
      std::regex_search(err, std::regex(R"(\(\d+\): vbm_popen popen failed! errno = 2\n)"
                                        R"(.*\(\d+\): ERROR: VBoxManage not found on PATH )")))
      << err;
  EXPECT_NE(err.find("not found on PATH (" + dir() +
                     "/nothing_here): VirtualBox is not installed, or its folder is not on "
                     "PATH.\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(vm.tool_unavailable());

  // The same failure again is not said again; a start that works again is.
  testing::internal::CaptureStderr();
  // The same vm is used on purpose: it remembers that the tool was unavailable, and that memory is
  // what keeps the second failure silent. A new VBOX_VM for each call would lose it.
  vm.vbm_popen_raw(VBM_COMMAND{{"VBoxManage", "-q", "list", "vms"}, "x"}, output, VBM_TIMEOUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  use_fake_tool("ok_bin", "#!/bin/sh\nexit 0\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      vm.vbm_popen_raw(VBM_COMMAND{{"VBoxManage", "-q", "list", "vms"}, "x"}, output, VBM_TIMEOUT),
      0);
  // The recovery is reported once the start succeeds, and the remembered state is cleared with it,
  // so that a later failure counts as a new one.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("VBoxManage can be started again."),
            std::string::npos);
  EXPECT_FALSE(vm.tool_unavailable());
}

// A VBoxManage that is on PATH but cannot be started (its interpreter is missing) fails with
// the same error as none at all: it is not said to be missing.
TEST_F(RunnerOutputTest, ToolOnPathThatCannotStartIsNotCalledMissing) {
  // The file exists and is executable, yet exec fails with ENOENT because of the interpreter named
  // in its first line. The error number alone cannot tell this from an absent tool.
  use_fake_tool("broken_bin", "#!/nonexistent/interpreter\n");
  VBOX_VM vm;
  std::string output;
  testing::internal::CaptureStderr();
  int r =
      vm.vbm_popen_raw(VBM_COMMAND{{"VBoxManage", "-q", "list", "vms"}, "x"}, output, VBM_TIMEOUT);
  std::string err = testing::internal::GetCapturedStderr();
  // The result is the same as for a tool that is not on PATH; only the logged message differs, so
  // callers that test the number treat both alike.
  EXPECT_EQ(r, -108);
  EXPECT_NE(err.find("VBoxManage cannot be started: No such file or directory\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("not found"), std::string::npos) << err;
}

TEST_F(RunnerOutputTest, TheToolRunsWithoutShellStdinOrTranslation) {
  // Reports what it was given: its stdin, locale, process group and parent.
  use_fake_tool("probe_bin",
                "#!/bin/sh\n"
                "if read line; then echo stdin=data; else echo stdin=empty; fi\n"
                "echo lc_all=$LC_ALL\n"
                "echo pgid=$(cut -d' ' -f5 /proc/$$/stat) pid=$$\n"
                "echo to-stderr >&2\n"
                "echo leaked=$(ls -l /proc/$$/fd | grep -c leaked.txt)\n");
  // A locale other than the one the runner sets, so that `lc_all=C.UTF-8` below can only come from
  // the runner. Results are read from the tool's English text, which a translated message would
  // break.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  // A descriptor opened this way passes through fork and exec unless the runner closes it in the
  // child. The script counts links to leaked.txt among its own descriptors, and the expected count
  // is 0.
  FILE* leaked = fopen("leaked.txt", "w");  // without close-on-exec
  VBOX_VM vm;
  VBM_COMMAND command = vbm_command("x");
  std::string output;
  EXPECT_EQ(
      vm.vbm_popen(command, output,
                   {.label = "probe", .log_errors = false, .retry_any = false, .trace = false}),
      0);
  fclose(leaked);
  unsetenv("LC_ALL");
  // `read` fails at once on end of file, so the tool cannot sit waiting for input that nobody will
  // type.
  EXPECT_NE(output.find("stdin=empty\n"), std::string::npos) << output;
  EXPECT_NE(output.find("lc_all=C.UTF-8\n"), std::string::npos) << output;
  // The script writes this line to its standard error; finding it here shows that both streams end
  // up in the one output string, where the error lines and codes are looked for.
  EXPECT_NE(output.find("to-stderr\n"), std::string::npos) << output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output, m, std::regex(R"(pgid=(\d+) pid=(\d+))"))) << output;
  // A process whose group id equals its own pid leads that group. The time-out and stop handling
  // depend on this, since they end the tool and what it started with a single signal to the group.
  EXPECT_EQ(m[1], m[2]) << "the tool leads its own process group";
  EXPECT_NE(output.find("leaked=0\n"), std::string::npos) << "descriptor inherited: " << output;
}

std::string effective_user() {
  // getpwuid returns storage that a later call may overwrite, hence the copy into a string. A user
  // without a password entry gives an empty name, and the tests that need one skip themselves.
  struct passwd* pw = getpwuid(geteuid());
  return pw && pw->pw_name ? pw->pw_name : "";
}

// USER and LOGNAME name the effective user whatever the wrapper inherited; the rest, HOME
// included, is passed on.
TEST_F(RunnerOutputTest, TheToolGetsTheEffectiveUsersNames) {
  const std::string me = effective_user();
  if (me.empty()) GTEST_SKIP() << "no password entry for the effective user";
  use_fake_tool("env_bin",
                "#!/bin/sh\n"
                "echo user=${USER-unset} logname=${LOGNAME-unset} home=$HOME "
                "other=$DRAVIK_PROBE_VAR\n"
                "env | grep -c '^USER=' ; env | grep -c '^LOGNAME='\n");
  const char* saved_user = getenv("USER");
  const char* saved_logname = getenv("LOGNAME");
  const char* saved_home = getenv("HOME");
  // The values are copied because the setenv and unsetenv calls below may invalidate what getenv
  // returned. After this point the saved pointers serve only to tell a variable that was set,
  // perhaps to an empty value, from one that was not.
  std::string user = saved_user ? saved_user : "", logname = saved_logname ? saved_logname : "";
  std::string home = saved_home ? saved_home : "";
  setenv("HOME", "/some/home", 1);
  setenv("DRAVIK_PROBE_VAR", "kept", 1);
  struct Case {
    const char* user;     // null: unset
    const char* logname;  // null: unset
  } cases[] = {{nullptr, nullptr},
               {"someone_else", nullptr},
               {nullptr, "someone_else"},
               {"someone_else", "another"},
               {me.c_str(), me.c_str()}};
  // The cases cover both names missing, either one missing, both wrong and both already right. The
  // expected output is the same for each of them.
  for (const Case& c : cases) {
    c.user ? setenv("USER", c.user, 1) : unsetenv("USER");
    c.logname ? setenv("LOGNAME", c.logname, 1) : unsetenv("LOGNAME");
    VBOX_VM vm;
    VBM_COMMAND command = vbm_command("x");
    std::string output;
    EXPECT_EQ(
        vm.vbm_popen(command, output,
                     {.label = "probe", .log_errors = false, .retry_any = false, .trace = false}),
        0);
    // The two final `1` lines come from the grep counts: each name appears exactly once in what
    // env prints, so the runner replaced the inherited entries and did not add a second one.
    EXPECT_EQ(output, "user=" + me + " logname=" + me + " home=/some/home other=kept\n1\n1\n")
        << (c.user ? c.user : "unset") << " / " << (c.logname ? c.logname : "unset");
    // The corrected names belong in the tool's environment alone. Setting them in the wrapper
    // would leak into whatever else it does afterwards.
    EXPECT_EQ(getenv("USER") ? std::string(getenv("USER")) : "unset", c.user ? c.user : "unset")
        << "the wrapper's own environment is not changed";
  }
  // A variable that was unset at the start is unset again, not left empty, so that later tests
  // find the environment as it was.
  saved_user ? setenv("USER", user.c_str(), 1) : unsetenv("USER");
  saved_logname ? setenv("LOGNAME", logname.c_str(), 1) : unsetenv("LOGNAME");
  saved_home ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
  unsetenv("DRAVIK_PROBE_VAR");
}

// The environment the tool receives, read as the list it is (its /proc environ, which no shell
// has deduplicated): each name once, USER, LOGNAME and LC_ALL corrected, and a name the wrapper
// inherited twice passed on with the value the wrapper's own getenv reads, the first.
TEST_F(RunnerOutputTest, TheToolsEnvironmentNamesEachVariableOnce) {
  const std::string me = effective_user();
  if (me.empty()) GTEST_SKIP() << "no password entry for the effective user";
  use_fake_tool("environ_bin", "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ\n");
  // The working PATH goes first in the list below and `/nowhere` last. If the runner took the last
  // value, the tool and the `tr` in its script could not be found.
  const std::string path = std::string("PATH=") + getenv("PATH");
  // An inherited environment with every kind of repetition, handed over as `environ` is.
  std::vector<std::string> inherited = {
      "USER=someone_else", path,        "LOGNAME=someone_else", "LC_ALL=de_DE.UTF-8",
      "USER=another",      "LOGNAME=x", "LC_ALL=fr_FR.UTF-8",   "DRAVIK_TWICE=first",
      "DRAVIK_TWICE=last", "NO_EQUALS", "DRAVIK_EMPTY=",        "PATH=/nowhere",
  };
  // environ must be an array of pointers that ends in a null one. The pointers lead into the
  // strings of `inherited`, so neither vector may change or go away while environ refers to them.
  // setenv could not build this list, because it keeps one entry per name.
  std::vector<char*> block;
  for (std::string& e : inherited) block.push_back(e.data());
  block.push_back(nullptr);
  char** saved = environ;
  environ = block.data();
  VBOX_VM vm;
  VBM_COMMAND command = vbm_command("x");
  std::string output;
  int r = vm.vbm_popen(command, output,
                       {.label = "probe", .log_errors = false, .retry_any = false, .trace = false});
  // Put back before the first ASSERT, which leaves the test on failure; environ would then point
  // into destroyed vectors.
  environ = saved;
  ASSERT_EQ(r, 0) << output;

  std::map<std::string, std::vector<std::string>> values;  // by name, in order
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    // Every entry handed to the tool has to have the form name=value. This is also what catches
    // NO_EQUALS if it is passed on, since its line has no equals sign.
    ASSERT_NE(eq, std::string::npos) << "an entry without a name: " << line;
    // Splits at the first equals sign only, so a value may contain more of them. Repeated names
    // collect in order of appearance, which lets the checks below see both how often a name occurs
    // and which value was kept.
    values[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  for (const auto& [name, seen] : values) {
    EXPECT_EQ(seen.size(), 1u) << name << " appears " << seen.size() << " times";
  }
  using Values = std::vector<std::string>;
  EXPECT_EQ(values["USER"], Values{me});
  EXPECT_EQ(values["LOGNAME"], Values{me});
  EXPECT_EQ(values["LC_ALL"], Values{"C.UTF-8"});
  EXPECT_EQ(values["DRAVIK_TWICE"], Values{"first"});
  EXPECT_EQ(values["DRAVIK_EMPTY"], Values{""});
  // substr(5) removes `PATH=`, leaving the value that stood first in the inherited list.
  EXPECT_EQ(values["PATH"], Values{path.substr(5)});
  EXPECT_EQ(values.count("NO_EQUALS"), 0u);
}

// True once `pid` is gone (or only a zombie), within `seconds`.
bool gone_within(pid_t pid, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // The state letter follows the command name, which is in parentheses and may itself contain a
    // `)`, so the search runs from the end. In `4711 (sleep) Z 1` the last parenthesis is at index
    // 11 and the state at 13. An empty read means that the process is gone.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    // A zombie has ended already and merely waits for its parent to collect it. For an orphaned
    // helper that is up to another process, so the test does not insist on it.
    if (stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z")) {
      return true;
    }
    // The deadline is tested after the process has been looked at, so there is at least one look
    // even with a limit of zero.
    if (std::chrono::steady_clock::now() >= until) return false;
    usleep(20000);
  }
}

// A tool that hangs, with a process of its own that holds the pipe: at the time-out, or at a
// stop request, the whole group is killed and the call ends.
TEST_F(RunnerOutputTest, HungToolAndWhatItStartedAreKilledAtTheTimeOutOrTheStop) {
  // The background subshell inherits the output pipe. Killing the tool alone would leave the pipe
  // open and the helper alive. Both pids are written to files so that the test can check
  // afterwards that neither survived.
  use_fake_tool("hung_bin", "#!/bin/sh\n(sleep 60; echo late) &\necho $! > '" + dir() +
                                "/helper.pid'\necho $$ > '" + dir() + "/tool.pid'\nsleep 60\n");
  // Static, so that the lambdas can use it without a capture, and atomic because the stopper
  // thread writes it while the runner reads it.
  static std::atomic<bool> stop_now;
  // The two cases separate the causes: in the first the 1-second limit expires with no stop, in
  // the second the stop comes after half a second, long before the 30-second limit. Each has its
  // own result and log line.
  struct Case {
    const char* name;
    unsigned int timeout;
    bool stop;
    int result;
    const char* line;
  } cases[] = {
      {"time-out", 1, false, -182,
       "VBoxManage timed out: probe gave no answer within 1 seconds; its process group was "
       "killed.\n"},
      {"stop", 30, true, VBM_STOPPED,
       "The client asked the task to stop: probe was cut short; its process group was "
       "killed.\n"},
  };
  for (const Case& c : cases) {
    VBOX_VM vm;
    stop_now = false;
    vm.stop_requested = [] { return stop_now.load(); };
    std::thread stopper;
    if (c.stop) {
      stopper = std::thread([] {
        // The delay gives the tool time to start and write its pid files, so that the stop arrives
        // in the middle of a call and not before it.
        usleep(500000);
        stop_now = true;
      });
    }
    VBM_COMMAND command = vbm_command("x");
    std::string output;
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    int r =
        vm.vbm_popen(command, output,
                     {.label = "probe", .log_errors = false, .timeout = c.timeout, .trace = false});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string log = testing::internal::GetCapturedStderr();
    // Joined before the ASSERT further down: destroying a thread that is still joinable ends the
    // whole program.
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(r, c.result) << c.name;
    // retry_any is left at its default, under which ordinary failures are tried again. One retry
    // of the 30-second case, or a wait for the helper's 60-second sleep, would go well past this
    // bound.
    EXPECT_LT(took, 3.0) << c.name << ": no retry after a time-out, no wait for the helper";
    EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
    for (const char* file : {"/tool.pid", "/helper.pid"}) {
      pid_t pid = atoi(read_file(dir() + file).c_str());
      // Without a written pid, atoi gives 0, and gone_within would report that as gone. This check
      // keeps a tool that never started from passing as one that was killed.
      ASSERT_GT(pid, 1) << c.name << file;
      EXPECT_TRUE(gone_within(pid, 2)) << c.name << ": " << file << " outlived the call";
    }
  }
}

// A wrapper ended by a signal while the tool runs takes the tool's group with it.
TEST_F(RunnerOutputTest, FatalSignalWhileTheToolRunsKillsItsGroup) {
  use_fake_tool("hung_bin", "#!/bin/sh\n(sleep 60) &\necho $! > '" + dir() +
                                "/helper.pid'\necho $$ > '" + dir() + "/tool.pid'\nsleep 60\n");
  for (int sig : {SIGTERM, SIGHUP}) {
    // Files from the SIGTERM round would satisfy the polling loop below at once, and the SIGHUP
    // round would then check pids that are already dead.
    unlink((dir() + "/tool.pid").c_str());
    unlink((dir() + "/helper.pid").c_str());
    // The signal has to end a real process, so a child plays the wrapper while the test process
    // stays alive to inspect the result. The handlers are installed in the child only.
    pid_t wrapper = fork();
    ASSERT_GE(wrapper, 0);
    if (wrapper == 0) {
      kill_running_tool_on_fatal_signals();
      VBOX_VM vm;
      VBM_COMMAND command = vbm_command("x");
      std::string output;
      vm.vbm_popen(command, output, {.label = "probe", .log_errors = false, .trace = false});
      // _exit and not exit, so that a child whose call returns does not go on into the test
      // program's own cleanup and reporting.
      _exit(0);
    }
    pid_t tool = 0, helper = 0;
    // Waits up to 250 x 20 ms = 5 seconds. Once both pids are known the tool is certainly running,
    // so the signal hits the wrapper in the middle of its call.
    for (int i = 0; i < 250 && (tool <= 0 || helper <= 0); i++) {
      usleep(20000);
      tool = atoi(read_file(dir() + "/tool.pid").c_str());
      helper = atoi(read_file(dir() + "/helper.pid").c_str());
    }
    ASSERT_GT(tool, 1);
    ASSERT_GT(helper, 1);
    kill(wrapper, sig);
    int status = 0;
    ASSERT_EQ(waitpid(wrapper, &status, 0), wrapper);
    // Dying from the signal itself, and not through an exit after handling it, lets the wrapper's
    // parent see the true cause of death.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
        << "the signal still ends the wrapper as before: " << status;
    EXPECT_TRUE(gone_within(tool, 2)) << strsignal(sig) << ": the tool outlived the wrapper";
    EXPECT_TRUE(gone_within(helper, 2)) << strsignal(sig) << ": its helper outlived the wrapper";
    // Cleans up after a failed expectation. The tool leads its group, so its pid with a minus sign
    // addresses the helper too.
    kill(-tool, SIGKILL);
  }
}

// A process the tool left behind holding the pipe (as a daemon it starts would) must not keep
// the runner waiting for an end of file, even without a time-out.
TEST_F(RunnerOutputTest, LeftoverHoldingThePipeDoesNotHangTheRunner) {
  // The tool itself exits right after `done`, while its background subshell keeps the write end of
  // the pipe open for 30 seconds. A runner that reads until end of file would wait for that
  // subshell.
  use_fake_tool("daemon_bin", "#!/bin/sh\necho started\n(sleep 30; echo late) &\necho $! > '" +
                                  dir() + "/leftover.pid'\necho done\n");
  VBOX_VM vm;
  VBM_COMMAND command = vbm_command("startvm \"x\"");
  std::string output;
  auto start = std::chrono::steady_clock::now();
  // A timeout of 0 sets no limit, so only the exit of the tool itself can end this call.
  int r = vm.vbm_popen(
      command, output,
      {.label = "start VM", .log_errors = false, .retry_any = false, .timeout = 0, .trace = false});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pid_t leftover = atoi(read_file(dir() + "/leftover.pid").c_str());
  if (leftover > 0) {
    pid_t group = getpgid(leftover);  // the tool's own group, which the leftover shares
    // A group of 1 would turn into kill(-1), which signals every process the user may signal, and
    // the test's own group would end the test run. Both are excluded before the kill.
    if (group > 1 && group != getpgrp()) kill(-group, SIGKILL);
  }
  EXPECT_EQ(r, 0);
  // Everything the tool wrote before it exited must still arrive, although the pipe never reached
  // end of file.
  EXPECT_EQ(output, "started\ndone\n");
  EXPECT_LT(took, 5.0);
}

// ---- Against vboxsim ---------------------------------------------------------------------

class RunnerTest : public vboxsim_test::VboxsimTest {
 protected:
  void SetUp() override {
    VboxsimTest::SetUp();
    // Records the delay the runner asks for and does not wait, so the tests can check the back-off
    // schedule exactly and in no time.
    vm.vbm_retry_sleep = [](double seconds) { sleeps().push_back(seconds); };
    // The list is static and outlives each test's fixture object, so the delays of the previous
    // test have to be removed here.
    sleeps().clear();
  }
  // A function with a static local, so that the hook set in SetUp needs no capture to reach the
  // list.
  static std::vector<double>& sleeps() {
    static std::vector<double> s;
    return s;
  }
  VBOX_VM vm;
};

TEST_F(RunnerTest, SessionLockIsRetriedSixTimesWithDoublingDelaysAndOneNote) {
  if (!require_vboxsim()) return;
  // A fault line names the command it applies to, the kind of fault and how often it strikes:
  // `always`, or a count after which the command works again.
  set_faults("list hostinfo lock always\n");
  VBM_COMMAND command = vbm_command("list hostinfo ");
  std::string output;
  testing::internal::CaptureStderr();
  int r = vm.vbm_popen(command, output, {.label = "host info", .retry_any = false});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, static_cast<int>(0x80BB0007u));
  // Six attempts have five gaps between them, and there is no delay after the last. The doubling
  // applies although retry_any is off, because a locked session is expected to clear with time.
  EXPECT_EQ(sleeps(), (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_EQ(calls().size(), 6u);
  const std::string notes =
      "\nNotes:\n\n"
      "Another VirtualBox management application has locked the session for\n"
      "this VM. KELDO cannot properly monitor this VM\n"
      "and so this job will be aborted.\n\n";
  ASSERT_GE(output.size(), notes.size());
  // The notes come after the tool's own output, at the very end of it. The size check before this
  // keeps the subtraction from wrapping around.
  EXPECT_EQ(output.substr(output.size() - notes.size()), notes);
  // First and last occurrence are at the same place, so the note was added once and not once per
  // attempt.
  EXPECT_EQ(output.find("Another VirtualBox"), output.rfind("Another VirtualBox"));
  // The result is logged as a signed number: 0x80BB0007 is 2159738887 unsigned, and less 2^32 that
  // is -2135228409. The name and the hex form follow it.
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex(
          R"(\(\d+\): Error in host info for VM: -2135228409 \(VBOX_E_INVALID_OBJECT_STATE, 0x80BB0007\)\nCommand:\n)"
          R"(VBoxManage -q list hostinfo \nOutput:\n)")))
      << err;
  EXPECT_NE(err.find(notes), std::string::npos);
  // Of the failures that are retried without retry_any in these tests, the locked session is the
  // one that counts as recoverable; the unreachable service does not.
  EXPECT_TRUE(vm.is_virtualbox_error_recoverable(r));
}

TEST_F(RunnerTest, ServiceUnreachableIsRetriedWithItsNote) {
  if (!require_vboxsim()) return;
  set_faults("list hostinfo svc 2\n");
  VBM_COMMAND command = vbm_command("list hostinfo ");
  std::string output;
  int r = vm.vbm_popen(command, output, {.label = "host info", .retry_any = false, .trace = false});
  EXPECT_EQ(r, 0);
  // Two faults mean two delays; the third attempt succeeds and its result 0 is what the caller
  // sees, with nothing left of the earlier failures.
  EXPECT_EQ(sleeps(), (std::vector<double>{1, 2}));
  EXPECT_EQ(output.find("Notes:"), std::string::npos) << "notes only on a logged failure";

  sleeps().clear();
  set_faults("list hostinfo svc always\n");
  VBM_COMMAND again = vbm_command("list hostinfo ");
  r = vm.vbm_popen(again, output,
                   {.label = "host info", .log_errors = false, .retry_any = false, .trace = false});
  EXPECT_EQ(r, static_cast<int>(0x80080005u));
  EXPECT_EQ(sleeps(), (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_EQ(output.find("Notes:"), std::string::npos) << "no notes without report_errors";
  EXPECT_FALSE(vm.is_virtualbox_error_recoverable(r));
}

// On Linux the service fails with XPCOM codes: retried and explained like 0x80080005. A failed
// remote call (NS_ERROR_CALL_FAILED) is an ordinary failure.
TEST_F(RunnerTest, XpcomServiceFailuresAreRetriedWithTheServiceNote) {
  if (!require_vboxsim()) return;
  struct Case {
    const char* name;
    unsigned int code;
    size_t attempts;
  } cases[] = {
      {"NS_ERROR_ABORT", 0x80004004u, 6},
      {"NS_ERROR_FACTORY_NOT_REGISTERED", 0x80040154u, 6},
      {"NS_ERROR_CALL_FAILED", 0x800706BEu, 1},
  };
  for (const Case& c : cases) {
    sleeps().clear();
    mark_calls();
    set_faults(std::string("list hostinfo xpcom ") + c.name + " always\n");
    VBM_COMMAND command = vbm_command("list hostinfo ");
    std::string output;
    testing::internal::CaptureStderr();
    int r =
        vm.vbm_popen(command, output, {.label = "host info", .retry_any = false, .trace = false});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, static_cast<int>(c.code)) << c.name;
    EXPECT_EQ(new_calls().size(), c.attempts) << c.name;
    // log_errors stays on in this test because the note is added only to a logged failure. The
    // captured stderr is discarded, as only the result and the output matter here.
    bool noted = output.find(
                     "\nNotes:\n\nUnable to communicate with VirtualBox.  VirtualBox may "
                     "need to\nbe reinstalled.\n\n") != std::string::npos;
    // The same set of codes decides both things: a code that earns the long retry also earns the
    // service note, and NS_ERROR_CALL_FAILED gets neither.
    EXPECT_EQ(noted, c.attempts > 1) << c.name << ":\n" << output;
    if (c.attempts > 1) {
      EXPECT_EQ(sleeps(), (std::vector<double>{1, 2, 4, 8, 16})) << c.name;
    }
    EXPECT_FALSE(vm.is_virtualbox_error_recoverable(r)) << c.name;
  }
}

// A usage error of the real tool (here an option that no current version has) is a failure:
// logged with our result, retried like any ordinary failure.
TEST_F(RunnerTest, FailureWithoutCodeIsLoggedAndRetriedLikeAnyOther) {
  if (!require_vboxsim()) return;
  VBM_COMMAND command = vbm_command("storagectl \"x\" --name \"c\" --add sata --sataportcount 3");
  std::string output;
  testing::internal::CaptureStderr();
  int r = vm.vbm_popen(command, output, {.label = "add storage controller (fixed disk)"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, VBM_FAILED_WITHOUT_CODE);
  EXPECT_EQ(calls().size(), 6u);
  // An ordinary failure is retried at a steady one second. The doubling delays are kept for the
  // locked session and the unreachable service.
  EXPECT_EQ(sleeps(), (std::vector<double>{1, 1, 1, 1, 1}));
  EXPECT_NE(output.find("VBoxManage: error: Unknown option: --sataportcount"), std::string::npos)
      << output;
  EXPECT_NE(err.find("Error in add storage controller (fixed disk) for VM: -1001 (the tool failed "
                     "without a status code)\nCommand:\n"),
            std::string::npos)
      << err;
  // The trace records the result the runner derived, not the exit status of the process, so it
  // agrees with the number in the error log.
  EXPECT_NE(read_file("vbox_trace.txt").find("Exit Code: -1001\n"), std::string::npos);
}

// The 7.0.18+ launcher warns on stdout when USER/LOGNAME do not name the effective user; the
// tool never sees a reason to.
TEST_F(RunnerTest, NoUserWarningFromCurrentVersions) {
  if (!require_vboxsim()) return;
  const char* saved = getenv("USER");
  std::string user = saved ? saved : "";
  // An unset USER is what would make this version's launcher print its warning. The exact
  // comparison of the output below fails if even one extra line gets in front of the version.
  unsetenv("USER");
  configure("version", "7.0.20");
  VBM_COMMAND command = vbm_command("--version ");
  std::string output;
  int r = vm.vbm_popen(command, output, {.label = "version check", .trace = false});
  saved ? setenv("USER", user.c_str(), 1) : unsetenv("USER");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(output, "7.0.20r163906\n");
}

TEST_F(RunnerTest, OrdinaryFailureRetriedOnlyWithRetryAny) {
  if (!require_vboxsim()) return;
  set_faults("showvminfo machinereadable code 0x80bb0001 always\n");
  VBM_COMMAND once = vbm_command("showvminfo \"x\" --machinereadable ");
  std::string output;
  EXPECT_EQ(
      vm.vbm_popen(once, output,
                   {.label = "state", .log_errors = false, .retry_any = false, .trace = false}),
      static_cast<int>(0x80BB0001u));
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(sleeps().empty());

  VBM_COMMAND retried = vbm_command("showvminfo \"x\" --machinereadable ");
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.vbm_popen(retried, output, {.label = "state", .trace = false}),
            static_cast<int>(0x80BB0001u));
  std::string err = testing::internal::GetCapturedStderr();
  // calls() counts from the start of the test: one from the first command and six from the retried
  // one. The delays are five for the same reason, as the first command asked for none.
  EXPECT_EQ(calls().size(), 7u);
  EXPECT_EQ(sleeps(), (std::vector<double>{1, 1, 1, 1, 1}));
  EXPECT_EQ(output.find("Notes:"), std::string::npos);
  EXPECT_NE(err.find("Error in state for VM: -2135228415 (VBOX_E_OBJECT_NOT_FOUND, 0x80BB0001)\n"),
            std::string::npos)
      << err;
}

TEST_F(RunnerTest, RpcUnavailableOverridesAnyCode) {
  if (!require_vboxsim()) return;
  set_faults("list vms rpc 1\n");
  VBM_COMMAND command = vbm_command("list vms");
  std::string output;
  // The fault is set for a single call. A retry would therefore find a working tool and return 0,
  // so this result also shows that this status is not retried while retry_any is off.
  EXPECT_EQ(vm.vbm_popen(command, output,
                         {.label = "vms", .log_errors = false, .retry_any = false, .trace = false}),
            static_cast<int>(0x800706BAu));
}

TEST_F(RunnerTest, FailuresThenSuccessLeaveOneTraceRecordPerAttempt) {
  if (!require_vboxsim()) return;
  set_faults("list vms code 0x80004005 3\n");
  VBM_COMMAND command = vbm_command("list vms");
  std::string output;
  EXPECT_EQ(vm.vbm_popen(command, output, {.label = "vms", .log_errors = false}), 0);
  std::string replay = read_file("vbox_replay.txt");
  // Three failures and the success make four attempts, each with its own line. The files are
  // written even though log_errors is off, as tracing is a separate option.
  EXPECT_EQ(replay,
            "VBoxManage -q list vms\nVBoxManage -q list vms\n"
            "VBoxManage -q list vms\nVBoxManage -q list vms\n");
  std::string trace = read_file("vbox_trace.txt");
  std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+\):\nCommand: VBoxManage -q list vms\n)"
                    R"(Exit Code: (-?\d+)\nOutput:\n)");
  std::vector<std::string> codes;
  // Walks through all records in the order they were written and keeps the captured code of each.
  // A record with a different layout would not match, and its code would be missing from the list.
  for (std::sregex_iterator it(trace.begin(), trace.end(), record), end; it != end; ++it) {
    codes.push_back((*it)[1]);
  }
  // 0x80004005 read as a signed 32-bit number is -2147467259.
  EXPECT_EQ(codes, (std::vector<std::string>{"-2147467259", "-2147467259", "-2147467259", "0"}));
}

TEST_F(RunnerTest, HangPastTheTimeoutIsKilledWithin1Second) {
  if (!require_vboxsim()) return;
  set_faults("list vms hang 30\n");
  VBM_COMMAND command = vbm_command("list vms");
  std::string output;
  auto start = std::chrono::steady_clock::now();
  int r = vm.vbm_popen(
      command, output,
      {.label = "vms", .log_errors = false, .retry_any = false, .timeout = 1, .trace = false});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r, -182);
  // The lower bound shows that the tool got its full second before the kill, the upper one that
  // the kill and the clean-up add less than a second to it.
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(processes_of_home().empty()) << "the killed tool is gone";
  // With no children at all waitpid returns -1. A zombie would be returned by its pid, and a child
  // still running would give 0.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the runner reaped its child itself";
}

// SIGALRM arrives ten times a second in the wrapper; here a thousand times a second.
TEST_F(RunnerTest, InterruptedSystemCallsAreResumed) {
  if (!require_vboxsim()) return;
  struct sigaction sa {};
  // An empty handler and not SIG_IGN: an ignored signal interrupts nothing, whereas one that is
  // handled makes blocking calls return early with EINTR.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: every blocking call sees EINTR
  struct sigaction old;
  sigaction(SIGALRM, &sa, &old);
  // The first value is the interval and the second the time to the first signal, both 1000
  // microseconds.
  struct itimerval timer {
    {0, 1000}, { 0, 1000 }
  };
  setitimer(ITIMER_REAL, &timer, nullptr);
  std::string expected = vboxmanage({"-q", "list", "hostinfo"});
  for (int i = 0; i < 20; ++i) {
    VBM_COMMAND command = vbm_command("list hostinfo ");
    std::string output;
    // If an interrupted read or wait were taken for a failure, the result would not be 0; if it
    // were taken for the end, the output could lack the line looked for next.
    ASSERT_EQ(vm.vbm_popen(command, output, {.label = "host info", .trace = false}), 0);
    EXPECT_NE(output.find("Processor count:"), std::string::npos) << output;
  }
  struct itimerval off {};
  // The timer is stopped before the old handler returns. In the other order a late SIGALRM could
  // meet the default action, which ends the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
}

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  // The descriptor opendir uses is counted as well. It is there on every call, so differences
  // between two counts are right even though each count is one too high.
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

TEST_F(RunnerTest, NoDescriptorOrZombieIsLeftPerCall) {
  if (!require_vboxsim()) return;
  VBM_COMMAND warm = vbm_command("--version ");
  std::string output;
  // A first call may open things that stay open for the life of the process. Taking the baseline
  // after it keeps those from looking like a leak.
  vm.vbm_popen(warm, output, {.label = "version", .log_errors = false, .retry_any = false});
  int before = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    VBM_COMMAND command = vbm_command("--version ");
    // Every second call writes a trace, so both paths through the runner are repeated 25 times. A
    // leak of one descriptor per call on either path would show clearly in the count.
    vm.vbm_popen(
        command, output,
        {.label = "version", .log_errors = false, .retry_any = false, .trace = i % 2 == 0});
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child left to reap";
  EXPECT_EQ(errno, ECHILD);
}

// Values that a shell would act on reach the tool byte for byte and run nothing else.
TEST_F(RunnerTest, HostileValuesReachTheToolUnchanged) {
  if (!require_vboxsim()) return;
  const std::string hostile =
      "x\"y 'z' $(touch pwned1) `touch pwned2` ; touch pwned3 \n touch pwned4 & $HOME \xc3\xa9";
  VBM_COMMAND command =
      vbm_command("showvminfo \"{name}\" --machinereadable ", {{"name", hostile}});
  std::string output;
  vm.vbm_popen(command, output, {.label = "state", .log_errors = false, .retry_any = false});
  std::vector<Argv> all = calls();
  ASSERT_EQ(all.size(), 1u);
  // The recorded vector starts after the program name. The whole value, with its newline and
  // non-ASCII bytes, has to be a single element.
  EXPECT_EQ(all[0], (Argv{"-q", "showvminfo", hostile, "--machinereadable"}));
  // The names are relative, so a command that did run would leave its file in the test's current
  // directory.
  for (const char* f : {"pwned1", "pwned2", "pwned3", "pwned4"}) {
    EXPECT_NE(access(f, F_OK), 0) << f << " was created: a value ran as a command";
  }
  // The replay line, pasted into a shell, gives the same argument vector.
  std::string replay = read_file("vbox_replay.txt");
  ASSERT_FALSE(replay.empty());
  // Removes just the newline that ends the record. The one inside the value is within quotes and
  // belongs to the argument.
  replay.pop_back();
  // `set --` turns the words of the line into positional parameters, and the `--` keeps `-q` from
  // being taken as an option of set itself. Brackets show where each argument begins and ends.
  std::string script = "set -- " + replay.substr(strlen("VBoxManage ")) +
                       "; for a in \"$@\"; do printf '[%s]' \"$a\"; done";
  std::string got = shell_output(script);
  EXPECT_EQ(got, "[-q][showvminfo][" + hostile + "][--machinereadable]");
}

TEST_F(RunnerTest, LaunchHookDoesNothing) { EXPECT_EQ(vm.launch_vboxsvc(), -148); }

}  // namespace

// A logged result carries words: the runtime's text, dravik's own codes, or the status name
// with its hex form; an unknown status still shows its hex form.
TEST(VbmResultTextTest, NamesEachKindOfResult) {
  // Codes the runtime knows get its own text, the runner's special results get a sentence, and
  // 32-bit status values get a name where one is known. 0x80BB00FF has no known name, so only
  // `status` and the hex form are shown, which is still enough to look it up.
  struct CASE {
    int result;
    const char* text;
  } cases[] = {
      {static_cast<int>(0x80BB0007u), "VBOX_E_INVALID_OBJECT_STATE, 0x80BB0007"},
      {static_cast<int>(0x80004005u), "NS_ERROR_FAILURE, 0x80004005"},
      {static_cast<int>(0x80BB00FFu), "status 0x80BB00FF"},
      {static_cast<int>(0xC0000005u), "status 0xC0000005"},
      {VBM_FAILED_WITHOUT_CODE, "the tool failed without a status code"},
      {RUN_NEEDS_CLEAN_ENVIRONMENT, "VirtualBox gave no answer: a clean VM environment is needed"},
      {ERR_TIMEOUT, keldoerror(ERR_TIMEOUT)},
      {-108, keldoerror(-108)},
  };
  for (const CASE& c : cases) EXPECT_EQ(vbm_result_text(c.result), c.text) << c.result;
}
