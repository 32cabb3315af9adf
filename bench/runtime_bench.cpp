// Costs of the application runtime on this machine:
//
//   1. CPU used by the timer thread (and the whole process) of an idle application over a
//      stretch of wall time (default 60 s), in the wrapper's options and in the options of a
//      self-reporting application; a client process sends a heartbeat each second and takes
//      the status reports.
//   2. Delay from a control message's arrival in the block to its appearance in keldo_status.
//   3. Cost of one process-table snapshot and of process_tree_cpu_time.
//
//   runtime_bench [seconds]
//
// Each runtime case runs in a child process of its own (start-up happens once per process),
// in a temporary slot directory.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/app_ipc.h"
#include "runtime/keldo_api.h"
#include "runtime/keldo_internal.h"
#include "support/procinfo.h"
#include "support/util.h"

namespace {

double mono() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double cpu_of_clock(clockid_t id) {
  timespec ts;
  if (clock_gettime(id, &ts)) return -1;
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A slot with init data naming the parent as the client and an 8192-byte mapped block.
struct Slot {
  std::string dir;
  SHARED_MEM* shm = nullptr;

  Slot() {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldo_bench_XXXXXX";
    dir = mkdtemp(templ.data());
    std::string block = dir + "/" + MMAPPED_FILE_NAME;
    int fd = open(block.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, SHM_SIZE)) abort();
    shm = static_cast<SHARED_MEM*>(
        mmap(nullptr, SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    APP_INIT_DATA aid;
    aid.shm_key = -1;
    aid.client_pid = getpid();
    aid.checkpoint_period = 600;
    snprintf(aid.wu_name, sizeof(aid.wu_name), "bench");
    FILE* f = fopen((dir + "/" + INIT_DATA_FILE).c_str(), "w");
    write_init_data_file(f, aid);
    fclose(f);
  }
  ~Slot() {
    munmap(shm, SHM_SIZE);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

struct IdleResult {
  double timer_cpu, process_cpu, wall;
};

// In the child: start the runtime, stay idle, measure.
[[noreturn]] void idle_child(const Slot& slot, KELDO_OPTIONS opt, double seconds, int out) {
  if (chdir(slot.dir.c_str())) _exit(1);
  if (keldo_init_options(&opt)) _exit(2);
  clockid_t timer_clock;
  if (pthread_getcpuclockid(keldo_rt::state.timer_thread_handle, &timer_clock)) _exit(3);
  double t0 = mono();
  double timer0 = cpu_of_clock(timer_clock);
  double proc0 = cpu_of_clock(CLOCK_PROCESS_CPUTIME_ID);
  keldo_sleep(seconds);
  IdleResult r;
  r.wall = mono() - t0;
  r.timer_cpu = cpu_of_clock(timer_clock) - timer0;
  r.process_cpu = cpu_of_clock(CLOCK_PROCESS_CPUTIME_ID) - proc0;
  if (write(out, &r, sizeof(r)) != sizeof(r)) _exit(4);
  _exit(0);
}

IdleResult run_idle(KELDO_OPTIONS opt, double seconds) {
  Slot slot;
  int fds[2];
  if (pipe(fds)) abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    idle_child(slot, opt, seconds, fds[1]);
  }
  close(fds[1]);
  // The client's side: a heartbeat each second; status reports taken as they come.
  double end = mono() + seconds + 5;
  char buf[MSG_CHANNEL_SIZE];
  IdleResult r{-1, -1, -1};
  for (;;) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (mono() > end + 30) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    slot.shm->heartbeat.send_msg("<heartbeat/>");
    slot.shm->app_status.get_msg(buf);
    usleep(1000000);
  }
  if (read(fds[0], &r, sizeof(r)) != sizeof(r)) r = {-1, -1, -1};
  close(fds[0]);
  return r;
}

// In the child: the worker plays the client too, writing a request into its own block and
// timing until keldo_status shows it.
[[noreturn]] void latency_child(const Slot& slot, int samples, int out) {
  if (chdir(slot.dir.c_str())) _exit(1);
  KELDO_OPTIONS opt;
  opt.slot_owner = opt.watch_client = opt.handle_control_msgs = 1;
  if (keldo_init_options(&opt)) _exit(2);
  std::vector<double> delays;
  for (int i = 0; i < samples; i++) {
    // Arrival at a random point of the timer's period.
    usleep(static_cast<useconds_t>(rand() % 100000));
    int want = 1 - keldo_status.suspended;
    double sent = mono();
    slot.shm->process_control.send_msg(want ? "<suspend/>" : "<resume/>");
    while (keldo_status.suspended != want) usleep(200);
    delays.push_back(mono() - sent);
  }
  std::sort(delays.begin(), delays.end());
  double result[3] = {delays[delays.size() / 2], delays[delays.size() * 99 / 100], delays.back()};
  if (write(out, result, sizeof(result)) != sizeof(result)) _exit(4);
  _exit(0);
}

void run_latency(int samples) {
  Slot slot;
  int fds[2];
  if (pipe(fds)) abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    latency_child(slot, samples, fds[1]);
  }
  close(fds[1]);
  double r[3] = {-1, -1, -1};
  if (read(fds[0], r, sizeof(r)) != sizeof(r)) r[0] = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  printf("control message -> keldo_status, %d samples: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
         samples, r[0] * 1000, r[1] * 1000, r[2] * 1000);
}

void run_process_table(int rounds) {
  std::map<int, PROCINFO> table;
  procinfo_setup(table);
  size_t processes = table.size();
  double t0 = mono(), c0 = cpu_of_clock(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 0; i < rounds; i++) procinfo_setup(table);
  double setup_wall = (mono() - t0) / rounds,
         setup_cpu = (cpu_of_clock(CLOCK_PROCESS_CPUTIME_ID) - c0) / rounds;
  printf("procinfo_setup, %zu processes: %.3f ms wall, %.3f ms CPU per snapshot (%d rounds)\n",
         processes, setup_wall * 1000, setup_cpu * 1000, rounds);

  // A tree shaped like a VM's: a process with 16 threads and one child.
  int ready[2];
  if (pipe(ready)) abort();
  pid_t vm = fork();
  if (vm == 0) {
    setpgid(0, 0);
    if (fork() == 0) {
      for (;;) pause();
    }
    std::vector<pthread_t> threads(16);
    for (pthread_t& t : threads) {
      pthread_create(
          &t, nullptr,
          [](void*) -> void* {
            for (;;) pause();
          },
          nullptr);
    }
    if (write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  setpgid(vm, vm);
  char c;
  if (read(ready[0], &c, 1) != 1) abort();
  for (int root : {vm, 1}) {
    t0 = mono();
    c0 = cpu_of_clock(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < rounds; i++) process_tree_cpu_time(root);
    double wall = (mono() - t0) / rounds,
           cpu = (cpu_of_clock(CLOCK_PROCESS_CPUTIME_ID) - c0) / rounds;
    printf("process_tree_cpu_time(%s): %.3f ms wall, %.3f ms CPU per call\n",
           root == 1 ? "1, every process of the host" : "a 16-thread process with a child",
           wall * 1000, cpu * 1000);
  }
  kill(-vm, SIGKILL);
  kill(vm, SIGKILL);
  waitpid(vm, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 60;

  run_process_table(200);
  run_latency(100);

  struct Mode {
    const char* name;
    KELDO_OPTIONS opt;
  } modes[2];
  modes[0].name = "wrapper options (slot_owner, watch_client, handle_control_msgs)";
  modes[0].opt.slot_owner = modes[0].opt.watch_client = modes[0].opt.handle_control_msgs = 1;
  modes[1].name = "self-reporting application (keldo_init's options)";
  modes[1].opt = modes[0].opt;
  modes[1].opt.auto_status_reports = modes[1].opt.act_on_control = 1;
  for (const Mode& m : modes) {
    IdleResult r = run_idle(m.opt, seconds);
    printf(
        "idle %.0f s, %s: timer thread %.4f s CPU (%.4f %% of a core), whole process %.4f s "
        "(%.4f %%)\n",
        r.wall, m.name, r.timer_cpu, 100 * r.timer_cpu / r.wall, r.process_cpu,
        100 * r.process_cpu / r.wall);
  }
  return 0;
}
