/*
 * Checks how a task's state passes through small files: the checkpoint, and the progress,
 * completion and trickle files that a guest leaves under "shared". The tests write raw file
 * contents, call the reader or writer, and compare the values, the text logged to stderr and what
 * remains on disk. The fixture moves the process into a temporary directory first, so the relative
 * paths in the tests and in the code under test meet there. Guest files are treated as hostile
 * input: links, FIFOs, zero bytes, overlong lines and numbers out of range each have a case.
 * Trickles end in a fake client that records them.
 */
#include "dravik/task/job_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dravik/test_platform.h"

#include "dravik/task/monitor.h"
#include "runtime/app_ipc.h"
#include "tests/dravik/fake_client.h"
#include "tests/dravik/vm/edit_job.h"

namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh slot directory with a "shared" folder.
class JobStateTest : public ::testing::Test {
 protected:
  // The old working directory is saved before anything changes. mkdtemp replaces the X's in the
  // string itself, so it needs the writable buffer from data(), and tmpl holds the real name
  // afterwards. The working directory belongs to the whole process, so these tests can't run side
  // by side in threads of one process.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "job_state_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    fs::create_directory("shared");
  }
  // Steps out of the directory before deleting it: some systems refuse to remove the current
  // directory, and on others the process would be left in one that no longer exists.
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // Replaces any earlier content. Binary mode keeps line ends as given, which the CR LF cases and
  // the byte counts of the tail cases depend on. The temporary stream closes at the end of the
  // statement, so the text is on disk before the next call reads it.
  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // A missing file reads as an empty string, so a comparison with non-empty text also proves that
  // the file exists.
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path old_cwd_;
  fs::path dir_;
  // GoogleTest builds a new fixture object for each test, so these start fresh every time. Within
  // one test they keep what earlier calls left in them.
  VBOX_VM vm_;
  TASK_OPTIONS task_;
  FAKE_CLIENT client_;
};

TEST_F(JobStateTest, CheckpointRoundTripIsOneLineAndLeavesNoTemporaryFile) {
  vm_.state.pf_host_port = 500;
  vm_.state.remote_desktop_port = 0;
  write_checkpoint(61.5, 40.25, vm_);
  EXPECT_EQ(read_file(CHECKPOINT_FILENAME), "61.500000 40.250000 500 0\n");
  // Lists the whole slot directory, so a temporary file left behind by the write fails the test
  // whatever its name is.
  for (const auto& entry : fs::directory_iterator(".")) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == CHECKPOINT_FILENAME || name == "shared") << name;
  }

  // A later checkpoint replaces the line as a whole.
  vm_.state.remote_desktop_port = 5000;
  write_checkpoint(1200, 900.5, vm_);
  EXPECT_EQ(read_file(CHECKPOINT_FILENAME), "1200.000000 900.500000 500 5000\n");

  double elapsed = -1, cpu = -1;
  VBOX_VM other;
  // A port that differs from the saved one shows that reading overwrites the state: 77 must become
  // 500.
  other.state.pf_host_port = 77;
  read_checkpoint(elapsed, cpu, other);
  EXPECT_EQ(elapsed, 1200);
  EXPECT_EQ(cpu, 900.5);
  EXPECT_EQ(other.state.pf_host_port, 500);
  EXPECT_EQ(other.state.remote_desktop_port, 5000);
}

// A checkpoint counts as a whole or not at all. With "61.5 40.25 500" the first three numbers are
// readable, yet all four results must be 0, so a restart never mixes saved and default values.
// Text after the fourth value does no harm.
TEST_F(JobStateTest, ReadCheckpointAcceptsOnlyFourValues) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    double elapsed, cpu;
    int host_port, rd_port;
  };
  const Case cases[] = {
      {"missing file", nullptr, 0, 0, 0, 0},
      {"three values", "61.5 40.25 500\n", 0, 0, 0, 0},
      {"four values", "61.5 40.25 500 7\n", 61.5, 40.25, 500, 7},
      {"extra text after the fourth", "10 5 1 2 trailing words\n", 10, 5, 1, 2},
      {"garbage", "not a checkpoint\n", 0, 0, 0, 0},
      {"empty", "", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    fs::remove(CHECKPOINT_FILENAME);
    if (c.content) write_file(CHECKPOINT_FILENAME, c.content);
    VBOX_VM vm;
    // The job's own port must not leak into the state as a fallback: without a usable checkpoint
    // the expected host port is 0, not 8080.
    edit_job(vm, [&](VM_JOB_OPTIONS& job) { job.pf_host_port = 8080; });  // never survives
    vm.state.remote_desktop_port = 9;
    // Starting at -1 tells a reader that sets 0 on failure from one that leaves its outputs
    // untouched.
    double elapsed = -1, cpu = -1;
    read_checkpoint(elapsed, cpu, vm);
    EXPECT_EQ(elapsed, c.elapsed) << c.name;
    EXPECT_EQ(cpu, c.cpu) << c.name;
    EXPECT_EQ(vm.state.pf_host_port, c.host_port) << c.name;
    EXPECT_EQ(vm.state.remote_desktop_port, c.rd_port) << c.name;
  }
}

