// The Windows runner: the command line every argument comes back from unchanged, the tool's
// lookup, its environment and inherited handles, the exit status, the output, and that a
// time-out or a stop ends the tool's whole tree. The tool is tests/runner_child.exe (built
// beside this test), copied where a test needs it under another name.

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dravik/vm/spawn_runner_windows.h"
#include "dravik/vm/vbox_runner.h"

namespace {

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string hex(const std::string& s) {
  std::string h;
  char b[3];
  for (unsigned char c : s) {
    snprintf(b, sizeof(b), "%02x", c);
    h += b;
  }
  return h;
}

// The folder of this test's executable, where runner_child.exe is built too.
std::string test_folder() {
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring p(path, n);
  return utf8(p.substr(0, p.find_last_of(L"\\/")));
}

std::string child_exe() { return test_folder() + "\\runner_child.exe"; }

// A fresh folder under the temporary folder, removed with what it holds when dropped.
class TEMP_FOLDER {
 public:
  TEMP_FOLDER() {
    wchar_t tmp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, tmp);
    static int serial = 0;
    path_ = utf8(tmp) + "dravik_runner_" + std::to_string(GetCurrentProcessId()) + "_" +
            std::to_string(++serial);
    CreateDirectoryW(wide(path_).c_str(), nullptr);
  }
  ~TEMP_FOLDER() { remove_tree(wide(path_)); }
  const std::string& path() const { return path_; }
  // A sub-folder, made.
  std::string folder(const std::string& name) const {
    std::string p = path_ + "\\" + name;
    CreateDirectoryW(wide(p).c_str(), nullptr);
    return p;
  }

 private:
  static void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring p = dir + L"\\" + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          remove_tree(p);
        } else {
          DeleteFileW(p.c_str());
        }
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
  }
  std::string path_;
};

// Sets (or with nullopt removes) an environment variable of the process, restored when dropped.
class SCOPED_VARIABLE {
 public:
  SCOPED_VARIABLE(const wchar_t* name, std::optional<std::string> value) : name_(name) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    if (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = std::wstring(buf, n);
    set(value ? std::optional<std::wstring>(wide(*value)) : std::nullopt);
  }
  ~SCOPED_VARIABLE() { set(old_); }

