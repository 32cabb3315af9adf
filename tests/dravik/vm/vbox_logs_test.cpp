// The VM controller's log readers, the slot's log copies, the guest log relay and the
// failure tests, on log files written by the test into a temporary slot.

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_vm.h"
#include "tests/dravik/test_platform.h"
#include "tests/dravik/vm/edit_job.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives "", so a missing file and an empty one look the same to the
// caller. Binary mode keeps carriage returns on Windows, which matters because logs and their
// copies are compared byte for byte.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so the
// bytes are in the file before the next call reads it; a failed open or write is not reported.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void append_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Each search starts one character after the previous hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

// Lines "HH:MM:SS.ffffff filler" until `size` bytes, each 64 bytes long.
std::string numbered_lines(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; i++) {
    char line[80];
    snprintf(line, sizeof(line), "00:00:%02d.%06d line %08d ................................\n",
             i / 1000000 % 60, i % 1000000, i);
    text += line;
  }
  // Cuts the text to exactly `size`, usually in the middle of a line. numbered_lines(100)
  // therefore ends without a line feed, and text appended to such a log first continues its last
  // line.
  text.resize(size);
  return text;
}

// A slot directory as the current directory, with the VM's machine folder and a VirtualBox
// home inside it.
class VboxLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "vbox_logs_test.XXXXXX").string();
    // mkdtemp writes the generated name into the buffer it is given, so slot_ can be taken from
    // tmpl only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    slot_ = tmpl;
    // The controller finds the slot through the current directory: its log copies are expected in
    // slot_ although no test hands it that path.
    fs::current_path(slot_);
    // The VM's name is also the name of the machine folder in vm_log_dir(). The two literals must
    // stay equal, or the controller looks for the log in another folder.
    edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.job_vm_name = "keldo_test"; });
    // Set by hand, because the tests here do not call initialize(), which otherwise chooses this
    // directory.
    vm_.state.vbox_user_home = (slot_ / "home").string();
    fs::create_directories(vm_log_dir());
    fs::create_directories(vm_.state.vbox_user_home);
  }
  void TearDown() override {
    // The slot is left before it is removed, as Windows does not delete a directory that is a
    // process's current one.
    fs::current_path(old_cwd_);
    vm_.state.log_copies.clear();  // Windows removes no directory holding an open file
    fs::remove_all(slot_);
  }

  fs::path vm_log_dir() const { return slot_ / "keldo_test" / "Logs"; }
  fs::path vm_log() const { return vm_log_dir() / "VBox.log"; }
  // get_vm_log() brings this copy up to date when it reads the log, and falls back on it when
  // vm_log() is gone.
  fs::path vm_log_copy() const { return slot_ / "VBox.log"; }

  fs::path old_cwd_;
  fs::path slot_;
  VBOX_VM vm_;
};

TEST_F(VboxLogsTest, TailOfShortLogIsWholeAndOfLongLogStartsAtLineBoundary) {
  std::string short_log = numbered_lines(100);
  write_file(vm_log(), short_log);
  std::string log;
  ASSERT_EQ(vm_.get_vm_log(log, true, 8192), 0);
  EXPECT_EQ(log, short_log);

  std::string long_log = numbered_lines(20000);
  write_file(vm_log(), long_log);
  ASSERT_EQ(vm_.get_vm_log(log, true, 8192), 0);
  // The last 8192 of 20000 bytes begin at byte 11808, inside a line. The expected excerpt
  // therefore starts after the first line feed from there and is a little shorter than the limit.
  std::string tail = long_log.substr(long_log.size() - 8192);
  EXPECT_EQ(log, tail.substr(tail.find('\n') + 1));

  // With false as the second argument the limit does not apply: all 20000 bytes come back.
  ASSERT_EQ(vm_.get_vm_log(log, false, 8192), 0);
  EXPECT_EQ(log, long_log);
  EXPECT_EQ(read_file(vm_log_copy()), long_log);
}