// What a progress file's tail makes of the fraction 0.42 the task had, and whether the value
// is said to be ignored.
TEST_F(JobStateTest, FractionDoneFromTheTailOfTheProgressFile) {
  struct Case {
    const char* name;
    std::string content;
    double expected;
    const char* ignored;  // the value the log line shows; null: no line
  };
  // The tail cases depend on exact lengths. "0.75\n", 28 y's and a line feed make 34 bytes, so the
  // 32-byte tail starts at "75" and that piece must be dropped. "\n0.5\n", 27 y's and a line feed
  // make 33 bytes, so the tail starts right at "0.5". That line is whole because the byte before
  // the tail is a line feed, which means the reader has to take that byte into account.
  const Case cases[] = {
      {"last number wins", "0.1\n0.2\n0.35\n", 0.35, nullptr},
      {"zero and one are values", "0\n", 0, nullptr},
      {"one", "0.5\n1\n", 1, nullptr},
      {"above one is ignored", "0.5\n1.7\n", 0.42, "1.7"},
      {"far above one", "7.5\n", 0.42, "7.5"},
      {"just above one", "1.0000001\n", 0.42, "1.0000001"},
      {"below zero", "-2\n", 0.42, "-2"},
      {"slightly below zero", "-0.5\n", 0.42, "-0.5"},
      {"not a number", "0.6\nnan\n", 0.42, "nan"},
      {"infinite", "inf\n", 0.42, "inf"},
      {"text only", "abc\n", 0.42, "abc"},
      {"no number in the tail", "done\nfinished\n", 0.42, "finished"},
      {"text lines keep the last number", "0.4\nworking\n", 0.4, nullptr},
      {"empty file", "", 0.42, nullptr},
      {"blank lines", "\n  \n", 0.42, nullptr},
      {"short file read from its start", "0.25", 0.25, nullptr},
      {"leading blanks and a line end of CR LF", "   0.75\r\n", 0.75, nullptr},
      {"only the last 32 bytes count", "0.9\n" + std::string(40, 'x') + "\n0.3\n", 0.3, nullptr},
      {"a number before the tail is not seen", "0.9\n" + std::string(40, 'x') + "\n", 0.42,
       nullptr},
      // "0.75" cut by the tail's start would read as 75.
      {"a line cut by the tail's start is no value", "0.75\n" + std::string(28, 'y') + "\n", 0.42,
       "yyyyyyyyyyyyyyyyyyyyyyyyyyyy"},
      {"a line that starts with the tail is whole", "\n0.5\n" + std::string(27, 'y') + "\n", 0.5,
       nullptr},
      {"exactly 32 bytes", "0.5\n" + std::string(27, 'y') + "\n", 0.5, nullptr},
  };
  for (const Case& c : cases) {
    // A new VM for each case, so that nothing remembered in it about values already logged can
    // silence the line that a later case expects.
    VBOX_VM vm;
    task_.fraction_done_filename = "progress";
    write_file("shared/progress", c.content);
    double fraction = 0.42;
    testing::internal::CaptureStderr();
    read_fraction_done(fraction, task_, vm);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_DOUBLE_EQ(fraction, c.expected) << c.name;
    if (c.ignored) {
      EXPECT_NE(log.find(std::string("ignoring progress '") + c.ignored +
                         "' in shared/progress: not a number from 0 to 1\n"),
                std::string::npos)
          << c.name << ": " << log;
    } else {
      // Good values, empty files and a tail holding nothing but a cut line must stay silent.
      EXPECT_EQ(log, "") << c.name;
    }
  }
}