 private:
  void set(const std::optional<std::wstring>& v) {
    SetEnvironmentVariableW(name_, v ? v->c_str() : nullptr);
  }
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

bool copy_child(const std::string& to) {
  return CopyFileW(wide(child_exe()).c_str(), wide(to).c_str(), FALSE) != 0;
}

// True once the process `pid` has ended (waiting for it, as termination is asynchronous).
bool process_gone(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  bool gone = WaitForSingleObject(h, 20000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

bool process_running(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

void kill_process(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!h) return;
  TerminateProcess(h, 1);
  WaitForSingleObject(h, 20000);
  CloseHandle(h);
}

// The "PID GRANDCHILD" a child of mode tree or leave wrote; zeros when the file is not there.
std::pair<DWORD, DWORD> read_pids(const std::string& file) {
  unsigned long a = 0, b = 0;
  FILE* f = _wfopen(wide(file).c_str(), L"r");
  if (f) {
    if (fscanf(f, "%lu %lu", &a, &b) != 2) a = b = 0;
    fclose(f);
  }
  return {static_cast<DWORD>(a), static_cast<DWORD>(b)};
}

TOOL_RUN run(const std::vector<std::string>& args, unsigned int timeout = 60,
             const std::function<bool()>& stop = nullptr) {
  return spawn_runner().run(args, timeout, stop);
}

// ---- The command line ----------------------------------------------------------------------

// Arguments a VM name, a path or a value of a job file may hold.
const std::vector<std::string> kHostileArguments = {
    "keldo_vm_1",
    "",
    "a b",
    " leading and trailing ",
    "a\tb",
    "line\nbreak",
    "vertical\vtab",
    "\"",
    "\"\"",
    "\"\"\"",
    "a\"b",
    "\"quoted\"",
    "\\",
    "\\\\",
    "a\\",
    "a\\\\",
    "a\\\"b",
    "a\\\\\"b",
    "\\\"",
    "\\\\\"",
    "a b\\",
    "C:\\Program Files\\Oracle\\VirtualBox\\",
    "C:\\slot dir\\vm image.vdi",
    "\\\\server\\share\\x",
    "%PATH%",
    "%COMSPEC% /c calc",
    "^",
    "a^&b",
    "a & b",
    "a && del x",
    "a | b",
    "<in",
    ">out",
    "2>&1",
    "(x)",
    "'single'",
    "*?[]",
    "--description=\"x y\" \\\"z\\\"",
    "n\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
};

TEST(WindowsCommandLine, EveryArgumentComesBackFromCommandLineToArgvW) {
  const std::string program = "C:\\Program Files\\Oracle\\VirtualBox\\VBoxManage.exe";
  // Each argument alone, between two others, and all of them in one line.
  std::vector<std::vector<std::string>> lines;
  for (const std::string& a : kHostileArguments) lines.push_back({program, "x", a, "y"});
  std::vector<std::string> all = {program};
  all.insert(all.end(), kHostileArguments.begin(), kHostileArguments.end());
  lines.push_back(all);
  for (const std::vector<std::string>& args : lines) {
    std::wstring line;
    ASSERT_EQ(windows_command_line(args, line), 0);
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < argc; ++i) back.push_back(utf8(argv[i]));
    LocalFree(argv);
    EXPECT_EQ(back, args) << utf8(line);
  }
}

TEST(WindowsCommandLine, RefusesWhatNoCommandLineCanCarry) {
  struct Case {
    std::vector<std::string> args;
    int error;
  } cases[] = {
      {{"C:\\t.exe", std::string("a\0b", 3)}, EINVAL},
      {{"C:\\t.exe", std::string("\0", 1)}, EINVAL},
      {{"C:\\t.exe", "\xff\xfe"}, EINVAL},      // not UTF-8
      {{"C:\\t.exe", "\xed\xa0\x80"}, EINVAL},  // a lone surrogate
      {{"C:\\t\".exe", "x"}, EINVAL},           // no file name holds a quote
      {{"C:\\t.exe", std::string(40000, 'a')}, E2BIG},
      {{}, EINVAL},
  };
  for (const Case& c : cases) {
    std::wstring line;
    EXPECT_EQ(windows_command_line(c.args, line), c.error)
        << hex(c.args.empty() ? "" : c.args.back());
  }
}

// The C runtime of a real program parses the line as CommandLineToArgvW does; the program is
// started by its full path, which may hold blanks and a shell's characters itself.
TEST(WindowsRunner, ARealProgramGetsEveryArgumentUnchanged) {
  TEMP_FOLDER tmp;
  std::string odd = tmp.folder("a b & c %PATH% ^ (x) \xc3\xa9 \xe6\x97\xa5");
  ASSERT_TRUE(copy_child(odd + "\\runner_child.exe"));
  for (const std::string& program : {child_exe(), odd + "\\runner_child.exe"}) {
    std::vector<std::string> args = {program, "args"};
    args.insert(args.end(), kHostileArguments.begin(), kHostileArguments.end());
    TOOL_RUN r = run(args);
    ASSERT_EQ(r.spawn_error, 0) << program;
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.exit_ok);
    std::string expected;
    for (const std::string& a : kHostileArguments) expected += "[" + hex(a) + "]\n";
    EXPECT_EQ(r.output, expected) << program;
  }
}

TEST(WindowsRunner, RefusesArgumentsAndProgramsItCannotRunWithoutAShell) {
  TEMP_FOLDER tmp;
  struct Case {
    std::vector<std::string> args;
    int error;
  } cases[] = {
      {{child_exe(), "args", std::string("a\0b", 3)}, EINVAL},
      {{child_exe(), "args", "\xff"}, EINVAL},
      {{tmp.path() + "\\tool.bat", "x"}, ENOEXEC},
      {{tmp.path() + "\\tool.CMD", "x"}, ENOEXEC},
      {{tmp.path() + "\\tool.cmd. .", "x"}, ENOEXEC},
      {{tmp.path() + "\\missing.exe", "x"}, ENOENT},
      {{}, EINVAL},
  };
  for (const Case& c : cases) {
    if (!c.args.empty() && c.args[0].find(".bat") != std::string::npos) {
      FILE* f = _wfopen(wide(c.args[0]).c_str(), L"w");
      ASSERT_NE(f, nullptr);
      fputs("@echo ran\r\n", f);
      fclose(f);
    }
    TOOL_RUN r = run(c.args);
    EXPECT_EQ(r.spawn_error, c.error) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_FALSE(r.not_on_path);
    EXPECT_EQ(r.output, "");
  }
}

// ---- What a run gives ----------------------------------------------------------------------

TEST(WindowsRunner, ExitStatusAndOutput) {
  struct Case {
    std::vector<std::string> args;
    bool exit_ok;
    std::string output;
  } cases[] = {
      {{"exit", "0"}, true, ""},
      {{"exit", "1"}, false, ""},
      {{"exit", "255"}, false, ""},
      {{"exit", "259"}, false, ""},  // the value of STILL_ACTIVE
      {{"interleave"}, true, "out1\nerr1\nout2\n"},
      {{"stdin"}, true, "eof\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {child_exe()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TOOL_RUN r = run(args);
    ASSERT_EQ(r.spawn_error, 0);
    EXPECT_TRUE(r.finished) << c.args[0];
    EXPECT_EQ(r.exit_ok, c.exit_ok) << c.args[0];
    EXPECT_EQ(r.output, c.output) << c.args[0];
  }
}

// More than the pipe holds is read as it comes (no deadlock); beyond the cap it is dropped,
// and the tool still runs to its end.
TEST(WindowsRunner, LargeOutputIsReadWhileTheToolWritesAndCapped) {
  struct Case {
    long long bytes;
    size_t kept;
  } cases[] = {
      {1 << 20, 1 << 20},
      {(8 << 20) + (1 << 20), 8 << 20},
  };
  for (const Case& c : cases) {
    TOOL_RUN r = run({child_exe(), "spew", std::to_string(c.bytes)});
    ASSERT_EQ(r.spawn_error, 0);
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(r.exit_ok);
    EXPECT_EQ(r.output.size(), c.kept);
    EXPECT_EQ(r.output.find_first_not_of('x'), std::string::npos);
  }
}

// A time-out or a stop ends the tool and what it started; the run says it did not finish.
TEST(WindowsRunner, TimeOutAndStopEndTheToolsWholeTree) {
  TEMP_FOLDER tmp;
  struct Case {
    const char* name;
    unsigned int timeout;
    bool stop;
  } cases[] = {
      {"time-out", 2, false},
      {"stop", 0, true},
  };
  for (const Case& c : cases) {
    std::string pids = tmp.path() + "\\" + c.name + ".txt";
    std::function<bool()> stop;
    // The stop comes once the tree is there.
    if (c.stop) stop = [&] { return read_pids(pids).second != 0; };
    TOOL_RUN r = run({child_exe(), "tree", pids}, c.timeout, stop);
    ASSERT_EQ(r.spawn_error, 0) << c.name;
    EXPECT_FALSE(r.finished) << c.name;
    auto [child, grandchild] = read_pids(pids);
    ASSERT_NE(grandchild, 0u) << c.name;
    EXPECT_TRUE(process_gone(child)) << c.name;
    EXPECT_TRUE(process_gone(grandchild)) << c.name;
  }
}

// A tool that ended in time is done though a process it left behind holds its output; that
// process is left running, as it would be without the runner's job.
TEST(WindowsRunner, LeftoverHoldingThePipeDoesNotHangTheRun) {
  TEMP_FOLDER tmp;
  std::string pids = tmp.path() + "\\pids.txt";
  TOOL_RUN r = run({child_exe(), "leave", pids}, 30);
  auto [child, grandchild] = read_pids(pids);
  ASSERT_EQ(r.spawn_error, 0);
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(r.exit_ok);
  EXPECT_EQ(r.output, "started\n");
  ASSERT_NE(grandchild, 0u);
  EXPECT_TRUE(process_running(grandchild));
  kill_process(grandchild);
}

// ---- What the tool inherits ----------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=', 1)); }

// The block handed to CreateProcessW: sorted by name (case-insensitively, as Windows wants
// it), each name once, LC_ALL replaced; and what the tool then sees (Wine adds its own
// variables to a program's environment, so the tool's order is not the block's).
TEST(WindowsRunner, TheToolsEnvironmentIsTheProcesssOwnSortedWithEachNameOnce) {
  SCOPED_VARIABLE home(L"VBOX_USER_HOME", "C:\\users\\v b\\.VirtualBox");
  SCOPED_VARIABLE mine(L"dravik_Runner_Test", "x=y %PATH% \xc3\xa9");
  SCOPED_VARIABLE locale(L"lc_all", "fr_FR.UTF-8");
  const std::vector<std::string> expected = {
      "VBOX_USER_HOME=C:\\users\\v b\\.VirtualBox",
      "dravik_Runner_Test=x=y %PATH% \xc3\xa9",
      "LC_ALL=C.UTF-8",
  };

  std::vector<wchar_t> block = windows_tool_environment();
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block[block.size() - 1], L'\0');
  EXPECT_EQ(block[block.size() - 2], L'\0');
  std::vector<std::string> entries;
  for (const wchar_t* e = block.data(); *e; e += wcslen(e) + 1) entries.push_back(utf8(e));
  for (const std::string& e : expected) {
    EXPECT_NE(std::find(entries.begin(), entries.end(), e), entries.end()) << e;
  }
  for (size_t i = 1; i < entries.size(); ++i) {
    std::wstring a = wide(name_of(entries[i - 1])), b = wide(name_of(entries[i]));
    EXPECT_EQ(CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE), CSTR_LESS_THAN)
        << entries[i - 1] << " before " << entries[i];
  }

