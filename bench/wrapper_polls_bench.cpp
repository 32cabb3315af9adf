// The state poll 10,000 times in one process, as the monitoring loop calls it over almost three
// hours of task: open descriptors, RSS and tool calls per poll must not grow.
//
//   wrapper_polls_bench [polls]     (default 10000)
//
// Runs against vboxsim (DRAVIK_BUILD_DIR/vboxsim/bin) in a temporary slot and VirtualBox home,
// with a registered VM whose log grows by a few lines between polls; prints one line per
// thousand polls and removes the VM and the directory at the end.

#include <dirent.h>
#include <fcntl.h>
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

long count_lines(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  long n = 0;
  while (std::getline(in, line)) ++n;
  return n;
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
  fs::create_directories(fs::path(log).parent_path());
  std::string calls_log = home + "/vboxsim-calls.log";

  printf("| polls | open fds | RSS KB | peak RSS KB | tool calls per poll (last 1000) |\n");
  printf("|---:|---:|---:|---:|---:|\n");
  long calls_before = count_lines(calls_log);
  printf("| 0 | %d | %ld | %ld | - |\n", open_descriptors(), status_kb("VmRSS:"),
         status_kb("VmHWM:"));
  int fds_first = -1;
  long rss_first = -1;
  for (int i = 1; i <= polls; ++i) {
    {
      std::ofstream out(log, std::ios::binary | std::ios::app);
      out << "00:00:0" << (i % 10) << ".000000 VMMDev: Guest Log: poll " << i << "\n";
    }
    {
      QuietStderr quiet;
      vm.poll(true);
    }
    if (i % 1000 == 0) {
      long calls = count_lines(calls_log);
      int fds = open_descriptors();
      long rss = status_kb("VmRSS:");
      if (fds_first < 0) {
        fds_first = fds;
        rss_first = rss;
      }
      printf("| %d | %d | %ld | %ld | %.3f |\n", i, fds, rss, status_kb("VmHWM:"),
             (calls - calls_before) / 1000.0);
      calls_before = calls;
    }
  }
  printf("\ngrowth from poll 1000 to %d: %d descriptors, %ld KB RSS\n", polls,
         open_descriptors() - fds_first, status_kb("VmRSS:") - rss_first);
  {
    QuietStderr quiet;
    vm.deregister_vm(true);
  }
  if (chdir("/") != 0) return 2;
  std::error_code ec;
  fs::remove_all(slot, ec);
  return 0;
}