// A guest that keeps writing a value that makes no sense is said once, not once a second; a
// guest that writes ever new ones, ten times in all.
TEST_F(JobStateTest, IgnoredProgressIsLoggedOncePerValueAndTenTimesAtMost) {
  task_.fraction_done_filename = "progress";
  // Feeds the contents to the reader one after another, as a polling loop would, and returns the
  // number of "ignoring progress" lines with the whole log. The calls share vm_ and task_, so what
  // was logged in one call of the lambda still counts in the next.
  auto lines_for = [this](const std::vector<std::string>& contents) {
    testing::internal::CaptureStderr();
    double fraction = 0;
    for (const std::string& c : contents) {
      write_file("shared/progress", c);
      read_fraction_done(fraction, task_, vm_);
    }
    std::string log = testing::internal::GetCapturedStderr();
    size_t n = 0;
    for (size_t p = log.find("ignoring progress"); p != std::string::npos;
         p = log.find("ignoring progress", p + 1)) {
      ++n;
    }
    return std::make_pair(n, log);
  };
  std::vector<std::string> same(100, "7.5\n");
  EXPECT_EQ(lines_for(same).first, 1u) << "the same value every second";

  // Good values between do not make the same bad one news again.
  EXPECT_EQ(lines_for({"0.5\n", "7.5\n", "0.6\n", "7.5\n"}).first, 0u);

  std::vector<std::string> percents;
  // The 99 values from 2 to 100 are all out of range and all different. The 7.5 above used up one
  // of the ten lines, so nine are left. The closing notice is worded differently and isn't
  // counted.
  for (int i = 2; i <= 100; ++i) percents.push_back(std::to_string(i) + "\n");
  auto [n, log] = lines_for(percents);
  EXPECT_EQ(n, 9u) << "ten lines in the run, the first of them above";
  EXPECT_NE(log.find("further progress values that are ignored are not logged\n"),
            std::string::npos)
      << log;
}

TEST_F(JobStateTest, FractionDoneKeepsItsValueWithoutARegularFile) {
  task_.fraction_done_filename = "progress";
  double fraction = 0.42;
  read_fraction_done(fraction, task_, vm_);
  EXPECT_EQ(fraction, 0.42) << "missing file";

  // A link to a host file is never followed (where the host lets the test make one).
  write_file("host_secret", "0.99\n");
  if (make_symlink(fs::absolute("host_secret").string(), "shared/progress")) {
    read_fraction_done(fraction, task_, vm_);
    EXPECT_EQ(fraction, 0.42) << "symbolic link";
    // mkfifo fails if the name is already taken, even by a link, so the link has to go first.
    fs::remove("shared/progress");
  }

#ifndef _WIN32  // Windows has no FIFOs
  // A FIFO with no writer must not block the loop.
  ASSERT_EQ(mkfifo("shared/progress", 0600), 0);
  read_fraction_done(fraction, task_, vm_);
  EXPECT_EQ(fraction, 0.42) << "fifo";
#endif
}