  TOOL_RUN r = run({child_exe(), "env"});
  ASSERT_EQ(r.spawn_error, 0);
  std::vector<std::string> seen = lines_of(r.output);
  for (const std::string& e : expected) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), e), seen.end()) << e << " in " << r.output;
  }
  for (const std::string& e : seen) {
    std::wstring n = wide(name_of(e));
    if (CompareStringOrdinal(n.c_str(), -1, L"LC_ALL", -1, TRUE) == CSTR_EQUAL) {
      EXPECT_EQ(e, "LC_ALL=C.UTF-8");
    }
  }
}

// Only the standard handles reach the tool; an inheritable handle of the wrapper (the slot's
// shared-memory file, say) does not, though a program started inheriting all would get it.
TEST(WindowsRunner, OnlyTheStandardHandlesAreInherited) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  std::string name = "Local\\dravik_runner_test_" + std::to_string(GetCurrentProcessId());
  HANDLE h = CreateEventW(&inheritable, TRUE, FALSE, wide(name).c_str());
  ASSERT_NE(h, nullptr);
  std::string value = std::to_string(reinterpret_cast<uintptr_t>(h));

  // The check itself sees an inherited handle.
  std::wstring line = L"\"" + wide(child_exe()) + L"\" handle " + wide(value) + L" " + wide(name);
  SECURITY_ATTRIBUTES pipe_sa = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE rd, wr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &pipe_sa, 0));
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = wr;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessW(wide(child_exe()).c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  CloseHandle(wr);
  std::string control;
  char buf[256];
  DWORD n;
  while (ReadFile(rd, buf, sizeof(buf), &n, nullptr) && n > 0) control.append(buf, n);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(rd);
  EXPECT_EQ(control, "open\n");

  TOOL_RUN r = run({child_exe(), "handle", value, name});
  EXPECT_EQ(r.spawn_error, 0);
  EXPECT_EQ(r.output, "closed\n");
  CloseHandle(h);
}

