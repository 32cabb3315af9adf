// The process table: parsing /proc records, the walks over a table, and process control on
// real child processes of the test.

#include "support/procinfo.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ProcinfoTest, ParseStatRecords) {
  struct Case {
    const char* text;
    bool ok;
    int pid, ppid;
    double cpu_time;
    const char* command;
    bool low_priority;
  } cases[] = {
      {"1234 (VBoxHeadless) S 1 1234 1234 0 -1 4194560 500 0 7 0 366000 250 0 0 20 0 5 0 100 "
       "104857600 2560 18446744073709551615",
       true, 1234, 1, 61 * 60 + 2.5, "VBoxHeadless", false},
      {"77 (a (b) c) R 76 77 77 0 -1 0 0 0 0 0 10 10 0 0 39 19 1 0 5 4096 1 0", true, 77, 76, 0.2,
       "a (b) c", true},
      {"12 (short) S 1 2 3", false, 0, 0, 0, "", false},
      {"garbage", false, 0, 0, 0, "", false},
  };
  for (const Case& c : cases) {
    PROCINFO p;
    ASSERT_EQ(procinfo_parse_stat(c.text, 100, 4096, p), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(p.pid, c.pid) << c.text;
    EXPECT_EQ(p.parent_pid, c.ppid) << c.text;
    EXPECT_DOUBLE_EQ(p.cpu_time, c.cpu_time) << c.text;
    EXPECT_STREQ(p.command, c.command) << c.text;
    EXPECT_EQ(p.is_low_priority, c.low_priority) << c.text;
  }
  PROCINFO p;
  ASSERT_TRUE(procinfo_parse_stat(cases[0].text, 100, 4096, p));
  EXPECT_DOUBLE_EQ(p.virtual_bytes, 104857600);
  EXPECT_DOUBLE_EQ(p.resident_bytes, 2560.0 * 4096);
  EXPECT_EQ(p.page_ins, 7u);
}

std::map<int, PROCINFO> table_of(const std::vector<std::pair<int, int>>& pid_parent,
                                 double cpu_each) {
  std::map<int, PROCINFO> t;
  for (auto [pid, parent] : pid_parent) {
    PROCINFO p;
    p.pid = pid;
    p.parent_pid = parent;
    p.cpu_time = cpu_each;
    t[pid] = p;
  }
  procinfo_link_children(t);
  return t;
}

TEST(ProcinfoTest, WalksVisitDescendantsDepthFirst) {
  // 1 has children 20 and 10 (listed out of order); 10 has 15; 30 is unrelated.
  auto t = table_of({{1, 0}, {20, 1}, {10, 1}, {15, 10}, {30, 0}}, 1.5);
  std::vector<int> pids;
  procinfo_descendants(t, 1, pids);
  EXPECT_EQ(pids, (std::vector<int>{10, 15, 20}));

  t = table_of({{1, 0}, {20, 1}, {10, 1}, {15, 10}, {30, 0}}, 1.5);
  EXPECT_DOUBLE_EQ(procinfo_tree_cpu_time(t, 1), 4 * 1.5);
  EXPECT_DOUBLE_EQ(procinfo_tree_cpu_time(t, 99), 0);

  // A loop in the parent relation ends the walk instead of recursing for ever.
  t = table_of({{5, 6}, {6, 5}}, 1);
  EXPECT_DOUBLE_EQ(procinfo_tree_cpu_time(t, 5), 2);
  t = table_of({{5, 6}, {6, 5}}, 1);
  procinfo_descendants(t, 5, pids);
  EXPECT_EQ(pids, (std::vector<int>{6}));
}

