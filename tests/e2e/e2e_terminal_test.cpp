// What a person at a terminal sees first: dravik's options checked before anything is written,
// clientsim's one cause line quoting the wrapper's own specific line, clientsim's verbs on a
// directory that is not a slot, and a standalone run that says what it lacks.
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_harness.h"

namespace fs = std::filesystem;

namespace {

using e2e::contains;
using e2e::read_text;


std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The cause clientsim printed at the end of the task's run.
std::string cause_of(const e2e::TASK& t) {
  std::string out = read_text(t.root / "clientsim.out");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("clientsim: cause: ([^\n]*)"))) return "(none)\n" + out;
  return m[1].str();
}

}  // namespace

// dravik in an empty directory: a wrong command line is refused with one line and the help,
// a failing status and nothing written, as --help and --version write nothing either.
TEST(DravikOptions, CheckedBeforeAnythingIsWritten) {
  struct CASE {
    std::vector<std::string> args;
    int code;
    const char* out;  // first line of standard output
    const char* err;  // first line of standard error
  };
  const char* kHelp = "dravik 7.5.26108 - runs a task inside a VirtualBox VM for the keldo client";
  const CASE cases[] = {
      {{"--help"}, 0, kHelp, ""},
      {{"--version"}, 0, "dravik 7.5.26108", ""},
      {{"--bogus"}, 2, "", "dravik: unknown argument '--bogus'"},
      {{"--nthreads", "abc"},
       2,
       "",
       "dravik: bad value 'abc' of --nthreads: must be a number of CPUs, 0 or more"},
      {{"--nthreads"}, 2, "", "dravik: --nthreads needs a value"},
      {{"--trickle", "-1", "--register_only"},
       2,
       "",
       "dravik: bad value '-1' of --trickle: must be a number of seconds, 0 or more"},
      {{"--register_only", "--help"}, 2, "", "dravik: --help comes alone, without other arguments"},
  };
  e2e::TASK t("options");
  fs::path dir = t.root / "empty";
  for (const CASE& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >../out.txt 2>../err.txt",
                                     e2e::build_dir() + "/bin/dravik"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    int code = -1;
    e2e::run_capture(argv, {"VBOX_USER_HOME=" + t.home.string()}, dir.string(), 30, &code);
    EXPECT_EQ(code, c.code);
    std::string out = read_text(t.root / "out.txt"), err = read_text(t.root / "err.txt");
    EXPECT_EQ(first_line(out), c.out) << out;
    EXPECT_EQ(first_line(err), c.err) << err;
    if (c.code != 0) {
      EXPECT_TRUE(contains(err, "--nthreads N")) << "the help follows:\n" << err;
    }
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
  }
  EXPECT_TRUE(t.calls().empty()) << "VirtualBox is not asked";
}

// A job file that is wrong ends the task with -112 (or -108), and clientsim's cause line quotes
// the wrapper's own line that says what is wrong, not only the code.
TEST(ClientsimCause, QuotesTheJobFilesSpecificLine) {
  struct CASE {
    const char* name;
    std::string job;  // tags inside <vbox_job>, or the whole file when it starts with <job>
    int status;
    const char* cause;  // the start of the cause line
    std::function<void(e2e::TASK&)> prepare = nullptr;  // after the job is written
  };
  const std::string kWithMemory = "<os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>";
  const CASE cases[] = {
      {"negative_duration", "<job_duration>-5</job_duration>", -112,
       "parse_job_file(): bad value '-5' of job_duration: must be a number of seconds, 0 or more"},
      {"text_interval",
       "<unknown_one/><minimum_checkpoint_interval>soon</minimum_checkpoint_interval>", -112,
       "parse_job_file(): bad value 'soon' of minimum_checkpoint_interval:"},
      {"empty_duration", "<job_duration/>", -112,
       "parse_job_file(): <job_duration/> has no value; a number is needed"},
      {"port_out_of_range", "<pf_guest_port>70000</pf_guest_port>", -112,
       "parse_job_file(): bad value '70000' of pf_guest_port:"},
      {"wrong_root", "<job><os_name>Linux26</os_name></job>\n", -112, "parse_job_file(): "},
      {"memory_not_a_number", "<memory_size_mb>lots</memory_size_mb>", -112,
       "parse_job_file(): bad value 'lots' of memory_size_mb: must be a whole number of MB"},
      {"memory_missing", "<os_name>Linux26</os_name>", -112,
       "parse_job_file(): memory_size_mb is missing or empty: must be a whole number of MB"},
      {"memory_empty", "<memory_size_mb></memory_size_mb>", -112,
       "parse_job_file(): memory_size_mb is missing or empty: must be a whole number of MB"},
      {"copy_to_shared_missing",
       "<memory_size_mb>64</memory_size_mb><enable_shared_directory/>"
       "<copy_to_shared>input.txt</copy_to_shared>",
       -112,
       "job file: bad value 'input.txt' of copy_to_shared: the slot directory has no such file"},
      {"disk_image_missing", kWithMemory, -163,
       "ERROR: the disk image vm_image.vdi is missing from the slot directory",
       [](e2e::TASK& t) { fs::remove(t.job / "vm_image.vdi"); }},
      {"disk_image_is_a_directory", kWithMemory, -163,
       "ERROR: the disk image vm_image.vdi is not a regular file (a directory)",
       [](e2e::TASK& t) {
         fs::remove(t.job / "vm_image.vdi");
         fs::create_directories(t.slot / "vm_image.vdi");
       }},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TASK t(std::string("cause-") + c.name);
    t.write_job(c.job, "idle\n");
    if (c.job.rfind("<job>", 0) == 0) std::ofstream(t.job / "vbox_job.xml") << c.job;
    if (c.prepare) c.prepare(t);
    int code = t.run_client("", {"--max-restarts", "0"}, 60);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(t.result["status"].number, c.status);
    std::string cause = cause_of(t);
    EXPECT_EQ(cause.rfind(c.cause, 0), 0u) << cause << "\n" << t.task_log();
    EXPECT_TRUE(contains(cause, "(the task finished with status " + std::to_string(c.status) + ")"))
        << cause;
    // What is wrong is found before VirtualBox is asked to build anything.
    EXPECT_LT(e2e::TASK::find_call(t.calls(), {"createvm"}), 0);
  }
}

