// The loop's sleep ends when the VM process ends: the watch says so once, for that process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "dravik/vm/vbox_vm.h"
#include "runtime/keldo_api.h"

namespace {

pid_t start_sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  return pid;
}

TEST(VmProcessWatchTest, TellsOfTheEndOnceForEachProcess) {
  VBOX_VM vm;
  EXPECT_FALSE(vm.vm_process_just_ended()) << "no VM process known yet";

  pid_t first = start_sleeper();
  ASSERT_GT(first, 0);
  vm.state.vm_process_id = first;
  EXPECT_FALSE(vm.vm_process_just_ended());
  kill(first, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = vm.vm_process_just_ended();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(vm.vm_process_just_ended()) << "said once, so a sleep after it is not cut short";
  waitpid(first, nullptr, 0);

  // A new VM process (a restart) is watched afresh.
  pid_t second = start_sleeper();
  ASSERT_GT(second, 0);
  vm.state.vm_process_id = second;
  EXPECT_FALSE(vm.vm_process_just_ended());
  kill(second, SIGKILL);
  waitpid(second, nullptr, 0);
  EXPECT_TRUE(vm.vm_process_just_ended());
}

// The request-aware sleep also ends on the caller's own condition.
TEST(VmProcessWatchTest, SleepEndsOnTheCallersCondition) {
  pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  VBOX_VM vm;
  vm.state.vm_process_id = child;
  std::thread killer([child] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child, SIGKILL);
  });
  int woken = keldo_sleep_until_request_or(
      30, [](void* v) { return static_cast<VBOX_VM*>(v)->vm_process_just_ended(); }, &vm);
  killer.join();
  waitpid(child, nullptr, 0);
  EXPECT_EQ(woken, 1) << "the sleep of 30 s ended when the process did";
}

}  // namespace