// A child process of the test in a process group of its own: the group is killed and the
// child reaped whatever happens.
struct Child {
  pid_t pid;
  explicit Child(int busy = 0)
      : Child([busy] {
          if (busy) {
            volatile unsigned long x = 0;
            for (;;) x = x + 1;
          }
        }) {}
  explicit Child(const std::function<void()>& body) : pid(fork()) {
    if (pid == 0) {
      setpgid(0, 0);
      body();
      for (;;) pause();
    }
    setpgid(pid, pid);
  }
  ~Child() {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
  char state() const {
    char path[64], buf[512] = "";
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return '?';
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* p = strrchr(buf, ')');
    return p ? p[2] : '?';
  }
};

TEST(ProcinfoTest, SnapshotOfThisProcess) {
  Child child;
  std::map<int, PROCINFO> t;
  ASSERT_EQ(procinfo_setup(t), 0);
  ASSERT_TRUE(t.count(getpid()));
  EXPECT_TRUE(t[getpid()].is_client) << "this program counts as the client's";
  ASSERT_TRUE(t.count(child.pid));
  EXPECT_EQ(t[child.pid].parent_pid, getpid());
  const std::vector<int>& kids = t[getpid()].children;
  EXPECT_NE(std::find(kids.begin(), kids.end(), child.pid), kids.end());

  std::vector<int> pids;
  get_descendants(getpid(), pids);
  EXPECT_EQ(pids, (std::vector<int>{child.pid}));
}

TEST(ProcinfoTest, TreeCpuTimeIncludesDescendants) {
  // A child whose own child burns the CPU: the time is found two levels down.
  Child middle([] {
    pid_t busy = fork();
    if (busy == 0) {
      volatile unsigned long x = 0;
      for (;;) x = x + 1;
    }
  });
  usleep(300000);
  double tree = process_tree_cpu_time(middle.pid);
  EXPECT_GT(tree, 0.05);
  // The same as the walk over a full snapshot (taken just after, so at least as much).
  std::map<int, PROCINFO> t;
  ASSERT_EQ(procinfo_setup(t), 0);
  double full = procinfo_tree_cpu_time(t, middle.pid);
  EXPECT_GE(full, tree);
  EXPECT_LT(full - tree, 0.2);
  EXPECT_GE(process_tree_cpu_time(getpid()), tree);

  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  EXPECT_EQ(process_tree_cpu_time(gone), 0);
}

TEST(ProcinfoTest, SingleProcessOperations) {
  EXPECT_TRUE(process_exists(getpid()));
  EXPECT_TRUE(process_exists(1)) << "a process we may not signal still exists";
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  EXPECT_FALSE(process_exists(gone));
  EXPECT_EQ(kill_program(gone), -164);
  // Ids that kill() reads as process groups name no single process.
  EXPECT_EQ(kill_program(0), -164);
  EXPECT_EQ(kill_program(-1), -164);
  EXPECT_FALSE(process_exists(0));

  Child child;
  EXPECT_EQ(kill_program(child.pid), 0);
  int status;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  child.pid = -1;
}

TEST(ProcinfoTest, SuspendAndResumeDescendants) {
  Child child;
  usleep(50000);
  suspend_or_resume_descendants(false);
  for (int i = 0; i < 100 && child.state() != 'T'; i++) usleep(10000);
  EXPECT_EQ(child.state(), 'T');
  suspend_or_resume_descendants(true);
  for (int i = 0; i < 100 && child.state() == 'T'; i++) usleep(10000);
  EXPECT_NE(child.state(), 'T');
}

TEST(ProcinfoTest, KillDescendants) {
  Child a, b;
  usleep(50000);
  kill_descendants(0);
  for (Child* c : {&a, &b}) {
    int status;
    ASSERT_EQ(waitpid(c->pid, &status, 0), c->pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    c->pid = -1;
  }

  // With a pid: that process gets SIGTERM, and the call returns once the descendants are gone.
  Child c;
  usleep(50000);
  kill_descendants(c.pid);
  EXPECT_FALSE(process_exists(c.pid)) << "reaped by the wait that watched it go";
  c.pid = -1;
}

}  // namespace
