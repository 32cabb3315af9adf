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
#include <string>
#include <vector>

#include "dravik/vbox_vm.h"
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

// Mutes standard error (the relayed guest lines) while alive.
class QuietStderr {
 public:
  QuietStderr() {
    fflush(stderr);
    saved_ = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

int main(int argc, char** argv) {
  int polls = argc > 1 ? atoi(argv[1]) : 40;
  if (polls < 1) polls = 1;
  std::string bin = std::string(DRAVIK_BUILD_DIR) + "/vboxsim/bin";
  if (access((bin + "/VBoxManage").c_str(), X_OK) != 0) {
    fprintf(stderr, "poll_bench: vboxsim is not built at %s\n", bin.c_str());
    return 2;
  }
  char tmpl[] = "/tmp/poll_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::string slot = tmpl;
  std::string home = slot + "/vbox_home";
  fs::create_directories(home);
  setenv("VBOX_USER_HOME", home.c_str(), 1);
  setenv("PATH", (bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);
  setenv("VBOXSIM_STARTUP_S", "0.1", 1);
  if (chdir(slot.c_str()) != 0) return 2;

  VBOX_VM vm;
  vm.job_vm_name = "keldo_bench";
  vm.job_vm_description = "bench";
  vm.os_name = "Linux26";
  vm.vm_cpus = "1";
  vm.memory_size_mb = "256";
  vm.disk_image_filename = "vm_image.vdi";
  std::ofstream("vm_image.vdi") << "#vboxsim-guest\nidle\n";
  int retval;
  {
    QuietStderr quiet;
    retval = vm.initialize();
    if (!retval) retval = vm.create_vm();
  }
  if (retval) {
    fprintf(stderr, "poll_bench: VM creation failed (%d)\n", retval);
    return 1;
  }
  std::string log = slot + "/keldo_bench/Logs/VBox.log";
  fs::create_directories(fs::path(log).parent_path());

  printf("| VBox.log | polls | wrapper CPU per poll (ms) | wall per poll (ms) |\n");
  printf("|---:|---:|---:|---:|\n");
  const size_t sizes[] = {100 * 1024, 10 * 1024 * 1024, 100 * 1024 * 1024};
  std::vector<double> per_poll;
  for (size_t size : sizes) {
    int counter = 0;
    {
      std::ofstream out(log, std::ios::binary | std::ios::trunc);
      out << log_lines(size, counter);
    }
    {
      QuietStderr quiet;
      vm.poll(true);
    }
    double cpu = 0, wall = 0;
    for (int i = 0; i < polls; i++) {
      std::string more = log_lines(300, counter);
      std::ofstream(log, std::ios::binary | std::ios::app) << more;
      QuietStderr quiet;
      double c0 = cpu_seconds(), w0 = wall_seconds();
      vm.poll(true);
      cpu += cpu_seconds() - c0;
      wall += wall_seconds() - w0;
    }
    per_poll.push_back(cpu / polls * 1000);
    printf("| %zu KB | %d | %.3f | %.2f |\n", size / 1024, polls, cpu / polls * 1000,
           wall / polls * 1000);
  }
  double lo = per_poll[0], hi = per_poll[0];
  for (double v : per_poll) {
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  printf("\nspread of CPU per poll (max/min - 1): %.1f %%\n", (hi / lo - 1) * 100);

  // The VM's CPU time: one walk over the process table per call.
  {
    QuietStderr quiet;
    fs::remove(log);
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