// None of the last 8192 of these 9000 bytes is a line feed, so there is no line start to begin at.
// The call still succeeds and replaces the old text by "" instead of returning part of a line.
TEST_F(VboxLogsTest, TailWithoutLineFeedBecomesEmpty) {
  write_file(vm_log(), std::string(9000, 'x'));
  std::string log = "old";
  ASSERT_EQ(vm_.get_vm_log(log, true, 8192), 0);
  EXPECT_EQ(log, "");
}

TEST_F(VboxLogsTest, MissingSourceUsesStaleCopyAndMissingCopyIsNotFound) {
  std::string log = "unchanged";
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm_.get_vm_log(log, true, 8192), -161);
  EXPECT_EQ(vm_.get_system_log(log, true, 8192), -161);
  EXPECT_EQ(vm_.get_trace_log(log, true, 8192), -161);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "unchanged");
  // A missing source gives the first warning and a look at the slot's copy; a missing copy gives
  // the second one and -161. Both logs go through the two stages here, which makes four lines, and
  // the caller's string is left alone.
  EXPECT_EQ(count(err, " WARNING: Stale VirtualBox VM Log used.\n"), 1u) << err;
  EXPECT_EQ(count(err, " WARNING: Stale VirtualBox VM Log Not Found.\n"), 1u) << err;
  EXPECT_EQ(count(err, " WARNING: Stale VirtualBox System Log used.\n"), 1u) << err;
  EXPECT_EQ(count(err, " WARNING: Stale VirtualBox System Log Not Found.\n"), 1u) << err;
  EXPECT_EQ(count(err, "\n"), 4u) << "the trace log is silent: " << err;

  write_file(vm_log(), "00:00:00.000001 first run\n");
  // This read leaves a copy in the slot, the only place the text can come from once the log has
  // been removed.
  ASSERT_EQ(vm_.get_vm_log(log, false, 8192), 0);
  fs::remove(vm_log());
  if (fs::exists(vm_log())) {
    // Windows' classic deletion, which Wine keeps: a file held open goes once it is closed.
    GTEST_SKIP() << "this host deletes a file held open only once it is closed";
  }
  testing::internal::CaptureStderr();
  ASSERT_EQ(vm_.get_vm_log(log, true, 8192), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "00:00:00.000001 first run\n");
  EXPECT_NE(err.find(" WARNING: Stale VirtualBox VM Log used.\n"), std::string::npos);
  EXPECT_EQ(err.find("Not Found"), std::string::npos);
}

TEST_F(VboxLogsTest, SystemAndTraceLogsAreRead) {
  // The user's VirtualBox home, under a profile whose name is not ASCII (the wrapper's paths
  // are UTF-8).
  fs::path home = slot_ / fs::u8path("Jos\xc3\xa9") / ".VirtualBox";
  fs::create_directories(home);
  // u8string() gives UTF-8 on every platform, whereas string() uses the native code page on
  // Windows. In C++20 its elements are char8_t, hence the copy by iterators into a std::string.
  std::u8string home_text = home.u8string();
  vm_.state.vbox_user_home.assign(home_text.begin(), home_text.end());
  write_file(home / "VBoxSVC.log", "svc line\n");
  write_file(slot_ / "vbox_trace.txt", "trace line\n");
  std::string log;
  ASSERT_EQ(vm_.get_system_log(log, false, 8192), 0);
  EXPECT_EQ(log, "svc line\n");
  EXPECT_EQ(read_file(slot_ / "VBoxSVC.log"), "svc line\n");
  ASSERT_EQ(vm_.get_trace_log(log, true, 8192), 0);
  EXPECT_EQ(log, "trace line\n");
}