// The completion file's first line and the ending it gives: an empty or blank line, or no
// file, means 0; an int is the status; anything else fails the task with "bad file format".
TEST_F(JobStateTest, CompletionFileStatusAndMessage) {
  const int bad = BAD_COMPLETION_STATUS;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    int status;
    const char* message = "";
  };
  // The zero byte case passes its length, since the literal would otherwise stop at that byte and
  // read as a plain "0". The overlong line is all zeros and would parse as 0, so its length alone
  // makes it bad. 2147483648 is one more than the largest int and must be refused, not wrapped.
  const Case cases[] = {
      {"missing file", std::nullopt, 0},
      {"empty file", "", 0},
      {"empty first line", "\n", 0},
      {"blank first line and a message", "  \t\r\nall done\n", 0, "all done\n"},
      {"success", "0\n", 0},
      {"exit code without a line feed", "3", 3},
      {"blanks around", " 7 \n", 7},
      {"CR LF line end", "7\r\n", 7},
      {"plus sign", "+5\n", 5},
      {"minus sign", "-3\n", -3},
      {"largest int", "2147483647\n", INT_MAX},
      {"smallest int", "-2147483648\n", INT_MIN},
      {"message lines", "7\nfirst\nsecond\n", 7, "first\nsecond\n"},
      {"text", "abc\n", bad},
      {"text with a message", "abc\nmessage\n", bad, "message\n"},
      {"digit then text", "1x\n", bad},
      {"number then text", "12abc\n", bad},
      {"number, blank, words", "  -3 trailing\n", bad},
      {"two numbers", "1 2\n", bad},
      {"decimal point", "1.5\n", bad},
      {"hexadecimal", "0x10\n", bad},
      {"sign alone", "-\n", bad},
      {"two signs", "+-5\n", bad},
      {"above int", "2147483648\n", bad},
      {"below int", "-2147483649\n", bad},
      {"far above int", "99999999999999999999\n", bad},
      {"zero byte after the number", std::string("0\0x\n", 4), bad},
      {"first line too long", std::string(MAX_STATUS_LINE + 1, '0') + "\n", bad},
  };
  task_.completion_trigger_file = "done";
  for (const Case& c : cases) {
    fs::remove("shared/done");
    if (c.content) write_file("shared/done", *c.content);
    // Values that no case expects, so a run that leaves either output untouched fails.
    unsigned long status = 99;
    std::string message = "old";
    testing::internal::CaptureStderr();
    bool ok = read_completion_file_info(status, message, task_, vm_);
    OUTCOME o = completion_outcome(task_, vm_);
    std::string log = testing::internal::GetCapturedStderr();
    // The status travels as unsigned long, where -3 is a huge positive number; the cast back to
    // int restores the sign.
    EXPECT_EQ(static_cast<int>(status), c.status) << c.name;
    EXPECT_EQ(ok, c.status != bad) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    // Compares two truth values, so the error line must appear for a bad status and must be absent
    // for the others.
    EXPECT_EQ(log.find("is not an exit status; the task fails with -126 (bad file format).\n") !=
                  std::string::npos,
              c.status == bad)
        << c.name << ": " << log;
    if (c.content) {
      EXPECT_EQ(o.kind, OUTCOME::FINISH) << c.name;
      EXPECT_EQ(o.status, c.status) << c.name;
      EXPECT_EQ(o.cleanup, OUTCOME::REMOVE) << c.name;
    } else {
      EXPECT_FALSE(o.ends()) << c.name;
    }
  }
}

TEST_F(JobStateTest, CompletionFileIsLookedForUnderShared) {
  // fs::remove deletes a directory only while it is empty, which it still is here.
  fs::remove("shared");
  task_.completion_trigger_file = "done.txt";
  EXPECT_FALSE(completion_file_exists(task_, vm_));
  write_file("done.txt", "0\n");
  EXPECT_FALSE(completion_file_exists(task_, vm_));
  fs::create_directory("shared");
  write_file("shared/done.txt", "0\n");
  EXPECT_TRUE(completion_file_exists(task_, vm_));
}

// The guest's line reaches the log escaped and cut: it cannot forge log lines or flood it.
TEST_F(JobStateTest, CompletionLineInTheLogIsEscapedAndCut) {
  task_.completion_trigger_file = "done";
  // The cut counts the guest's bytes before escaping: "ok", the escape byte, "[2J" and the
  // backslash are 7 bytes, and 57 of the 200 z's bring that to 64. Escaping then lengthens the
  // logged text, as the escape byte turns into four characters and the backslash into two.
  write_file("shared/done", "ok\x1b[2J\\" + std::string(200, 'z') + "\nrest\n");
  unsigned long status = 0;
  std::string message;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_completion_file_info(status, message, task_, vm_));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ERROR: the first line of the completion trigger file done, 'ok\\x1b[2J\\\\" +
                     std::string(57, 'z') + "...', is not an exit status"),
            std::string::npos)
      << log;
}

TEST_F(JobStateTest, CompletionFileThatIsALinkCountsAsMissing) {
  write_file("host_file", "13\nsecret\n");
  if (!make_symlink(fs::absolute("host_file").string(), "shared/done")) {
    GTEST_SKIP() << "this host makes no symbolic links for its user";
  }
  task_.completion_trigger_file = "done";
  // The link's target holds 13 and a message. Getting 0 and an empty message shows that neither
  // came through the link.
  unsigned long status = 99;
  std::string message;
  read_completion_file_info(status, message, task_, vm_);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(message, "");
}

TEST_F(JobStateTest, TrickleTriggersAreSentInJobFileOrderAndDeleted) {
  task_.trickle_triggers = {"first", "second", "absent"};
  write_file("shared/first", "<a>1</a>");
  write_file("shared/second", "<b>2</b>");
  testing::internal::CaptureStderr();
  check_trickle_triggers(task_, client_, vm_);
  std::string log = testing::internal::GetCapturedStderr();
  size_t first = log.find("sent trickle-up of variety first\n");
  size_t second = log.find("sent trickle-up of variety second\n");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_FALSE(fs::exists("shared/first"));
  EXPECT_FALSE(fs::exists("shared/second"));
  // Comparing the full list also proves that "absent", which has no file, sent nothing. The file
  // name serves as the variety and the content as the body.
  EXPECT_EQ(client_.trickles,
            (std::vector<TRICKLE_UP>{{"first", "<a>1</a>"}, {"second", "<b>2</b>"}}));
}

