// The client's shared block on Windows: the slot's file mapped by the application and by a
// second process (this test program started again on Helper.ClientSide, playing the client),
// each seeing what the other writes; blocks that are missing or too short are refused, and so
// is a System V key.

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/app_ipc.h"

namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A fresh scratch folder, removed with the object.
struct ScratchDir {
  ScratchDir() {
    path = (std::filesystem::temp_directory_path() /
            ("channel_win_" + std::to_string(GetCurrentProcessId())))
               .string();
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

void make_block(const std::string& path, size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, '\0');
}

// Waits up to 30 s for a message on ch.
bool take(MSG_CHANNEL& ch, char* out) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (ch.get_msg(out)) return true;
    Sleep(10);
  }
  return false;
}

// The client's side: maps the block named by DRAVIK_TEST_HELPER, sends a heartbeat, waits
// for the application's status and answers it on the process-control channel.
TEST(Helper, ClientSide) {
  const char* path = getenv("DRAVIK_TEST_HELPER");
  if (!path) GTEST_SKIP() << "a helper of ChannelWindows.SeenByASecondProcess";
  void* p = nullptr;
  ASSERT_EQ(attach_shmem_mmap(path, &p), 0);
  SHARED_MEM* shm = static_cast<SHARED_MEM*>(p);
  ASSERT_TRUE(shm->heartbeat.send_msg("<heartbeat/>"));
  char status[MSG_CHANNEL_SIZE];
  ASSERT_TRUE(take(shm->app_status, status));
  std::string answer = std::string("<seen>") + status + "</seen>";
  ASSERT_TRUE(shm->process_control.send_msg(answer.c_str()));
  UnmapViewOfFile(p);
}

TEST(ChannelWindows, SeenByASecondProcess) {
  ScratchDir dir;
  std::string block = dir.path + "/" MMAPPED_FILE_NAME;
  make_block(block, SHM_SIZE);
  void* p = nullptr;
  ASSERT_EQ(attach_shmem_mmap(block.c_str(), &p), 0);
  SHARED_MEM* shm = static_cast<SHARED_MEM*>(p);

  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=Helper.ClientSide";
  SetEnvironmentVariableW(L"DRAVIK_TEST_HELPER", wide(block).c_str());
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  BOOL started =
      CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"DRAVIK_TEST_HELPER", nullptr);
  ASSERT_TRUE(started);
  CloseHandle(pi.hThread);

  char msg[MSG_CHANNEL_SIZE];
  ASSERT_TRUE(take(shm->heartbeat, msg));
  EXPECT_STREQ(msg, "<heartbeat/>");
  ASSERT_TRUE(shm->app_status.send_msg("<current_cpu_time>1.5</current_cpu_time>"));
  ASSERT_TRUE(take(shm->process_control, msg));
  EXPECT_STREQ(msg, "<seen><current_cpu_time>1.5</current_cpu_time></seen>");

  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);  // the client side's own checks passed
  CloseHandle(pi.hProcess);
  UnmapViewOfFile(p);
}

TEST(ChannelWindows, RefusedBlocks) {
  ScratchDir dir;
  struct Case {
    const char* name;
    long size;  // -1: no file
    int result;
  } cases[] = {
      {"missing", -1, -144},
      {"empty", 0, -144},
      {"shorter than the block", 4096, -144},
      {"the block", SHM_SIZE, 0},
  };
  for (const Case& c : cases) {
    std::string path = dir.path + "/block_" + std::to_string(c.size + 1);
    if (c.size >= 0) make_block(path, static_cast<size_t>(c.size));
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(attach_shmem_mmap(path.c_str(), &p), c.result) << c.name;
    if (c.result) {
      EXPECT_EQ(p, nullptr) << c.name;
    } else {
      ASSERT_NE(p, nullptr);
      UnmapViewOfFile(p);
    }
  }
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(attach_shmem(12345, &p), -144);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