// Whatever happens to the source between two reads, the slot's copy ends as a whole copy
// would be.
TEST_F(VboxLogsTest, SlotCopyStaysIdenticalToSourceThroughGrowthRotationAndShrinking) {
  struct STEP {
    const char* what;
    void (*change)(const fs::path& log, const fs::path& copy);
  };
  // The steps share one controller and one pair of files, so each begins with what the one before
  // left, and their order matters: the log has 5000 bytes, then 5021, then 205021 before the first
  // rotation.
  const STEP steps[] = {
      {"first copy",
       [](const fs::path& log, const fs::path&) { write_file(log, numbered_lines(5000)); }},
      {"growth",
       [](const fs::path& log, const fs::path&) { append_file(log, "00:00:09.000000 more\n"); }},
      {"no change", [](const fs::path&, const fs::path&) {}},
      {"growth by a large block",
       [](const fs::path& log, const fs::path&) { append_file(log, numbered_lines(200000)); }},
      {"rotation to a longer log",
       [](const fs::path& log, const fs::path&) {
         fs::rename(log, fs::path(log).concat(".1"));
         // 300000 bytes after 205021: by size alone the new file looks like growth, but appending
         // just the extra bytes to the copy would leave the old log's text in it.
         write_file(log, numbered_lines(300000));
       }},
      {"rotation to a shorter log",
       [](const fs::path& log, const fs::path&) {
         // fs::rename replaces the ".1" file left by the first rotation. concat() changes the path
         // it is called on, so it works on a temporary.
         fs::rename(log, fs::path(log).concat(".1"));
         write_file(log, "00:00:00.000001 new run\n");
       }},
      {"shrunk in place", [](const fs::path& log, const fs::path&) { fs::resize_file(log, 10); }},
      {"rewritten in place, longer",
       [](const fs::path& log, const fs::path&) {
         // Adding `in` to the stream's own `out` mode keeps the file from being truncated. The ten
         // bytes left by the previous step become ten Zs and "tail\n" brings the size to 15, so
         // the file has grown while its old part has changed as well.
         std::ofstream(log, std::ios::binary | std::ios::in) << std::string(10, 'Z');
         append_file(log, "tail\n");
       }},
      {"copy removed", [](const fs::path&, const fs::path& copy) { fs::remove(copy); }},
      {"copy edited", [](const fs::path&, const fs::path& copy) { append_file(copy, "junk"); }},
      {"empty source", [](const fs::path& log, const fs::path&) { write_file(log, ""); }},
      {"growth from empty", [](const fs::path& log, const fs::path&) { append_file(log, "a\n"); }},
  };
  for (const STEP& step : steps) {
    step.change(vm_log(), vm_log_copy());
    std::string log;
    ASSERT_EQ(vm_.get_vm_log(log, true, 8192), 0) << step.what;
    std::string source = read_file(vm_log());
    // The call asked for the tail, yet the copy must be complete: the limit shortens the returned
    // text only.
    EXPECT_TRUE(read_file(vm_log_copy()) == source) << step.what;
    // The excerpt, kept in memory, is the tail a fresh read of the file would give.
    std::string tail = source.substr(source.size() > 8192 ? source.size() - 8192 : 0);
    // A tail of 8077 bytes or more loses everything up to its first line feed; a shorter one is
    // kept whole. The 5000-byte log is thus expected complete, the 300000-byte one from the first
    // line start after byte 291808.
    if (tail.size() >= 8192 - 115) tail.erase(0, tail.find('\n') == std::string::npos
                                                       ? tail.size()
                                                       : tail.find('\n') + 1);
    EXPECT_TRUE(log == tail) << step.what;
    ASSERT_EQ(vm_.get_vm_log(log, true, 16384), 0) << step.what;
    EXPECT_EQ(log.size() <= 16384, true) << step.what;
  }
}

