// The wrapper's own CPU cost of one VM state poll, with VM logs of 100 KB, 10 MB and 100 MB,
// and of one reading of the VM's CPU time from the process table.
//
// Runs against vboxsim (build/vboxsim/bin) in a temporary slot and VirtualBox home. CPU time
// is the process's own (getrusage RUSAGE_SELF): the VBoxManage children are not counted, the
// cost of starting them and reading their output is. Between two polls the log grows by a few
// lines, as a running VM's log does; the first poll of each size (the whole copy into the
// slot) is left out.
//
// Usage: poll_bench [polls per size, default 40]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_vm.h"
#include "dravik/vm/vbox_vm.h"
#include "support/filesys.h"

namespace {

namespace fs = std::filesystem;

double cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Log lines of a running VM: mostly VirtualBox's own, now and then one of the guest's.
std::string log_lines(size_t bytes, int& counter) {
  std::string text;
  char line[160];
  while (text.size() < bytes) {
    int n = counter++;
    snprintf(line, sizeof(line), "%02d:%02d:%02d.%06d %s %d\n", n / 3600000 % 100,
             n / 60000 % 60, n / 1000 % 60, n % 1000 * 1000,
             n % 10 == 0 ? "VMMDev: Guest Log: progress line" : "PGM: Statistics sample value",
             n);
    text += line;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int polls = argc > 1 ? atoi(argv[1]) : 40;
  if (polls < 1) polls = 1;
  VBOX_VM vm;
  BENCH_SLOT bench;
  if (int status = bench_vm_in_fresh_slot("poll_bench", "keldo_bench", "256", vm, bench)) {
    return status;
  }
  const std::string& slot = bench.slot;
  // One slot per log size, each with its own VBOX_VM (its own slot copy); all poll the one
  // registered VM. The sizes take turns, so that drifts of the machine hit all alike.
  const size_t sizes[] = {100 * 1024, 10 * 1024 * 1024, 100 * 1024 * 1024};
  const int kSizes = 3;
  struct CASE {
    std::string slot;
    std::string log;
    std::unique_ptr<VBOX_VM> vm;
    int counter = 0;
    double cpu = 0, wall = 0;
  };
  CASE cases[kSizes];
  for (int i = 0; i < kSizes; i++) {
    CASE& c = cases[i];
    c.slot = slot + "/slot" + std::to_string(i);
    c.log = c.slot + "/keldo_bench/Logs/VBox.log";
    fs::create_directories(fs::path(c.log).parent_path());
    {
      std::ofstream out(c.log, std::ios::binary | std::ios::trunc);
      size_t written = 0;
      while (written < sizes[i]) {
        std::string chunk = log_lines(std::min<size_t>(1 << 20, sizes[i] - written), c.counter);
        out << chunk;
        written += chunk.size();
      }
    }
    c.vm = std::make_unique<VBOX_VM>();
    c.vm->set_options(vm.options());
    c.vm->state.vbox_user_home = vm.state.vbox_user_home;
    if (chdir(c.slot.c_str()) != 0) return 2;
    QuietStderr quiet;
    c.vm->poll(true);
  }
  for (int round = 0; round < polls; round++) {
    for (CASE& c : cases) {
      std::ofstream(c.log, std::ios::binary | std::ios::app) << log_lines(300, c.counter);
      if (chdir(c.slot.c_str()) != 0) return 2;
      QuietStderr quiet;
      double c0 = cpu_seconds(), w0 = wall_seconds();
      c.vm->poll(true);
      c.cpu += cpu_seconds() - c0;
      c.wall += wall_seconds() - w0;
    }
  }
  if (chdir(slot.c_str()) != 0) return 2;

  printf("| VBox.log | polls | wrapper CPU per poll (ms) | wall per poll (ms) |\n");
  printf("|---:|---:|---:|---:|\n");
  double lo = 1e9, hi = 0;
  for (int i = 0; i < kSizes; i++) {
    double per_poll = cases[i].cpu / polls * 1000;
    lo = per_poll < lo ? per_poll : lo;
    hi = per_poll > hi ? per_poll : hi;
    printf("| %zu KB | %d | %.3f | %.2f |\n", sizes[i] / 1024, polls, per_poll,
           cases[i].wall / polls * 1000);
  }
  printf("\nspread of CPU per poll (max/min - 1): %.1f %%\n", (hi / lo - 1) * 100);

  // For comparison: one whole copy of the largest log, which a poll would cost if the slot's
  // copy were refreshed by copying the file.
  {
    double c0 = cpu_seconds(), w0 = wall_seconds();
    keldo_copy(cases[kSizes - 1].log.c_str(), (slot + "/whole_copy.log").c_str());
    printf("whole copy of the %zu KB log: %.1f ms CPU, %.1f ms wall\n", sizes[kSizes - 1] / 1024,
           (cpu_seconds() - c0) * 1000, (wall_seconds() - w0) * 1000);
    fs::remove(slot + "/whole_copy.log");
  }

  // The VM's CPU time: one walk over the process table per call.
  int retval;
  {
    QuietStderr quiet;
    retval = vm.start();
  }
  if (retval == 0) {
    const int reads = 50;
    double c0 = cpu_seconds(), w0 = wall_seconds();
    double t = 0;
    for (int i = 0; i < reads; i++) t = vm.get_vm_cpu_time();
    double cpu = cpu_seconds() - c0, wall = wall_seconds() - w0;
    int processes = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) processes++;
    }
    printf("\nget_vm_cpu_time: %.3f ms CPU, %.3f ms wall per call (%d processes on the host; "
           "VM tree CPU %.2f s)\n",
           cpu / reads * 1000, wall / reads * 1000, processes, t);
  } else {
    printf("\nget_vm_cpu_time: VM did not start (%d)\n", retval);
  }

  {
    QuietStderr quiet;
    vm.cleanup();
  }
  if (chdir("/") != 0) return 1;
  fs::remove_all(slot);
  return 0;
}
