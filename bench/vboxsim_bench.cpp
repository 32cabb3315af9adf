// vboxsim benchmark: what one VBoxManage call costs, and whether the VM process's CPU use
// obeys pause and the CPU cap. Prints a Markdown report (bench/results/vboxsim.md).
//
//   build/bench/vboxsim_bench [--window SECONDS]   (CPU windows, default 10)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Times VBoxManage calls from spawn to exit, then samples the VM process's CPU use from /proc
// under a full cap, a half cap and pause. Run starts the tool and collects its output; Time
// repeats it and condenses the samples, which Row prints as table lines. The VM's pid comes from
// its log, so the CPU part needs startvm to have run first. The steps in main build on each other:
// the home is set before the first call, and the uncapped reading is the base for the capped one.
// The exit status reflects the CPU figures, not the call times.
extern char** environ;

namespace {

// Full path of the tool, set in main before the first Run; posix_spawn does not search PATH.
std::string g_tool;
std::string g_home;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs VBoxManage -q ARGS with output on a pipe, as the wrapper does. Returns stdout+stderr.
std::string Run(const std::vector<std::string>& args, int* status = nullptr) {
  std::vector<std::string> a = {"VBoxManage", "-q"};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in a, so a must not change or go out of scope before the
  // spawn.
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  int p[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by adddup2 on
  // 1 and 2 stay open there.
  if (pipe2(p, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, g_tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end before reading, or read would never report end of file.
  close(p[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // Reaped only after the output is drained: waiting first could hang on a child blocked by a
    // full pipe.
    int st = 0;
    waitpid(pid, &st, 0);
    // A child ended by a signal gives -1. If the spawn itself fails, status keeps the caller's
    // value.
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  close(p[0]);
  return out;
}

struct Stats {
  double median, p95, mean, max;
};

Stats Time(const std::vector<std::string>& args, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; i++) {
    double t0 = Now();
    Run(args);
    t.push_back((Now() - t0) * 1000);
  }
  std::sort(t.begin(), t.end());
  double sum = 0;
  for (double v : t) sum += v;
  // Indexes into the sorted samples: with n = 300 the median is t[150] and p95 is t[285]. n must
  // be at least 1.
  return {t[t.size() / 2], t[t.size() * 95 / 100], sum / static_cast<double>(t.size()), t.back()};
}

double ProcessCpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or brackets, so fields
  // are counted from the last one.
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream f(stat.substr(p + 2));
  std::vector<std::string> v;
  for (std::string s; f >> s;) v.push_back(s);
  // v[0] is the state, field 3 of the stat line, so v[11] and v[12] are fields 14 and 15, user and
  // system time in clock ticks. At 100 ticks a second, 250 + 50 ticks give 3.0 s.
  return (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int VmPid(const std::string& log) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    size_t p = line.find("Process ID: ");
    // 12 is the length of the searched text, so atoi starts at the number. The first match wins; a
    // log without one yields 0.
    if (p != std::string::npos) return std::atoi(line.c_str() + p + 12);
  }
  return 0;
}

double CpuOver(int pid, double seconds) {
  double c0 = ProcessCpu(pid), t0 = Now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Divides by the time measured, not the time asked for, so a late wake-up does not distort the
  // rate. One fully busy thread gives about 1.0.
  return (ProcessCpu(pid) - c0) / (Now() - t0);
}

void Create(const std::string& name, const std::string& slot, const std::string& script) {
  std::filesystem::create_directories(slot + "/shared");
  // The temporary stream closes at the end of the statement, so the script is on disk before the
  // medium is attached.
  std::ofstream(slot + "/disk.vdi") << script;
  Run({"createvm", "--name", name, "--basefolder", slot, "--ostype", "Linux26_64", "--register"});
  Run({"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"});
  Run({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
       "0", "--type", "hdd", "--setuuid", "", "--medium", slot + "/disk.vdi"});
  Run({"sharedfolder", "add", name, "--name", "shared", "--hostpath", slot + "/shared"});
}

void Row(const char* what, const Stats& s) {
  std::printf("| %s | %.2f | %.2f | %.2f | %.2f |\n", what, s.median, s.p95, s.mean, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  double window = 10;
  // The bound guarantees a value after the option; a trailing --window without one is ignored.
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "--window") window = std::atof(argv[i + 1]);
  }
  g_tool = std::string(DRAVIK_BUILD_DIR) + "/vboxsim/bin/VBoxManage";
  char tmpl[] = "/tmp/vboxsim_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  g_home = dir + "/home";
  // Children inherit this through environ, so it has to precede the first Create.
  setenv("VBOX_USER_HOME", g_home.c_str(), 1);
  setenv("VBOXSIM_ORPHAN_TIMEOUT_S", "600", 1);
  unsetenv("VBOXSIM_FAULTS");

  Create("keldo_bench", dir + "/slot", "#vboxsim-guest\nwork 1000000\n");
  std::printf("# vboxsim benchmark\n\n");
  std::printf("VBoxManage wall time per call, spawned with its output on a pipe as the wrapper "
              "does (ms, 300 calls each).\n\n");
  std::printf("| call | median | p95 | mean | max |\n|---|---|---|---|---|\n");
  Row("`--version`", Time({"--version"}, 300));
  Row("`showvminfo --machinereadable` (powered off)",
      Time({"showvminfo", "keldo_bench", "--machinereadable"}, 300));
  Row("`list vms` (1 machine)", Time({"list", "vms"}, 300));

  double t0 = Now();
  Run({"startvm", "keldo_bench", "--type", "headless"});
  double start_ms = (Now() - t0) * 1000;
  int pid = VmPid(dir + "/slot/keldo_bench/Logs/VBox.log");
  Row("`showvminfo --machinereadable` (running)",
      Time({"showvminfo", "keldo_bench", "--machinereadable"}, 300));
  // 31 more machines plus keldo_bench make the 32 in the labels below. They are registered but not
  // started.
  for (int i = 0; i < 31; i++) {
    std::string name = "keldo_other" + std::to_string(i);
    Create(name, dir + "/other" + std::to_string(i), "#vboxsim-guest\nidle\n");
  }
  Row("`showvminfo --machinereadable` (running, 32 machines in the home)",
      Time({"showvminfo", "keldo_bench", "--machinereadable"}, 300));
  Row("`list vms` (32 machines)", Time({"list", "vms"}, 300));

  std::printf("\n`startvm` (startup_s 0.5): %.0f ms, i.e. %.0f ms beyond the configured start-up "
              "time.\n\n",
              start_ms, start_ms - 500);

  std::printf("VM process CPU use while the guest computes (CPU seconds per wall second, "
              "windows of %.0f s).\n\n",
              window);
  std::printf("| condition | CPU/s | expected |\n|---|---|---|\n");
  double full = CpuOver(pid, window);
  std::printf("| running, cap 100 | %.3f | ~1.0 |\n", full);
  Run({"controlvm", "keldo_bench", "cpuexecutioncap", "50"});
  double half = CpuOver(pid, window);
  // The ratio uses the measured full rate, so a host giving less than a whole core still compares
  // fairly: 0.47 against 0.96 is 0.490.
  std::printf("| running, cap 50 | %.3f | 0.5 of cap 100 (ratio %.3f, bar 0.425-0.575) |\n", half,
              half / full);
  // Lifting the cap first leaves pause as the one limit on the next reading.
  Run({"controlvm", "keldo_bench", "cpuexecutioncap", "100"});
  Run({"controlvm", "keldo_bench", "pause"});
  double paused = CpuOver(pid, window / 2);
  std::printf("| paused | %.4f | 0 |\n", paused);
  Run({"controlvm", "keldo_bench", "resume"});

  t0 = Now();
  Run({"controlvm", "keldo_bench", "poweroff"});
  double off_ms = (Now() - t0) * 1000;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  // An unreadable stat file leaves the string empty and means the process is gone. A zombie, state
  // Z, counts as gone too, since it has exited and only awaits reaping.
  bool gone = paren == std::string::npos || stat[paren + 2] == 'Z';
  std::printf("\n`controlvm poweroff`: %.1f ms; VM process gone afterwards: %s.\n", off_ms,
              gone ? "yes" : "no");
  // The band is 0.5 plus or minus 15 percent. The poweroff result is printed but does not enter
  // the exit status.
  bool ok = half / full > 0.425 && half / full < 0.575 && paused < 0.01;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
