#include "dravik/task/job_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/app_ipc.h"
#include "tests/dravik/vm/edit_job.h"

namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh slot directory with a "shared" folder.
class JobStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "job_state_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    fs::create_directory("shared");
    elapsed_time = 0;
    trickle_period = 0;
    last_trickle_report_time = 0;
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path old_cwd_;
  fs::path dir_;
  VBOX_VM vm_;
};

TEST_F(JobStateTest, CheckpointRoundTripIsOneLineAndLeavesNoTemporaryFile) {
  vm_.state.pf_host_port = 500;
  vm_.state.remote_desktop_port = 0;
  write_checkpoint(61.5, 40.25, vm_);
  EXPECT_EQ(read_file(CHECKPOINT_FILENAME), "61.500000 40.250000 500 0\n");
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
  other.state.pf_host_port = 77;
  read_checkpoint(elapsed, cpu, other);
  EXPECT_EQ(elapsed, 1200);
  EXPECT_EQ(cpu, 900.5);
  EXPECT_EQ(other.state.pf_host_port, 500);
  EXPECT_EQ(other.state.remote_desktop_port, 5000);
}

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
    edit_job(vm, [&](VM_JOB_OPTIONS& job) { job.pf_host_port = 8080; });  // never survives
    vm.state.remote_desktop_port = 9;
    double elapsed = -1, cpu = -1;
    read_checkpoint(elapsed, cpu, vm);
    EXPECT_EQ(elapsed, c.elapsed) << c.name;
    EXPECT_EQ(cpu, c.cpu) << c.name;
    EXPECT_EQ(vm.state.pf_host_port, c.host_port) << c.name;
    EXPECT_EQ(vm.state.remote_desktop_port, c.rd_port) << c.name;
  }
}

TEST_F(JobStateTest, FractionDoneFromTheTailOfTheProgressFile) {
  struct Case {
    const char* name;
    std::string content;
    double expected;
  };
  const Case cases[] = {
      {"last number wins", "0.1\n0.2\n0.35\n", 0.35},
      {"above one is clamped", "0.5\n1.7\n", 1},
      {"below zero is clamped", "-0.5\n", 0},
      {"no number in the tail", "done\nfinished\n", 0},
      {"text lines keep the last number", "0.4\nworking\n", 0.4},
      {"short file read from its start", "0.25", 0.25},
      {"only the last 32 bytes count",
       "0.9\n" + std::string(40, 'x') + "\n0.3\n", 0.3},
      {"a number before the tail is not seen", "0.9\n" + std::string(40, 'x') + "\n", 0},
      {"nan is not a number", "0.6\nnan\n", 0.6},
      {"leading blanks", "   0.75\n", 0.75},
  };
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.fraction_done_filename = "progress"; });
  for (const Case& c : cases) {
    write_file("shared/progress", c.content);
    double fraction = -1;
    read_fraction_done(fraction, vm_);
    EXPECT_DOUBLE_EQ(fraction, c.expected) << c.name;
  }
}

TEST_F(JobStateTest, FractionDoneKeepsItsValueWithoutARegularFile) {
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.fraction_done_filename = "progress"; });
  double fraction = 0.42;
  read_fraction_done(fraction, vm_);
  EXPECT_EQ(fraction, 0.42) << "missing file";

  // A link to a host file is never followed.
  write_file("host_secret", "0.99\n");
  fs::create_symlink(fs::absolute("host_secret"), "shared/progress");
  read_fraction_done(fraction, vm_);
  EXPECT_EQ(fraction, 0.42) << "symbolic link";
  fs::remove("shared/progress");

  // A FIFO with no writer must not block the loop.
  ASSERT_EQ(mkfifo("shared/progress", 0600), 0);
  read_fraction_done(fraction, vm_);
  EXPECT_EQ(fraction, 0.42) << "fifo";
}

