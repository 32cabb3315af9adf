// What differs on Windows: files held open by another party (renamed over, deleted, or held
// without sharing), the slot's lock held by another process, and the process table.
//
// A second process is this test program itself, started on one of the Helper cases below
// with DRAVIK_TEST_HELPER naming what to do; run on their own, those cases skip.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/procinfo.h"
#include "support/util.h"
#include "tests/support/temp_dir.h"

namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string read_all(FILE* f) {
  std::string text;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  return text;
}

bool wait_for_file(const std::string& path, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (keldo_file_exists(path.c_str())) return true;
    Sleep(20);
  }
  return false;
}

// This program started again on the helper case `which` with `arg`; the process handle (null
// when it could not be started).
HANDLE start_helper(const std::string& which, const std::string& arg) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=Helper." + wide(which);
  SetEnvironmentVariableW(L"DRAVIK_TEST_HELPER", wide(arg).c_str());
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  BOOL ok = CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"DRAVIK_TEST_HELPER", nullptr);
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

const char* helper_arg() { return getenv("DRAVIK_TEST_HELPER"); }

// Wine's ntdll says so.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

class FilesysWindows : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "filesys_win.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }
  std::string dir_;
};

// A file this library holds open may be renamed over by another party (as the client does
// with the slot's files).
TEST_F(FilesysWindows, RenameOverAnOpenFile) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine refuses to replace a file that is open, even shared for deletion; "
                    "Windows allows it";
  }
  std::string target = write("target", "old");
  FILE* held = keldo_fopen(target.c_str(), "rb");
  ASSERT_NE(held, nullptr);
  std::string fresh = write("fresh", "new");
  EXPECT_TRUE(MoveFileExW(wide(fresh).c_str(), wide(target).c_str(), MOVEFILE_REPLACE_EXISTING))
      << "rename over a file open for reading: error " << GetLastError();
  EXPECT_EQ(read_all(held), "old");  // the open file is the old one still
  fclose(held);
}

// A file this library holds open may be deleted, and it opens in binary mode.
TEST_F(FilesysWindows, DeleteAnOpenFileAndBinaryMode) {
  std::string target = write("target", "old");
  FILE* writing = keldo_fopen(target.c_str(), "ab");
  ASSERT_NE(writing, nullptr);
  EXPECT_EQ(keldo_delete_file(target.c_str()), 0);
  fclose(writing);
  EXPECT_EQ(keldo_file_exists(target.c_str()), 0);

  // Text written is the bytes given: no line ends are translated.
  FILE* f = keldo_fopen(path("lines").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("a\nb\n", f);
  fclose(f);
  double size = 0;
  EXPECT_EQ(file_size(path("lines").c_str(), size), 0);
  EXPECT_EQ(size, 4);
}

TEST_F(FilesysWindows, DeleteWaitsForAFileHeldWithoutSharing) {
  std::string p = write("busy", "x");
  HANDLE h = CreateFileW(wide(p).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread release([h] {
    Sleep(700);
    CloseHandle(h);
  });
  EXPECT_EQ(keldo_delete_file(p.c_str()), 0);
  release.join();
  EXPECT_EQ(keldo_file_exists(p.c_str()), 0);
}

TEST_F(FilesysWindows, ExamineAndCopy) {
  std::string p = write("plain", "12345");
  EXPECT_EQ(keldo_file_exists(p.c_str()), 1);
  EXPECT_EQ(is_dir(dir_.c_str()), 1);
  EXPECT_EQ(is_dir(p.c_str()), 0);
  EXPECT_EQ(is_symlink(p.c_str()), 0);
  EXPECT_EQ(keldo_mkdir(path("sub").c_str()), 0);
  EXPECT_EQ(keldo_mkdir(path("sub").c_str()), 0);
  EXPECT_EQ(is_dir(path("sub").c_str()), 1);
  EXPECT_EQ(keldo_mkdir(path("no/such").c_str()), ERR_MKDIR);

  SetFileAttributesW(wide(p).c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_EQ(keldo_copy(p.c_str(), path("copy").c_str()), 0);
  FILE* f = keldo_fopen(path("copy").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_all(f), "12345");
  fclose(f);
  EXPECT_TRUE(GetFileAttributesW(wide(path("copy")).c_str()) & FILE_ATTRIBUTE_READONLY);
  // A read-only file is deleted as unlink would.
  EXPECT_EQ(keldo_delete_file(path("copy").c_str()), 0);
  EXPECT_EQ(keldo_delete_file(p.c_str()), 0);
  EXPECT_EQ(keldo_copy(path("missing").c_str(), path("copy").c_str()), ERR_FOPEN);

  std::set<std::string> names;
  write("a", "");
  write(".hidden", "");
  DirScanner scan(dir_);
  std::string name;
  while (scan.scan(name)) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"a", "sub"}));
}

