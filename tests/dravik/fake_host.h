// A HOST for tests: a clock that moves only when the code under test sleeps (or a test
// advances it), events that fire at chosen times on that clock, a process table the test
// fills, and write faults by path. The slot's files (the test's temporary directory) and the
// free ports are the real host's, forwarded by HOST_WRAPPER. Bring-up and the monitoring loop
// run on it in process, hours of their time in milliseconds.

#ifndef TESTS_DRAVIK_FAKE_HOST_H_
#define TESTS_DRAVIK_FAKE_HOST_H_

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dravik/host.h"

class FAKE_HOST : public HOST_WRAPPER {
 public:
  FAKE_HOST() : HOST_WRAPPER(real_host()) {}

  // The clock's reading when the test starts (a fixed date in 2023).
  static constexpr double START = 1700000000;

  // Seconds since START.
  double since_start() const { return clock_ - START; }

  // Runs `event` when the clock reaches START + `seconds`: inside the sleep that passes it, as
  // the runtime publishes the client's messages inside sleeps. Events run in time order.
  void at(double seconds, std::function<void()> event) {
    events_.emplace(START + seconds, std::move(event));
  }

  // Moves the clock `seconds` on, running the events that fall due meanwhile.
  void advance(double seconds) {
    double target = clock_ + seconds;
    while (!events_.empty() && events_.begin()->first <= target) run_next_event();
    clock_ = target;
    give_up_when_late();
  }

  // Past this many seconds since START the host runs `on_give_up` once (and says so in
  // `gave_up`), which asks the task to quit (the task fixture has the fake client quit): a loop
  // the test forgot to end ends anyway.
  double give_up_after = 1e6;
  bool gave_up = false;
  std::function<void()> on_give_up;

  std::vector<double> sleeps;          // every `sleep`, seconds
  std::vector<double> request_sleeps;  // every `sleep_until_request`, seconds asked for
  // Runs at the start of every `sleep_until_request`: once at the end of each iteration of the
  // loop, where a test reads what the iteration left (a status report, say).
  std::function<void()> before_request_sleep;

  std::set<int> processes;      // the live processes
  double cpu_time = 0;          // what `process_tree_cpu_time` answers for a live one
  std::map<int, int> priority;  // the last nice value set per process
  int kill_result = 0;          // what `kill_process` returns; 0 also ends the process
  std::vector<int> killed;      // every process `kill_process` was asked to kill

  double now() override { return clock_; }
  double monotonic() override { return clock_; }
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    advance(seconds);
  }
  // The fake's processes end only by events, so `also` is not asked.
  bool sleep_until_request(double seconds, bool (*)(void*), void*) override {
    if (before_request_sleep) before_request_sleep();
    request_sleeps.push_back(seconds);
    double target = clock_ + seconds;
    if (!events_.empty() && events_.begin()->first <= target) {
      // An event stands for a message of the client: the sleep ends with it.
      double when = events_.begin()->first;
      while (!events_.empty() && events_.begin()->first <= when) run_next_event();
      clock_ = when > clock_ ? when : clock_;
      give_up_when_late();
      return true;
    }
    clock_ = target;
    give_up_when_late();
    return false;
  }

  bool process_exists(int pid) override { return processes.count(pid) != 0; }
  double process_tree_cpu_time(int pid) override { return process_exists(pid) ? cpu_time : 0; }
  void set_process_priority(int pid, int nice) override { priority[pid] = nice; }
  int kill_process(int pid) override {
    killed.push_back(pid);
    if (kill_result == 0) processes.erase(pid);
    return kill_result;
  }

  std::set<int> stopped;  // the live processes that are stopped by a signal
  bool process_stopped(int pid) override { return stopped.count(pid) != 0 && process_exists(pid); }
  // The fake's processes are no children of the test.
  int process_wait_status(int) override { return 0; }
  // The fake's processes are not the system's: none has a pidfd, `processes` tells their end.
  int open_process_watch(int) override { return -1; }
  bool process_watch_ended(int) override { return false; }

  // Write faults. A write to a file whose path contains `path_part` fails with `error`
  // before it writes anything, `count` times (-1: every time); "" matches every file (a
  // full disk). The latest rule whose part matches decides (count 0: the write succeeds).
  void fail_writes(const std::string& path_part, int error = ENOSPC, int count = -1) {
    write_faults_.push_back({path_part, error, count});
  }
  std::vector<std::string> failed_writes;  // the path of every write a fault failed

  int write_file_data(const std::string& path, int fd, const void* data, std::size_t size,
                      off_t offset) override {
    for (auto it = write_faults_.rbegin(); it != write_faults_.rend(); ++it) {
      if (path.find(it->path_part) == std::string::npos) continue;
      if (it->count == 0) break;
      if (it->count > 0) --it->count;
      failed_writes.push_back(path);
      return it->error;
    }
    return HOST_WRAPPER::write_file_data(path, fd, data, size, offset);
  }

 private:
  void run_next_event() {
    auto it = events_.begin();
    if (it->first > clock_) clock_ = it->first;
    std::function<void()> event = std::move(it->second);
    events_.erase(it);
    event();
  }
  void give_up_when_late() {
    if (gave_up || since_start() <= give_up_after) return;
    gave_up = true;
    if (on_give_up) on_give_up();
  }

  struct WRITE_FAULT {
    std::string path_part;
    int error;
    int count;
  };
  std::vector<WRITE_FAULT> write_faults_;
  double clock_ = START;
  std::multimap<double, std::function<void()>> events_;
};

#endif  // TESTS_DRAVIK_FAKE_HOST_H_