// ---- Finding the tool ----------------------------------------------------------------------

// The installer's registry value in one view, set for a test and restored when dropped.
class SCOPED_INSTALL_DIR {
 public:
  SCOPED_INSTALL_DIR(REGSAM view, const std::string& dir) : view_(view) {
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Oracle\\VirtualBox", 0, nullptr, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE | view, nullptr, &key_,
                        &disposition) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    created_ = disposition == REG_CREATED_NEW_KEY;
    wchar_t old[MAX_PATH * 4];
    DWORD bytes = sizeof(old);
    if (RegGetValueW(key_, nullptr, L"InstallDir", RRF_RT_REG_SZ, nullptr, old, &bytes) ==
        ERROR_SUCCESS) {
      old_ = std::wstring(old);
    }
    std::wstring w = wide(dir);
    ok_ = RegSetValueExW(key_, L"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                         static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~SCOPED_INSTALL_DIR() {
    if (!key_) return;
    if (old_) {
      RegSetValueExW(key_, L"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(old_->c_str()),
                     static_cast<DWORD>((old_->size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key_, L"InstallDir");
    }
    RegCloseKey(key_);
    if (created_) {
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Oracle\\VirtualBox", view_, 0);
    }
  }
  bool ok() const { return ok_; }

 private:
  REGSAM view_;
  HKEY key_ = nullptr;
  bool created_ = false;
  bool ok_ = false;
  std::optional<std::wstring> old_;
};

bool installation_registered() {
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Oracle\\VirtualBox", 0,
                      KEY_QUERY_VALUE | view, &key) == ERROR_SUCCESS) {
      DWORD bytes = 0;
      LSTATUS s =
          RegGetValueW(key, nullptr, L"InstallDir", RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
      RegCloseKey(key);
      if (s == ERROR_SUCCESS) return true;
    }
  }
  return false;
}