TEST_F(FilesysWindows, PwriteLeavesThePositionAlone) {
  FILE* f = keldo_fopen(path("pw").c_str(), "w+");
  ASSERT_NE(f, nullptr);
  int fd = _fileno(f);
  ASSERT_TRUE(write_all(fd, "abcdef", 6));
  ASSERT_TRUE(pwrite_all(fd, "XY", 2, 1));
  ASSERT_TRUE(write_all(fd, "g", 1));
  fclose(f);
  std::string text;
  ASSERT_EQ(read_file_string(path("pw").c_str(), text), 0);
  EXPECT_EQ(text, "aXYdefg");
}

// Holds the lock named by DRAVIK_TEST_HELPER until "<it>.release" appears.
TEST(Helper, HoldLock) {
  if (!helper_arg()) GTEST_SKIP() << "a helper of FilesysWindows.LockHeldByAnotherProcess";
  std::string lock_path = helper_arg();
  FILE_LOCK lock;
  ASSERT_EQ(lock.lock(lock_path.c_str()), 0);
  std::ofstream(lock_path + ".held") << "";
  wait_for_file(lock_path + ".release", 60);
}

TEST_F(FilesysWindows, LockHeldByAnotherProcess) {
  std::string lock_path = path("keldo_lockfile");
  HANDLE helper = start_helper("HoldLock", lock_path);
  ASSERT_NE(helper, nullptr);
  ASSERT_TRUE(wait_for_file(lock_path + ".held", 60));
  FILE_LOCK lock;
  EXPECT_EQ(lock.lock(lock_path.c_str()), ERR_FCNTL);
  EXPECT_FALSE(lock.locked());
  EXPECT_EQ(lock.holder(), 0);  // Windows cannot tell who holds it
  std::ofstream(lock_path + ".release") << "";
  ASSERT_EQ(WaitForSingleObject(helper, 60000), WAIT_OBJECT_0);
  CloseHandle(helper);
  // The retry on the same descriptor gets it once the holder is gone.
  EXPECT_EQ(lock.lock(lock_path.c_str()), 0);
  EXPECT_TRUE(lock.locked());
  // Another lock of the same file excludes it even within one process (LockFileEx's locks
  // belong to a handle, not to the process).
  {
    FILE_LOCK second;
    EXPECT_EQ(second.lock(lock_path.c_str()), ERR_FCNTL);
  }
  EXPECT_EQ(lock.unlock(lock_path.c_str()), 0);
  EXPECT_EQ(keldo_file_exists(lock_path.c_str()), 0);
}

// Waits until "<DRAVIK_TEST_HELPER>" is deleted (at most a minute).
TEST(Helper, Wait) {
  if (!helper_arg()) GTEST_SKIP() << "a helper of FilesysWindows.ProcessTable";
  std::string p = helper_arg();
  for (int i = 0; i < 3000 && keldo_file_exists(p.c_str()); i++) Sleep(20);
}

TEST_F(FilesysWindows, ProcessTable) {
  const int self = static_cast<int>(GetCurrentProcessId());
  EXPECT_TRUE(process_exists(self));
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(process_exists(-5));
  EXPECT_EQ(kill_program(0), ERR_KILL);

  // Some CPU time of this process shows in its tree.
  volatile double x = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  EXPECT_GT(process_tree_cpu_time(self), 0.1);

  std::string marker = write("wait_marker", "");
  HANDLE child = start_helper("Wait", marker);
  ASSERT_NE(child, nullptr);
  const int child_pid = static_cast<int>(GetProcessId(child));
  std::map<int, PROCINFO> table;
  ASSERT_EQ(procinfo_setup(table), 0);
  ASSERT_TRUE(table.count(self));
  EXPECT_TRUE(table[self].is_client);  // this program counts as the client's side
  std::vector<int> kids;
  get_descendants(self, kids);
  EXPECT_NE(std::find(kids.begin(), kids.end(), child_pid), kids.end());
  EXPECT_TRUE(process_exists(child_pid));

  suspend_or_resume_descendants(false);
  suspend_or_resume_descendants(true);
  EXPECT_EQ(kill_program(child_pid), 0);
  EXPECT_EQ(WaitForSingleObject(child, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(process_exists(child_pid));
  CloseHandle(child);
}

}  // namespace
