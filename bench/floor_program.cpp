// The floor: a program with exactly the monitoring duties and nothing else, written plainly.
// One 0.1 s clock_nanosleep loop on absolute deadlines; on every tick one pread of the VM log's
// new bytes, one pread of /proc/PID/stat and about 200 bytes into a shared mapping; on every
// 10th tick one state poll (the tool, started with posix_spawnp, its output read and parsed).
// POLL_TICKS sets the ticks from one state poll to the next (default 10: once a second; 100
// polls every 10 s, as dravik's main loop does while nothing changes).
//
//   floor_program VM_NAME VBOX_LOG VM_PID SHM_FILE SECONDS [POLL_TICKS]
//
// Prints the polls it made and the bytes of log it read when done.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

void poll_state(const char* vm, char* state, size_t len) {
  int p[2];
  if (pipe2(p, O_CLOEXEC)) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  const char* argv[] = {"VBoxManage", "-q", "showvminfo", vm, "--machinereadable", nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  static char out[65536];
  size_t n = 0;
  if (rc == 0) {
    ssize_t r;
    while ((r = read(p[0], out + n, sizeof(out) - 1 - n)) > 0) n += static_cast<size_t>(r);
    waitpid(pid, nullptr, 0);
  }
  close(p[0]);
  out[n] = 0;
  const char* s = strstr(out, "VMState=\"");
  if (!s) return;
  s += 9;
  size_t i = 0;
  while (s[i] && s[i] != '"' && i + 1 < len) {
    state[i] = s[i];
    i++;
  }
  state[i] = 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: floor_program VM_NAME VBOX_LOG VM_PID SHM_FILE SECONDS [POLL_TICKS]\n");
    return 2;
  }
  const char* vm = argv[1];
  int log = open(argv[2], O_RDONLY | O_CLOEXEC);
  char stat_path[64];
  snprintf(stat_path, sizeof(stat_path), "/proc/%s/stat", argv[3]);
  int stat_fd = open(stat_path, O_RDONLY | O_CLOEXEC);
  int shm_fd = open(argv[4], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0 || stat_fd < 0 || shm_fd < 0 || ftruncate(shm_fd, 8192)) {
    perror("floor_program");
    return 1;
  }
  char* shm = static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, shm_fd, 0));
  if (shm == MAP_FAILED) return 1;
  const long ticks = static_cast<long>(atof(argv[5]) * 10);
  const long poll_ticks = argc == 7 && atol(argv[6]) > 0 ? atol(argv[6]) : 10;

  off_t log_off = lseek(log, 0, SEEK_END);
  static char buf[65536];
  char state[64] = "";
  char statbuf[1024];
  long polls = 0;
  long long log_bytes = 0;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long tick = 1; tick <= ticks; tick++) {
    next.tv_nsec += 100000000L;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      next.tv_sec++;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    ssize_t r = pread(log, buf, sizeof(buf), log_off);
    if (r > 0) {
      log_off += r;
      log_bytes += r;
    }
    ssize_t s = pread(stat_fd, statbuf, sizeof(statbuf) - 1, 0);
    if (s > 0) statbuf[s] = 0;
    if (tick % poll_ticks == 0) {
      poll_state(vm, state, sizeof(state));
      polls++;
    }
    snprintf(shm, 200,
             "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>"
             "\n<fraction_done>%e</fraction_done>\n%s",
             tick * 0.1, 0.0, 0.0, state);
  }
  printf("polls %ld log_bytes %lld state %s\n", polls, log_bytes, state);
  return 0;
}