TEST_F(JobStateTest, CompletionFileStatusAndMessage) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    unsigned long status;
    const char* message;
  };
  const Case cases[] = {
      {"success", "0\n", 0, ""},
      {"no number", "finished\n", 0, ""},
      {"exit code", "42\n", 42, ""},
      {"blanks and sign", "  -3 trailing\n", static_cast<unsigned long>(-3L), ""},
      {"message lines", "7\nfirst\nsecond\n", 7, "first\nsecond\n"},
      {"no line feed", "5", 5, ""},
      {"missing file", nullptr, 0, ""},
  };
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.completion_trigger_file = "done"; });
  for (const Case& c : cases) {
    fs::remove("shared/done");
    if (c.content) write_file("shared/done", c.content);
    unsigned long status = 99;
    std::string message = "old";
    read_completion_file_info(status, message, vm_);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(static_cast<int>(status), static_cast<int>(c.status)) << c.name;
  }
}

TEST_F(JobStateTest, CompletionFileThatIsALinkCountsAsMissing) {
  write_file("host_file", "13\nsecret\n");
  fs::create_symlink(fs::absolute("host_file"), "shared/done");
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.completion_trigger_file = "done"; });
  unsigned long status = 99;
  std::string message;
  read_completion_file_info(status, message, vm_);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(message, "");
}

TEST_F(JobStateTest, TrickleTriggersAreSentInJobFileOrderAndDeleted) {
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.trickle_triggers = {"first", "second", "absent"}; });
  write_file("shared/first", "<a>1</a>");
  write_file("shared/second", "<b>2</b>");
  testing::internal::CaptureStderr();
  check_trickle_triggers(vm_);
  std::string log = testing::internal::GetCapturedStderr();
  size_t first = log.find("sent trickle-up of variety first\n");
  size_t second = log.find("sent trickle-up of variety second\n");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_FALSE(fs::exists("shared/first"));
  EXPECT_FALSE(fs::exists("shared/second"));
  // The client collects one file; the later trickle is the one in it.
  EXPECT_EQ(read_file("trickle_up.xml"), "<variety>second</variety>\n<b>2</b>");
}

TEST_F(JobStateTest, TrickleTriggerLinkIsDeletedAndItsTargetNeverSent) {
  write_file("host_secret", "password=hunter2\n");
  fs::create_symlink(fs::absolute("host_secret"), "shared/msg");
  fs::create_symlink("/nonexistent/target", "shared/dangling");
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.trickle_triggers = {"msg", "dangling"}; });
  testing::internal::CaptureStderr();
  check_trickle_triggers(vm_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("can't read trickle trigger file msg\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(fs::symlink_status("shared/msg")));
  EXPECT_FALSE(fs::exists(fs::symlink_status("shared/dangling")));
  EXPECT_EQ(read_file("host_secret"), "password=hunter2\n");
  EXPECT_FALSE(fs::exists("trickle_up.xml"));
}

TEST_F(JobStateTest, TrickleTriggerFifoNeitherBlocksNorSends) {
  ASSERT_EQ(mkfifo("shared/pipe", 0600), 0);
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.trickle_triggers = {"pipe"}; });
  check_trickle_triggers(vm_);
  EXPECT_FALSE(fs::exists("trickle_up.xml"));
}

TEST_F(JobStateTest, PeriodicTrickleCarriesTheElapsedTime) {
  trickle_period = 3600;
  elapsed_time = 3599;
  check_trickle_period();
  EXPECT_FALSE(fs::exists("trickle_up.xml"));
  elapsed_time = 3600;
  testing::internal::CaptureStderr();
  check_trickle_period();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Status Report: Trickle-Up Event.\n"), std::string::npos);
  EXPECT_EQ(read_file("trickle_up.xml"),
            "<variety>cpu_time</variety>\n<cpu_time>3600.000000</cpu_time>");
  fs::remove("trickle_up.xml");
  elapsed_time = 7199;
  check_trickle_period();
  EXPECT_FALSE(fs::exists("trickle_up.xml"));
}

TEST(ClientVersionTest, StrictlyNewerNumberByNumber) {
  struct Case {
    int major, minor, release;
    bool newer;
  };
  const Case cases[] = {
      {7, 2, 16, false}, {7, 2, 17, true}, {7, 3, 0, true},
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
