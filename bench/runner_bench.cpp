// The command runner over many calls: descriptors, children and memory must not grow per call,
// and the wrapper's own cost per call stays small.
//
//   runner_bench [calls]     (default 10000)
//
// Runs VBoxManage of vboxsim (from DRAVIK_BUILD_DIR/vboxsim/bin) in a temporary VirtualBox home
// and slot, the way the state poll does (no retries, no trace), and prints one line per phase.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "dravik/vm/vbm_command.h"
#include "dravik/vm/vbox_vm.h"

namespace {

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream itself
}

long rss_kb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) kb = strtol(line + 6, nullptr, 10);
  }
  fclose(f);
  return kb;
}

double self_cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int unreaped_children() {
  int n = 0;
  while (waitpid(-1, nullptr, WNOHANG) > 0) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? atoi(argv[1]) : 10000;
  const char* build = getenv("DRAVIK_BUILD_DIR");
  std::string bin = std::string(build && *build ? build : DRAVIK_BUILD_DIR) + "/vboxsim/bin";
  if (access((bin + "/VBoxManage").c_str(), X_OK) != 0) {
    fprintf(stderr, "vboxsim not built at %s\n", bin.c_str());
    return 2;
  }
  char tmpl[] = "/tmp/dravik_runner_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::string dir = tmpl;
  std::string home = dir + "/home";
  mkdir(home.c_str(), 0755);
  if (chdir(dir.c_str()) != 0) return 2;
  setenv("VBOX_USER_HOME", home.c_str(), 1);
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);

  VBOX_VM vm;
  std::string output;
  auto run_once = [&] {
    VBM_COMMAND command =
        vbm_command("showvminfo \"{name}\" --machinereadable ", {{"name", "keldo_bench"}});
    return vm.vbm_popen(
        command, output,
        {.label = "VM state", .log_errors = false, .retry_any = false, .trace = false});
  };
  for (int i = 0; i < 20; ++i) run_once();  // warm-up: the allocator and the tool's caches

  int fds_before = open_descriptors();
  long rss_before = rss_kb();
  double cpu_before = self_cpu_seconds();
  auto start = std::chrono::steady_clock::now();
  int failures = 0;
  long rss_mid = 0;
  for (int i = 0; i < calls; ++i) {
    // The VM does not exist: a failure with a status code, the poll's most common answer
    // before creation, exercising the whole result path.
    if (run_once() == 0) ++failures;
    if (i == calls / 10) rss_mid = rss_kb();
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = self_cpu_seconds() - cpu_before;
  int fds_after = open_descriptors();
  long rss_after = rss_kb();
  int zombies = unreaped_children();

  printf("calls: %d (unexpected successes: %d)\n", calls, failures);
  printf("wall per call: %.2f ms\n", wall / calls * 1e3);
  printf("wrapper CPU per call (user+system, children excluded): %.1f us\n", cpu / calls * 1e6);
  printf("open descriptors: before %d, after %d\n", fds_before, fds_after);
  printf("RSS: before %ld kB, after %d calls %ld kB, after all %ld kB\n", rss_before, calls / 10,
         rss_mid, rss_after);
  printf("children left to reap: %d\n", zombies);

  // For comparison: the same command through a shell, as popen() runs it.
  int baseline_calls = calls / 10 > 0 ? calls / 10 : 1;
  cpu_before = self_cpu_seconds();
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < baseline_calls; ++i) {
    FILE* p = popen("VBoxManage -q showvminfo \"keldo_bench\" --machinereadable  2>&1", "r");
    if (!p) break;
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) {
    }
    pclose(p);
  }
  wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cpu = self_cpu_seconds() - cpu_before;
  printf("baseline popen through /bin/sh (%d calls): wall per call %.2f ms, wrapper CPU per call "
         "%.1f us\n",
         baseline_calls, wall / baseline_calls * 1e3, cpu / baseline_calls * 1e6);

  std::error_code ec;
  if (chdir("/") != 0) return 2;
  std::filesystem::remove_all(dir, ec);
  return fds_after == fds_before && zombies == 0 ? 0 : 1;
}