bool same_path(const std::string& a, const std::string& b) {
  std::wstring x = wide(a), y = wide(b);
  return CompareStringOrdinal(x.c_str(), -1, y.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// VBoxManage is VBoxManage.exe in the installer's folder (its variable), else in the folder
// its registry value names (either view), else on PATH; never in the working folder, nor in a
// relative folder of PATH.
TEST(WindowsRunner, FindsTheToolAsAWindowsHostDoes) {
  if (installation_registered()) GTEST_SKIP() << "a VirtualBox installation is registered here";
  TEMP_FOLDER tmp;
  std::string msi = tmp.folder("msi dir"), reg64 = tmp.folder("reg64"), reg32 = tmp.folder("reg32"),
              path = tmp.folder("path dir"), empty = tmp.folder("empty"), work = tmp.folder("work");
  for (const std::string& d : {msi, reg64, reg32, path, work}) {
    ASSERT_TRUE(copy_child(d + "\\VBoxManage.exe"));
  }
  // The working folder holds a VBoxManage.exe too: it must never be the one run.
  wchar_t old_cwd[MAX_PATH * 4];
  GetCurrentDirectoryW(MAX_PATH * 4, old_cwd);
  ASSERT_TRUE(SetCurrentDirectoryW(wide(work).c_str()));
  struct Case {
    const char* name;
    std::optional<std::string> msi;
    std::optional<std::string> reg64, reg32;
    std::optional<std::string> path;
    std::string found;  // empty: not found
  } cases[] = {
      {"the installer's variable first", msi, reg64, reg32, path + ";" + empty, msi},
      {"a variable without the tool", empty, std::nullopt, std::nullopt, path, path},
      {"the registry, 64-bit view", std::nullopt, reg64, reg32, path, reg64},
      {"the registry, 32-bit view", std::nullopt, std::nullopt, reg32, path, reg32},
      {"PATH, past a relative entry and an empty one", std::nullopt, std::nullopt, std::nullopt,
       ".;;" + empty + ";\"" + path + "\"", path},
      {"PATH's folder with a trailing backslash", std::nullopt, std::nullopt, std::nullopt,
       path + "\\", path},
      {"nowhere", std::nullopt, std::nullopt, std::nullopt, empty + ";.", ""},
      {"nowhere, no PATH", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_VARIABLE v(L"VBOX_MSI_INSTALL_PATH", c.msi);
    // The runner keeps the place found while the variables stay the same: each row's PATH
    // differs (by a folder that is not there), so each row is looked up anew.
    std::optional<std::string> row_path = c.path;
    if (row_path) *row_path += ";" + tmp.path() + "\\row" + std::to_string(++row);
    SCOPED_VARIABLE p(L"PATH", row_path);
    std::optional<SCOPED_INSTALL_DIR> r64, r32;
    if (c.reg64) r64.emplace(KEY_WOW64_64KEY, *c.reg64);
    if (c.reg32) r32.emplace(KEY_WOW64_32KEY, *c.reg32);
    if ((r64 && !r64->ok()) || (r32 && !r32->ok())) {
      ADD_FAILURE() << c.name << ": the registry cannot be written here";
      continue;
    }
    TOOL_RUN r = run({"VBoxManage", "self"});
    if (c.found.empty()) {
      EXPECT_EQ(r.spawn_error, ENOENT) << c.name;
      EXPECT_TRUE(r.not_on_path) << c.name;
      EXPECT_NE(r.searched.find("VBOX_MSI_INSTALL_PATH"), std::string::npos) << r.searched;
      EXPECT_NE(r.searched.find("InstallDir"), std::string::npos) << r.searched;
      EXPECT_NE(r.searched.find("PATH"), std::string::npos) << r.searched;
      if (c.path) {
        EXPECT_NE(r.searched.find("empty"), std::string::npos) << r.searched;
      }
      continue;
    }
    ASSERT_EQ(r.spawn_error, 0) << c.name << ": " << r.searched;
    EXPECT_TRUE(same_path(r.output, c.found + "\\VBoxManage.exe\n"))
        << c.name << ": ran " << r.output;
  }
  SetCurrentDirectoryW(old_cwd);
}

// The place found is kept while the variables stay the same, and looked up again once the
// file there is gone.
TEST(WindowsRunner, ALookupFoundGoneIsMadeAgain) {
  if (installation_registered()) GTEST_SKIP() << "a VirtualBox installation is registered here";
  TEMP_FOLDER tmp;
  std::string first = tmp.folder("first"), second = tmp.folder("second");
  ASSERT_TRUE(copy_child(first + "\\VBoxManage.exe"));
  ASSERT_TRUE(copy_child(second + "\\VBoxManage.exe"));
  SCOPED_VARIABLE v(L"VBOX_MSI_INSTALL_PATH", std::nullopt);
  SCOPED_VARIABLE p(L"PATH", first + ";" + second);
  TOOL_RUN r = run({"VBoxManage", "self"});
  EXPECT_TRUE(same_path(r.output, first + "\\VBoxManage.exe\n")) << r.output;
  ASSERT_TRUE(DeleteFileW(wide(first + "\\VBoxManage.exe").c_str()));
  r = run({"VBoxManage", "self"});
  EXPECT_EQ(r.spawn_error, 0);
  EXPECT_TRUE(same_path(r.output, second + "\\VBoxManage.exe\n")) << r.output;
}

// ---- The wrapper's end takes the tool's tree with it --------------------------------------

// Run in a process of its own (this test program again, by WrapperEndsWhileTheToolRuns):
// DRAVIK_RUNNER_HELPER is "MODE|PIDFILE". It sets up handlers as the runtime does, then the
// runner's over them, and runs a tool tree that writes PIDFILE; once that is there it crashes
// (crash), aborts (abort) or waits to be killed (killed). The runtime's handlers, which the
// runner's call next, end the process with 42 (or 43 for the abort) when the tool's tree is
// already gone as they run, with 45 when it is not: the process's end alone would end it too.
std::string helper_pids;

[[noreturn]] void end_helper(int status_when_gone) {
  auto [child, grandchild] = read_pids(helper_pids);
  _exit(process_gone(child) && process_gone(grandchild) ? status_when_gone : 45);
}

TEST(WindowsRunnerHelper, Wrapper) {
  wchar_t value[1024];
  DWORD n = GetEnvironmentVariableW(L"DRAVIK_RUNNER_HELPER", value, 1024);
  if (n == 0 || n >= 1024) GTEST_SKIP() << "started by WrapperEndsWhileTheToolRuns only";
  std::string helper = utf8(std::wstring(value, n));
  std::string mode = helper.substr(0, helper.find('|'));
  std::string pids = helper.substr(helper.find('|') + 1);
  helper_pids = pids;
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG { end_helper(42); });
  signal(SIGABRT, [](int) { end_helper(43); });
  kill_running_tool_on_fatal_signals();
  std::thread([mode, pids] {
    while (read_pids(pids).second == 0) Sleep(50);
    if (mode == "crash") {
      *static_cast<volatile int*>(nullptr) = 1;
    } else if (mode == "abort") {
      abort();
    }
  }).detach();
  run({child_exe(), "tree", pids}, 120);
  // Ended by the runner's handler: the crashing thread ends the process.
  Sleep(120000);
  _exit(44);
}

TEST(WindowsRunner, WrapperEndsWhileTheToolRuns) {
  TEMP_FOLDER tmp;
  wchar_t self[MAX_PATH * 4];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  struct Case {
    const char* mode;
    DWORD status;  // the helper's: the runtime's handler ran after the tree was gone
  } cases[] = {
      {"crash", 42},
      {"abort", 43},
      {"killed", 9},  // TerminateProcess: no handler runs, the job's kill-on-close acts
  };
  for (const Case& c : cases) {
    std::string pids = tmp.path() + "\\" + c.mode + ".txt";
    SCOPED_VARIABLE helper(L"DRAVIK_RUNNER_HELPER", std::string(c.mode) + "|" + pids);
    std::wstring line =
        L"\"" + std::wstring(self, len) + L"\" --gtest_filter=WindowsRunnerHelper.Wrapper";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    if (std::string(c.mode) == "killed") {
      while (read_pids(pids).second == 0 && WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
      }
      TerminateProcess(pi.hProcess, 9);
    }
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0) << c.mode;
    DWORD status = 0;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(status, c.status) << c.mode;
    auto [child, grandchild] = read_pids(pids);
    ASSERT_NE(grandchild, 0u) << c.mode;
    EXPECT_TRUE(process_gone(child)) << c.mode;
    EXPECT_TRUE(process_gone(grandchild)) << c.mode;
  }
}

}  // namespace
