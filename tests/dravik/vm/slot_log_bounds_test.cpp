// The command trace and replay files kept within their bounds as the runner writes them: a
// long task's calls on a scripted runner, then what the failure report reads back.

#include "dravik/vm/slot_log_bounds.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/dravik/test_platform.h"

#include "dravik/vm/vbox_vm.h"
#include "tests/dravik/fake_host.h"
#include "tests/dravik/vm/edit_job.h"
#include "tests/dravik/vm/fake_runner.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

class SlotLogBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dravik_bounds_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    vm.runner = &fake;
    vm.host = &host;
    vm.vbm_retry_sleep = [](double) {};
    edit_job(vm, [](VM_JOB_OPTIONS& job) { job.job_vm_name = "keldo_t"; });
    // Each call answers with many lines: a line of the output is no record start.
    std::string output;
    for (int i = 0; i < 400; i++)
      output += "Command: not a record, line " + std::to_string(i) + "\n";
    fake.on("showvminfo", output);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // Runs `showvminfo keldo_t N`, traced.
  int call(int n) {
    VBM_COMMAND command = vbm_command("showvminfo keldo_t {n}", {{"n", std::to_string(n)}});
    std::string output;
    return vm.vbm_popen(command, output, {.log_errors = false});
  }

  FAKE_RUNNER fake;
  FAKE_HOST host;
  VBOX_VM vm;

 private:
  std::string dir_;
  fs::path old_cwd_;
};

TEST_F(SlotLogBoundsTest, TraceKeepsWholeRecordsAtItsStartAndTheLatestAtItsEnd) {
  // Some 16 MB of calls, three times the bound: the trace is cut more than once.
  const int calls = 1300;
  for (int n = 0; n < calls; n++) ASSERT_EQ(call(n), 0);
  std::string trace = read_file("vbox_trace.txt");
  std::string replay = read_file("vbox_replay.txt");
  EXPECT_LE(trace.size(), log_bound_limit(TRACE_LOG_BOUND));
  EXPECT_LE(replay.size(), log_bound_limit(REPLAY_LOG_BOUND));
  EXPECT_GT(log_bytes_left_out(trace, TRACE_LOG_BOUND), log_bound_limit(TRACE_LOG_BOUND));
  EXPECT_EQ(count(trace, " bytes left out here"), 1u);

  // The first part holds whole records: it starts with the first and ends with an output's
  // last line and the record's line feed.
  const std::string record_end = "not a record, line 399\n\n";
  std::size_t marker = trace.find("\n---- ");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_NE(trace.find("\nCommand: VBoxManage -q showvminfo keldo_t 0\n"), std::string::npos);
  EXPECT_EQ(trace.compare(marker + 1 - record_end.size(), record_end.size(), record_end), 0);
  // The recent part starts with a record's prefix line and ends with the last call.
  std::size_t recent = trace.find('\n', marker + 1) + 1;
  EXPECT_EQ(trace.compare(trace.find('\n', recent) + 1, 9, "Command: "), 0);
  const std::string last = "showvminfo keldo_t " + std::to_string(calls - 1);
  EXPECT_NE(trace.find("Command: VBoxManage -q " + last + "\nExit Code: 0\n", trace.size() - 20000),
            std::string::npos);
  EXPECT_EQ(trace.compare(trace.size() - record_end.size(), record_end.size(), record_end), 0);
  EXPECT_EQ(replay.compare(replay.size() - last.size() - 1, last.size() + 1, last + "\n"), 0);

  // What the failure report reads back is the end of the latest record.
  std::string log;
  ASSERT_EQ(vm.get_trace_log(log, true, 8192), 0);
  EXPECT_EQ(log, trace.substr(trace.size() - log.size()));
  EXPECT_EQ(log.compare(log.size() - record_end.size(), record_end.size(), record_end), 0);
}

// A full disk: an append that fails leaves the file as it was; a cut that fails leaves the file
// whole with the new record, over its bound until an append that finds room cuts it.
TEST_F(SlotLogBoundsTest, FullDiskLeavesTheLogWholeAndALaterAppendCutsIt) {
  std::string record(1000, 'x');
  record += '\n';
  std::string full(log_bound_limit(REPLAY_LOG_BOUND) - 10, 'y');
  full.back() = '\n';
  std::ofstream("vbox_replay.txt", std::ios::binary) << full;
  host.fail_writes("vbox_replay.txt");
  EXPECT_EQ(host.append_bounded("vbox_replay.txt", record, REPLAY_LOG_BOUND), ENOSPC);
  EXPECT_EQ(read_file("vbox_replay.txt"), full);

  host.fail_writes("vbox_replay.txt", ENOSPC, 0);
  host.fail_writes("vbox_replay.txt.new");
  EXPECT_EQ(host.append_bounded("vbox_replay.txt", record, REPLAY_LOG_BOUND), ENOSPC);
  EXPECT_EQ(read_file("vbox_replay.txt"), full + record);
  EXPECT_FALSE(fs::exists("vbox_replay.txt.new"));

  host.fail_writes("", ENOSPC, 0);
  EXPECT_EQ(host.append_bounded("vbox_replay.txt", record, REPLAY_LOG_BOUND), 0);
  std::string replay = read_file("vbox_replay.txt");
  EXPECT_LE(replay.size(), log_bound_limit(REPLAY_LOG_BOUND));
  EXPECT_EQ(replay.substr(replay.size() - 2 * record.size()), record + record);
}

}  // namespace