// A trickle the runtime cannot send is said; the guest's file is gone all the same, and its
// body ends at a zero byte, as every text handed to the client.
TEST_F(JobStateTest, TrickleTriggerThatCannotBeSentIsSaidAndDeleted) {
  task_.trickle_triggers = {"score"};
  // 8 bytes of text, the zero byte and "tail" make 13. The explicit length keeps the part after
  // the zero byte, so the file really holds it.
  write_file("shared/score", std::string("<p>7</p>\0tail", 13));
  client_.trickle_result = ERR_WRITE;
  testing::internal::CaptureStderr();
  check_trickle_triggers(task_, client_, vm_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("keldo_send_trickle_up() failed: write() failed\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists("shared/score"));
  EXPECT_EQ(client_.trickles, (std::vector<TRICKLE_UP>{{"score", "<p>7</p>"}}));
}

TEST_F(JobStateTest, TrickleTriggerLinkIsDeletedAndItsTargetNeverSent) {
  write_file("host_secret", "password=hunter2\n");
  if (!make_symlink(fs::absolute("host_secret").string(), "shared/msg") ||
      !make_symlink("/nonexistent/target", "shared/dangling")) {
    GTEST_SKIP() << "this host makes no symbolic links for its user";
  }
  task_.trickle_triggers = {"msg", "dangling"};
  testing::internal::CaptureStderr();
  check_trickle_triggers(task_, client_, vm_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("can't read trickle trigger file msg\n"), std::string::npos) << log;
  // symlink_status looks at the link itself. Plain fs::exists follows it and would report the
  // dangling link as gone even if it were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status("shared/msg")));
  EXPECT_FALSE(fs::exists(fs::symlink_status("shared/dangling")));
  // Deleting must remove the link and leave the host file it points to intact.
  EXPECT_EQ(read_file("host_secret"), "password=hunter2\n");
  EXPECT_TRUE(client_.trickles.empty());
}

#ifndef _WIN32  // Windows has no FIFOs
TEST_F(JobStateTest, TrickleTriggerFifoNeitherBlocksNorSends) {
  ASSERT_EQ(mkfifo("shared/pipe", 0600), 0);
  task_.trickle_triggers = {"pipe"};
  check_trickle_triggers(task_, client_, vm_);
  EXPECT_TRUE(client_.trickles.empty());
}
#endif

// The period runs from the last trickle sent, and the call moves that mark through its last
// argument. With a period of 3600, 3599 is too early and 3600 sends and sets the mark to 3600. At
// 7199 just 3599 seconds have passed since then, so nothing more goes out.
TEST_F(JobStateTest, PeriodicTrickleCarriesTheElapsedTime) {
  double last = 0;
  check_trickle_period(client_, 3599, 3600, last);
  EXPECT_TRUE(client_.trickles.empty());
  testing::internal::CaptureStderr();
  check_trickle_period(client_, 3600, 3600, last);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Status Report: Trickle-Up Event.\n"), std::string::npos);
  EXPECT_EQ(client_.trickles,
            (std::vector<TRICKLE_UP>{{"cpu_time", "<cpu_time>3600.000000</cpu_time>"}}));
  EXPECT_EQ(last, 3600);
  check_trickle_period(client_, 7199, 3600, last);
  EXPECT_EQ(client_.trickles.size(), 1u);
}

// The first number that differs decides: 8.0.0 is newer than 7.2.16 despite its smaller minor and
// release, and 7.1.99 is older despite its larger release. An equal version isn't newer.
TEST(ClientVersionTest, StrictlyNewerNumberByNumber) {
  struct Case {
    int major, minor, release;
    bool newer;
  };
  const Case cases[] = {
      {7, 2, 16, false}, {7, 2, 17, true},  {7, 3, 0, true},
      {8, 0, 0, true},   {7, 1, 99, false}, {6, 9, 99, false},
  };
  for (const Case& c : cases) {
    APP_INIT_DATA aid;
    aid.major_version = c.major;
    aid.minor_version = c.minor;
    aid.release = c.release;
    EXPECT_EQ(is_keldo_client_version_newer(aid, 7, 2, 16), c.newer)
        << c.major << "." << c.minor << "." << c.release;
  }
}

}  // namespace