#ifndef _WIN32  // Windows keeps no permission bits, and its VM process is no forked child
TEST_F(VboxLogsTest, CopyKeepsTheSourcePermissions) {
  write_file(vm_log(), "line\n");
  chmod(vm_log().c_str(), 0640);
  std::string log;
  ASSERT_EQ(vm_.get_vm_log(log, true, 8192), 0);
  struct stat st;
  ASSERT_EQ(stat(vm_log_copy().c_str(), &st), 0);
  // The mask removes the file type, which st_mode holds along with the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

#endif

TEST_F(VboxLogsTest, GuestLogRelaysOnlyLinesLaterThanTheLastOne) {
  fs::copy_file(fs::path(DRAVIK_SOURCE_DIR) / "tests/dravik/data/logs/guest_relay.log", vm_log());
  testing::internal::CaptureStderr();
  vm_.dump_vmguestlog_entries();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "\n"), 3u) << err;
  size_t a = err.find(" Guest Log: booting\n");
  size_t b = err.find(" Guest Log: job started\n");
  size_t c = err.find(" Guest Log: job running\n");
  EXPECT_NE(a, std::string::npos) << err;
  EXPECT_NE(b, std::string::npos) << err;
  EXPECT_NE(c, std::string::npos) << err;
  EXPECT_TRUE(a < b && b < c) << err;
  EXPECT_EQ(err.find("VMMDev"), std::string::npos) << "only the part from \"Guest Log:\"";
  EXPECT_EQ(vm_.state.last_guest_log_hour, 0);
  EXPECT_EQ(vm_.state.last_guest_log_minute, 0);
  EXPECT_EQ(vm_.state.last_guest_log_second, 5);
  // Despite the field's name it holds the digits of the fraction as one number: ".250000" gives
  // 250000, not 250.
  EXPECT_EQ(vm_.state.last_guest_log_millisecond, 250000);

  testing::internal::CaptureStderr();
  vm_.dump_vmguestlog_entries();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing is relayed twice";

  // The leading line feed ends the line that was still open at the end of the file. That line had
  // been held back until now, so this pass relays two entries, the completed one and the new one.
  append_file(vm_log(), "\n00:00:06.000001 VMMDev: Guest Log: later\n");
  testing::internal::CaptureStderr();
  vm_.dump_vmguestlog_entries();
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "\n"), 2u) << err;
  EXPECT_NE(err.find(" Guest Log: no line feed yet\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" Guest Log: later\n"), std::string::npos) << err;

  // A restarted VM starts a new log whose stamps are earlier: nothing of it is relayed.
  fs::rename(vm_log(), fs::path(vm_log()).concat(".1"));
  write_file(vm_log(), "00:00:01.000000 VMMDev: Guest Log: new run\n");
  testing::internal::CaptureStderr();
  vm_.dump_vmguestlog_entries();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(VboxLogsTest, GuestLogRelayReadsOnlyTheTail) {
  // The 40000 bytes of filler push the only guest line out of the part that is read. The filler
  // has no "Guest Log:" in it, so output here would mean that the relay went back further than the
  // tail.
  std::string log = "00:00:01.000000 VMMDev: Guest Log: early line\n" + numbered_lines(40000);
  write_file(vm_log(), log);
  testing::internal::CaptureStderr();
  vm_.dump_vmguestlog_entries();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(VboxLogParse, TimeStamps) {
  struct CASE {
    const char* line;
    bool ok;
    vbox::LOG_TIMESTAMP ts;
  };
  // Blanks may stand before a number, and the fraction is taken as a plain integer without
  // scaling, so ".7" is 7 and not 700000. The failing rows have a wrong character, no fraction, a
  // number too large for 32 bits or an early end.
  const CASE cases[] = {
      {"00:00:07.821793 VMMDev: Guest Log: x", true, {0, 0, 7, 821793}},
      {"12:34:56.7 rest", true, {12, 34, 56, 7}},
      {" 1: 2: 3. 4", true, {1, 2, 3, 4}},
      {"xx:00:04.000000 Guest Log:", false, {}},
      {"00:00:04 Guest Log:", false, {}},
      {"00-00-04.1", false, {}},
      {"99999999999:00:00.0", false, {}},
      {"00:00:00.99999999999", false, {}},
      {"", false, {}},
      {"00:00:", false, {}},
  };
  for (const CASE& c : cases) {
    // "00:00:00.99999999999" fails only at its last number. That the hour is still -1 then shows
    // that it is not stored until the whole stamp has been read.
    vbox::LOG_TIMESTAMP ts{-1, -1, -1, -1};
    EXPECT_EQ(vbox::parse_log_timestamp(c.line, ts), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(ts.hour, c.ts.hour) << c.line;
      EXPECT_EQ(ts.minute, c.ts.minute) << c.line;
      EXPECT_EQ(ts.second, c.ts.second) << c.line;
      EXPECT_EQ(ts.fraction, c.ts.fraction) << c.line;
    } else {
      EXPECT_EQ(ts.hour, -1) << "unchanged on failure: " << c.line;
    }
  }
  // Fields count from the hour down, and the comparison is strict: equal stamps are not later,
  // which keeps the last relayed line from being relayed again.
  EXPECT_TRUE(vbox::timestamp_later({0, 0, 1, 0}, {0, 0, 0, 999999}));
  EXPECT_TRUE(vbox::timestamp_later({1, 0, 0, 0}, {0, 59, 59, 999999}));
  EXPECT_FALSE(vbox::timestamp_later({0, 0, 1, 5}, {0, 0, 1, 5}));
  EXPECT_FALSE(vbox::timestamp_later({0, 0, 1, 4}, {0, 0, 1, 5}));
}

TEST(VboxLogParse, GuestEntriesSurviveArbitraryBytes) {
  std::string text;
  // 7919 is odd, so the products run through all 256 byte values, 16 times each in 4096 steps,
  // with zero bytes and line feeds among them.
  for (int i = 0; i < 4096; i++) text += static_cast<char>((i * 7919) % 256);
  text += "\n00:00:01.1 Guest Log: after noise\n";
  vbox::LOG_TIMESTAMP last;
  std::vector<std::string> entries = vbox::new_guest_log_entries(text, last);
  ASSERT_FALSE(entries.empty());
  // Only the last entry is checked, because the noise may yield entries of its own. The text
  // starts at "Guest Log:" and has lost its stamp and line feed.
  EXPECT_EQ(entries.back(), "Guest Log: after noise");
}

TEST_F(VboxLogsTest, FailureTestsReadTheExcerpt) {
  // The values are positions in got[] below, so both must keep the same order. NONE comes last and
  // doubles as the number of tests.
  enum { DISABLED, IN_USE, NOT_SUPPORTED, HOST_MEMORY, GUEST_MEMORY, NONE };
  struct CASE {
    const char* line;
    int which;
  };
  const CASE cases[] = {
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", DISABLED},
      {"VERR_SVM_DISABLED", DISABLED},
      {"VERR_VMX_MSR_VMXON_DISABLED", DISABLED},
      {"VERR_VMX_MSR_SMX_VMXON_DISABLED", DISABLED},
      {"VERR_VMX_MSR_ALL_VMX_DISABLED", DISABLED},
      {"VERR_VMX_MSR_VMX_DISABLED", DISABLED},
      {"VERR_VMX_MSR_LOCKING_FAILED", DISABLED},
      {"VERR_VMX_IN_VMX_ROOT_MODE", IN_USE},
      {"VERR_SVM_IN_USE", IN_USE},
      {"VERR_VMX_NO_VMX", NOT_SUPPORTED},
      {"VERR_SVM_NO_SVM", NOT_SUPPORTED},
      {"VERR_EM_NO_MEMORY", HOST_MEMORY},
      {"VERR_NO_MEMORY", HOST_MEMORY},
      {"VERR_NO_PHYS_MEMORY", HOST_MEMORY},
      {"VERR_NO_PAGE_MEMORY", HOST_MEMORY},
      {"VERR_NO_LOW_MEMORY", HOST_MEMORY},
      {"VERR_GMM_OUT_OF_MEMORY", HOST_MEMORY},
      {"EXIT_OUT_OF_MEMORY", GUEST_MEMORY},
      {"VERR_SOMETHING_ELSE", NONE},
      {"", NONE},
  };
  for (const CASE& c : cases) {
    // The failure tests look at this kept excerpt, so no log file is needed.
    vm_.state.vm_log_excerpt = std::string("00:00:01.000000 VMSetError: ") + c.line + " rc=-1\n";
    bool got[] = {vm_.is_logged_failure_vm_extensions_disabled(),
                  vm_.is_logged_failure_vm_extensions_in_use(),
                  vm_.is_logged_failure_vm_extensions_not_supported(),
                  vm_.is_logged_failure_host_out_of_memory(),
                  vm_.is_logged_failure_guest_job_out_of_memory()};
    // Each row is held against all five tests: its own must be true and the others false.
    // EXIT_OUT_OF_MEMORY and VERR_GMM_OUT_OF_MEMORY share an ending but belong to different tests.
    // For NONE no index matches, so all five must be false.
    for (int i = 0; i < NONE; i++) EXPECT_EQ(got[i], i == c.which) << c.line << " test " << i;
  }
}

TEST_F(VboxLogsTest, DumpWritesTheThreeTailsOnlyWhenAsked) {
  testing::internal::CaptureStderr();
  // The logs are read even with false, hence the warnings about missing files; the argument
  // decides only about headings and tails.
  vm_.dump_hypervisor_logs(false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Hypervisor System Log"), std::string::npos) << err;
  EXPECT_NE(err.find("Stale VirtualBox System Log Not Found"), std::string::npos) << err;

  testing::internal::CaptureStderr();
  vm_.dump_hypervisor_logs(true);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\n    Hypervisor System Log:\n\n\n    VM Execution Log:\n\n\n"
                     "    VM Trace Log:\n\n"),
            std::string::npos)
      << err;

  write_file(fs::path(vm_.state.vbox_user_home) / "VBoxSVC.log", "svc says\n");
  write_file(vm_log(), "vm says\n");
  write_file(slot_ / "vbox_trace.txt", "trace says\n");
  testing::internal::CaptureStderr();
  vm_.dump_hypervisor_logs(false);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_EQ(read_file(slot_ / "VBox.log"), "vm says\n") << "copies are refreshed all the same";
  EXPECT_EQ(read_file(slot_ / "VBoxSVC.log"), "svc says\n");

  testing::internal::CaptureStderr();
  vm_.dump_hypervisor_logs(true);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "\n    Hypervisor System Log:\n\nsvc says\n\n    VM Execution Log:\n\nvm says\n\n"
            "    VM Trace Log:\n\ntrace says\n");
}

#ifndef _WIN32
TEST_F(VboxLogsTest, ExitCodeOfAnEndedChildAndNoReapingWithoutProcessId) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit() ends the child without running the exit handlers or flushing the stdio buffers it
  // inherited from the test process.
  if (child == 0) _exit(3);
  // Wait until the child has ended, leaving it to be reaped.
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);

  unsigned long code = 99;
  // To waitpid() an id of 0 means any child in the caller's process group, so passing it on would
  // reap this child before the second half of the test.
  vm_.state.vm_process_id = 0;
  EXPECT_EQ(vm_.get_vm_exit_code(code), 0);
  EXPECT_EQ(code, 0u);
  testing::internal::CaptureStderr();
  vm_.dump_hypervisor_logs(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("VM Exit Code"), std::string::npos);

  vm_.state.vm_process_id = child;
  testing::internal::CaptureStderr();
  vm_.dump_hypervisor_logs(false);
  std::string err = testing::internal::GetCapturedStderr();
  // The number is the raw wait status, not the exit code: the child's 3 sits in the second byte,
  // and 3 * 256 = 768 = 0x300.
  EXPECT_NE(err.find("\n    VM Exit Code: 768 (0x300)\n\n"), std::string::npos)
      << "the child was still there to be waited for: " << err;
  EXPECT_EQ(vm_.get_vm_exit_code(code), 0);
  EXPECT_EQ(code, 0u) << "already reaped";
}
#endif

}  // namespace
