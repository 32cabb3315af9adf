// The state poll 10,000 times in one process, as the monitoring loop calls it over almost three
// hours of task: open descriptors, RSS and tool calls per poll must not grow. Two runs against
// the same running VM:
//  - "asking": every poll asks the tool (a poll without state reporting, as around dravik's own
//    actions, and as every poll does with poll_interval 1);
//  - "scheduled": the main loop's poll, which asks the tool only at a change the VM log or the
//    VM process shows, after an own action, and every poll_interval seconds; the rest of the
//    polls read only the log's new bytes and check the VM process. Every 1000th poll the VM is
//    paused and resumed, so that the asks at an own action and at the log's state-change lines
//    come round too.
//
//   wrapper_polls_bench [polls]     (default 10000 per run)
//
// Runs against vboxsim (DRAVIK_BUILD_DIR/vboxsim/bin) in a temporary slot and VirtualBox home,
// with a VM whose log grows by a line between polls; prints one line per thousand polls and
// removes the VM and the directory at the end. The polls follow each other without the loop's
// one-second sleep, so the scheduled run's asks come from the changes, hardly from the interval.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_vm.h"
#include "dravik/vm/vbox_vm.h"

namespace {

namespace fs = std::filesystem;

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream itself
}

long status_kb(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  size_t len = strlen(key);
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, key, len) == 0) kb = strtol(line + len, nullptr, 10);
  }
  fclose(f);
  return kb;
}

double cpu_ms() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

struct CALLS {
  long all = 0;
  long state = 0;  // showvminfo
};

CALLS count_calls(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  CALLS c;
  while (std::getline(in, line)) {
    ++c.all;
    if (line.find("showvminfo") != std::string::npos) ++c.state;
  }
  return c;
}

// One run of `polls` polls; returns 0, or 1 when descriptors or RSS grew after the first 1000.
int run(const char* label, VBOX_VM& vm, int polls, bool scheduled, const std::string& log,
        const std::string& calls_log) {
  printf("\n%s (%d polls)\n\n", label, polls);
  printf("| polls | open fds | RSS KB | peak RSS KB | tool calls per poll (last 1000) | "
         "of them showvminfo | CPU ms per poll (last 1000) |\n");
  printf("|---:|---:|---:|---:|---:|---:|---:|\n");
  CALLS before = count_calls(calls_log);
  printf("| 0 | %d | %ld | %ld | - | - | - |\n", open_descriptors(), status_kb("VmRSS:"),
         status_kb("VmHWM:"));
  int fds_first = -1;
  long rss_first = -1;
  double cpu_before = cpu_ms();
  CALLS total{};
  for (int i = 1; i <= polls; ++i) {
    {
      std::ofstream out(log, std::ios::binary | std::ios::app);
      out << "00:00:0" << (i % 10) << ".000000 VMMDev: Guest Log: poll " << i << "\n";
    }
    {
      QuietStderr quiet;
      if (scheduled && i % 1000 == 500) vm.pause();
      if (scheduled && i % 1000 == 510) vm.resume();
      vm.poll(scheduled);
    }
    if (i % 1000 == 0) {
      double cpu = cpu_ms();
      CALLS calls = count_calls(calls_log);
      int fds = open_descriptors();
      long rss = status_kb("VmRSS:");
      if (fds_first < 0) {
        fds_first = fds;
        rss_first = rss;
      }
      printf("| %d | %d | %ld | %ld | %.3f | %.3f | %.3f |\n", i, fds, rss, status_kb("VmHWM:"),
             (calls.all - before.all) / 1000.0, (calls.state - before.state) / 1000.0,
             (cpu - cpu_before) / 1000.0);
      total.all += calls.all - before.all;
      total.state += calls.state - before.state;
      before = calls;
      cpu_before = cpu;
    }
  }
  int fd_growth = open_descriptors() - fds_first;
  long rss_growth = status_kb("VmRSS:") - rss_first;
  printf("\n%s: growth from poll 1000 to %d: %d descriptors, %ld KB RSS; %ld tool calls "
         "(%ld showvminfo) in %d polls\n",
         label, polls, fd_growth, rss_growth, total.all, total.state, polls);
  return fd_growth > 0 || rss_growth > 64 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int polls = argc > 1 ? atoi(argv[1]) : 10000;
  if (polls < 1000) polls = 1000;
  VBOX_VM vm;
  BENCH_SLOT bench;
  if (int status = bench_vm_in_fresh_slot("wrapper_polls", "keldo_polls", "64", vm, bench)) {
    return status;
  }
  const std::string& slot = bench.slot;
  const std::string& home = bench.home;
  std::string log = slot + "/keldo_polls/Logs/VBox.log";
  std::string calls_log = home + "/vboxsim-calls.log";
  int retval;
  {
    QuietStderr quiet;
    retval = vm.start();
  }
  int status = 0;
  if (retval != 0) {
    fprintf(stderr, "wrapper_polls: the VM did not start (%d)\n", retval);
    status = 1;
  } else {
    status |= run("asking: every poll asks the tool", vm, polls, false, log, calls_log);
    status |= run("scheduled: the main loop's poll (poll_interval 10)", vm, polls, true, log,
                  calls_log);
  }
  {
    QuietStderr quiet;
    vm.cleanup();
  }
  if (chdir("/") != 0) return 2;
  std::error_code ec;
  fs::remove_all(slot, ec);
  return status;
}