// Without VBoxManage on PATH the task is put off (the host lacks VirtualBox, the task is not at
// fault), and the cause names the missing tool and where it was looked for.
TEST(ClientsimCause, MissingVBoxManageIsNamedWithThePathSearched) {
  e2e::TASK t("cause-no-vboxmanage");
  t.write_job("<os_name>Linux26</os_name>", "idle\n");
  fs::path empty = t.root / "no-tools";
  fs::create_directories(empty);
  // clientsim's "system" VirtualBox is whatever PATH holds: here nothing.
  t.extra_env = {"PATH=" + empty.string()};
  int code = t.run_client("", {"--max-restarts", "0", "--vbox", "system"}, 60);
  EXPECT_EQ(code, 3);
  std::string cause = cause_of(t);
  EXPECT_TRUE(contains(
      cause, "the task's log said: ERROR: VBoxManage not found on PATH (" + empty.string() + ")"))
      << cause << "\n"
      << t.task_log();
  EXPECT_EQ(cause.rfind("VirtualBox's VBoxManage is not found on PATH, restarting later.", 0), 0u)
      << cause;
  EXPECT_FALSE(contains(cause, "fopen")) << cause;
}

// A task that gave up after temporary exits: the reason the wrapper gave the client, and the
// line of its log that says what failed.
TEST(ClientsimCause, GivingUpAddsTheLogsLineToTheReason) {
  e2e::TASK t("cause-gave-up");
  t.write_job("<os_name>Linux26</os_name>", "idle\n");
  t.write_faults("--version svc always\n");
  int code = t.run_client("", {"--max-restarts", "0"}, 60);
  EXPECT_EQ(code, 3);
  std::string cause = cause_of(t);
  EXPECT_EQ(cause.rfind("Detection of VM Hypervisor failed. (the wrapper asked to be restarted 1 "
                        "time); the task's log said: Error in version check for VM: ",
                        0),
            0u)
      << cause << "\n"
      << t.task_log();
}

// The verbs refuse a directory that clientsim run did not make, in one line, and leave nothing
// in it (no VirtualBox home, no report page).
TEST(ClientsimVerbs, RefuseADirectoryThatIsNotASlot) {
  e2e::TASK t("not-a-slot");
  fs::path dir = t.root / "plain";
  fs::create_directories(dir);
  std::ofstream(dir / "notes.txt") << "not a slot\n";
  for (std::vector<std::string> verb : {std::vector<std::string>{"status"},
                                        {"suspend"},
                                        {"abort"},
                                        {"clean"},
                                        {"logs"},
                                        {"report"}}) {
    SCOPED_TRACE(verb[0]);
    std::vector<std::string> argv = {e2e::build_dir() + "/bin/clientsim"};
    argv.insert(argv.end(), verb.begin(), verb.end());
    argv.push_back(dir.string());
    int code = -1;
    std::string out =
        e2e::run_capture(argv, {"VBOX_USER_HOME=" + t.home.string()}, t.root.string(), 30, &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "clientsim: " + dir.string() +
                       " is not a slot directory (no clientsim_run.json or init_data.xml in it; "
                       "clientsim run makes slots)\n");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"notes.txt"});
  }
}

// Standalone (no client, no init data) a 64-bit guest cannot get hardware acceleration: the
// task says so and what it needs, not that a client is too old.
TEST(StandaloneRun, SaysItIsStandaloneAndWhatItNeeds) {
  e2e::TASK t("standalone-64");
  t.write_job(
      "<os_name>Linux26_64</os_name><memory_size_mb>64</memory_size_mb>"
      "<job_duration>3</job_duration>",
      "idle\n");
  int code = t.run_standalone({}, 60);
  EXPECT_EQ(code, 0);
  std::string marker = t.slot_file("keldo_temporary_exit");
  EXPECT_TRUE(contains(marker, "Running standalone (no client, no init_data.xml)")) << marker;
  std::string log = t.task_log();
  EXPECT_TRUE(contains(log,
                       "ERROR: Standalone run: the 64-bit guest type Linux26_64 needs "
                       "hardware acceleration"))
      << log;
  EXPECT_FALSE(contains(log, "KELDO")) << log;
  EXPECT_FALSE(contains(marker, "upgrade")) << marker;
  EXPECT_TRUE(t.registered_vms().empty());
}
