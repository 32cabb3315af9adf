// The Windows host: the file rules where another handle holds a file open, guest files that
// are links or not regular files, and the process calls against a real child process.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dravik/host.h"
#include "support/portable.h"
#include "support/unique_fd.h"
#include "support/windows_path.h"
#include "tests/dravik/fault_host.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A handle on `path` held as another program would hold it: sharing only what `share` says.
HANDLE hold(const std::string& path, DWORD share) {
  std::wstring w = windows_wide(path.c_str());
  return CreateFileW(w.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

class HostWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("dravik_host_win_" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_dir_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  HOST& host = real_host();

 private:
  fs::path old_dir_, dir_;
};

// ---- Renames and deletions while a file is open.

// Whether this system replaces a name held open (sharing deletion) as rename(2) does: Windows
// 10 1809 and later on NTFS do (a rename of POSIX semantics); Wine 8 and older systems refuse
// it with ERROR_ACCESS_DENIED, whatever the holder shares.
bool replaces_open_files() {
  std::ofstream("probe_target") << "t";
  std::ofstream("probe_source") << "s";
  HANDLE held = hold("probe_target", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  bool ok = MoveFileExW(L"probe_source", L"probe_target", MOVEFILE_REPLACE_EXISTING) != 0 ||
            real_host().rename_file("probe_source", "probe_target") == 0;
  CloseHandle(held);
  std::error_code ignored;
  fs::remove("probe_source", ignored);
  fs::remove("probe_target", ignored);
  return ok;
}

TEST_F(HostWindowsTest, RenameAndDeleteOfFilesHeldOpen) {
  if (!replaces_open_files()) {
    GTEST_SKIP() << "this system refuses to rename over a file held open (no POSIX rename)";
  }
  struct CASE {
    const char* name;
    bool use_dravik_open;  // held through the host's own open_file, else by another "program"
    DWORD share;           // for another program's handle
  };
  const CASE cases[] = {
      {"held by dravik's own descriptor", true, 0},
      {"held by another program sharing deletion", false,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    write_all_text("target", "old\n");
    write_all_text("incoming", "new\n");
    UNIQUE_FD fd;
    HANDLE other = INVALID_HANDLE_VALUE;
    if (c.use_dravik_open) {
      fd.reset(host.open_file("target", O_RDONLY, 0));
      ASSERT_GE(fd.get(), 0);
    } else {
      other = hold("target", c.share);
      ASSERT_NE(other, INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(host.rename_file("incoming", "target"), 0);
    EXPECT_EQ(read_all("target"), "new\n");
    EXPECT_FALSE(fs::exists("incoming"));
    // And the file now under the name can be deleted while the old one is still held.
    write_all_text("victim", "x");
    UNIQUE_FD victim(host.open_file("victim", O_RDONLY, 0));
    ASSERT_GE(victim.get(), 0);
    EXPECT_EQ(host.delete_file("victim"), 0);
    victim.reset();  // a deletion without POSIX semantics frees the name at the last close
    EXPECT_FALSE(fs::exists("victim"));
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  }
}

TEST_F(HostWindowsTest, RenameOverAFileHeldWithoutSharingWaitsForItsRelease) {
  write_all_text("target", "old\n");
  write_all_text("incoming", "new\n");
  HANDLE other = hold("target", FILE_SHARE_READ);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  std::thread release([other] {
    Sleep(200);
    CloseHandle(other);
  });
  int error = host.rename_file("incoming", "target");
  release.join();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(read_all("target"), "new\n");
}

TEST_F(HostWindowsTest, RenameOverAFileHeldWithoutSharingFailsOnceTheRetriesEnd) {
  write_all_text("target", "old\n");
  write_all_text("incoming", "new\n");
  HANDLE other = hold("target", FILE_SHARE_READ);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(host.rename_file("incoming", "target"), EACCES);
  CloseHandle(other);
  EXPECT_EQ(read_all("target"), "old\n");
  EXPECT_EQ(read_all("incoming"), "new\n");
}

// ---- The shared helpers over the Windows calls.

TEST_F(HostWindowsTest, ReplaceFileOverAFileHeldOpenLeavesNoTemporaryFile) {
  if (!replaces_open_files()) {
    GTEST_SKIP() << "this system refuses to rename over a file held open (no POSIX rename)";
  }
  write_all_text("state.xml", "old");
  UNIQUE_FD held(host.open_file("state.xml", O_RDONLY, 0));
  ASSERT_GE(held.get(), 0);
  ASSERT_EQ(host.replace_file("state.xml", "new text\n"), 0);
  EXPECT_EQ(read_all("state.xml"), "new text\n");
  EXPECT_FALSE(fs::exists("state.xml.new"));
  // Binary: a line feed stays one byte.
  EXPECT_EQ(fs::file_size("state.xml"), 9u);
}

TEST_F(HostWindowsTest, AppendCutShortIsTakenBackOut) {
  write_all_text("log.txt", "first\n");
  FAULT_HOST faulty(host);
  faulty.fail_matching(WRITE_KIND::DATA, "log.txt", ENOSPC);
  EXPECT_EQ(faulty.append_file("log.txt", "a record that the full disk cuts\n"), ENOSPC);
  EXPECT_EQ(read_all("log.txt"), "first\n");
  EXPECT_EQ(host.append_file("log.txt", "second\n"), 0);
  EXPECT_EQ(read_all("log.txt"), "first\nsecond\n");
}

TEST_F(HostWindowsTest, BoundedAppendCutsTheMappedLog) {
  const LOG_BOUND bound = {200, 400};
  std::string line(49, 'x');
  line += '\n';
  for (int i = 0; i < 40; i++) ASSERT_EQ(host.append_bounded("bounded.log", line, bound), 0);
  std::string text = read_all("bounded.log");
  EXPECT_LE(text.size(), log_bound_limit(bound));
  EXPECT_EQ(text.substr(0, 50), line);
  EXPECT_EQ(text.substr(text.size() - 50), line);
}

TEST_F(HostWindowsTest, DescriptorsAreNotInherited) {
  UNIQUE_FD fd(host.open_file("file", O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_GE(fd.get(), 0);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(fd.get())), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

// ---- Guest files.

TEST_F(HostWindowsTest, GuestFileReads) {
  fs::create_directory("shared");
  write_all_text("shared/progress", "0.25\n");
  fs::create_directory("shared/dir");
  write_all_text("host_secret", "secret\n");
  std::wstring link = windows_wide("shared/link");
  std::wstring target = windows_wide((fs::current_path() / "host_secret").string().c_str());
  // Wine makes a link it does not show as a reparse point: then the link rows are left out.
  const bool have_link = CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
                         GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES &&
                         (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
  struct CASE {
    const char* path;
    size_t max_len;
    long offset;
    bool refuse_larger;
    GUEST_FILE_READ want;
    const char* text;
  };
  const CASE cases[] = {
      {"shared/progress", 100, 0, false, GUEST_FILE_READ::OK, "0.25\n"},
      {"shared/progress", 2, 0, false, GUEST_FILE_READ::OK, "0."},
      {"shared/progress", 100, -3, false, GUEST_FILE_READ::OK, "25\n"},
      {"shared/progress", 100, -50, false, GUEST_FILE_READ::OK, "0.25\n"},
      {"shared/progress", 100, 2, false, GUEST_FILE_READ::OK, "25\n"},
      {"shared/progress", 2, 0, true, GUEST_FILE_READ::TOO_LARGE, ""},
      {"shared/missing", 100, 0, false, GUEST_FILE_READ::MISSING, ""},
      {"shared/dir", 100, 0, false, GUEST_FILE_READ::NOT_REGULAR, ""},
      {"shared/NUL", 100, 0, false, GUEST_FILE_READ::NOT_REGULAR, ""},
      {"shared/link", 100, 0, false, GUEST_FILE_READ::LINK, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " offset " + std::to_string(c.offset));
    if (std::string(c.path) == "shared/link" && !have_link) continue;
    std::string text = "stale";
    EXPECT_EQ(host.read_guest_file(c.path, text, c.max_len, c.offset, c.refuse_larger), c.want);
    EXPECT_EQ(text, c.text);
  }
  if (have_link) {
    // Nor does a write through the host follow it.
    UNIQUE_FD fd(host.open_file("shared/link", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
    EXPECT_LT(fd.get(), 0);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(read_all("host_secret"), "secret\n");
  } else {
    std::cout << "[ NOTE     ] no symbolic link could be made here: the link rows were left out\n";
  }
}

// ---- The VM process: a real child process.

class ChildProcess {
 public:
  ChildProcess() {
    std::string exe = (fs::path(DRAVIK_BUILD_DIR) / "tests" / "dravik_test_child.exe").string();
    std::wstring cmd = L"\"" + windows_wide(exe.c_str()) + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi_)) {
      CloseHandle(pi_.hThread);
    } else {
      pi_ = {};
    }
  }
  ~ChildProcess() {
    if (pi_.hProcess) {
      TerminateProcess(pi_.hProcess, 1);
      CloseHandle(pi_.hProcess);
    }
  }
  int pid() const { return static_cast<int>(pi_.dwProcessId); }
  HANDLE handle() const { return pi_.hProcess; }

 private:
  PROCESS_INFORMATION pi_ = {};
};

TEST_F(HostWindowsTest, ProcessCallsOnALiveAndThenKilledChild) {
  ChildProcess child;
  ASSERT_NE(child.handle(), nullptr);
  ASSERT_GT(child.pid(), 0);

  EXPECT_TRUE(host.process_exists(child.pid()));
  EXPECT_FALSE(host.process_stopped(child.pid()));
  EXPECT_EQ(host.process_wait_status(child.pid()), 0);
  EXPECT_GE(host.process_tree_cpu_time(child.pid()), 0.0);
  UNIQUE_FD watch(host.open_process_watch(child.pid()));
  ASSERT_GE(watch.get(), 0);
  EXPECT_FALSE(host.process_watch_ended(watch.get()));

  struct PRIORITY {
    int nice;
    DWORD priority_class;
  };
  for (const PRIORITY& p :
       {PRIORITY{10, BELOW_NORMAL_PRIORITY_CLASS}, PRIORITY{19, IDLE_PRIORITY_CLASS},
        PRIORITY{0, NORMAL_PRIORITY_CLASS}}) {
    host.set_process_priority(child.pid(), p.nice);
    EXPECT_EQ(GetPriorityClass(child.handle()), p.priority_class) << "nice " << p.nice;
  }

  EXPECT_EQ(host.kill_process(child.pid()), 0);
  ASSERT_EQ(WaitForSingleObject(child.handle(), 30000), WAIT_OBJECT_0);
  // Our own handle keeps the ended process in the table: it must still count as gone.
  EXPECT_FALSE(host.process_exists(child.pid()));
  // The watch tells once its waiter has seen the end (without blocking: asked until it does).
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; i++) {
    ended = host.process_watch_ended(watch.get());
    if (!ended) Sleep(10);
  }
  EXPECT_TRUE(ended);
  // A watch opened after the end tells at once, or there is none to open.
  UNIQUE_FD late(host.open_process_watch(child.pid()));
  if (late.get() >= 0) {
    bool late_ended = false;
    for (int i = 0; i < 3000 && !late_ended; i++) {
      late_ended = host.process_watch_ended(late.get());
      if (!late_ended) Sleep(10);
    }
    EXPECT_TRUE(late_ended);
  }
}

TEST_F(HostWindowsTest, ProcessCallsOnNoProcess) {
  for (int pid : {0, -1}) {
    EXPECT_FALSE(host.process_exists(pid));
    EXPECT_LT(host.open_process_watch(pid), 0);
    EXPECT_EQ(host.process_tree_cpu_time(pid), 0.0);
    EXPECT_NE(host.kill_process(pid), 0);
  }
}

}  // namespace
