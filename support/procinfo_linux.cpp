// Process table from Linux /proc: one record per process from /proc/<pid>/stat. No child
// process is started, so a snapshot costs only file reads.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/error_numbers.h"
#include "support/procinfo.h"
#include "support/util.h"

namespace {

// Reads a whole small file into buf (NUL-terminated). Returns the byte count, or -1.
int read_small_file(const char* path, char* buf, int size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int n = 0;
  while (n < size - 1) {
    ssize_t r = read(fd, buf + n, size - 1 - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return -1;
    }
    if (r == 0) break;
    n += static_cast<int>(r);
  }
  close(fd);
  buf[n] = '\0';
  return n;
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// A collected descendant still exists when a non-blocking wait reports it running or just
// ended; one that is not our own child cannot be waited for and counts as gone.
bool any_still_exists(const std::vector<int>& pids) {
  bool found = false;
  for (int pid : pids) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0 || r == pid) found = true;
  }
  return found;
}

void send_to_all(const std::vector<int>& pids, int sig) {
  for (int pid : pids) kill(pid, sig);
}

}  // namespace

bool procinfo_parse_stat(const char* text, double ticks_per_sec, double page_size, PROCINFO& p) {
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so it ends at the
  // last ")".
  char* end = nullptr;
  errno = 0;
  long pid = strtol(text, &end, 10);
  if (end == text || errno) return false;
  const char* open_paren = strchr(end, '(');
  const char* close_paren = strrchr(text, ')');
  if (!open_paren || !close_paren || close_paren < open_paren) return false;

  size_t comm_len = static_cast<size_t>(close_paren - open_paren - 1);
  if (comm_len > sizeof(p.command) - 1) comm_len = sizeof(p.command) - 1;

  // Fields after comm, numbered from 3 (state) as in proc(5).
  char state;
  int ppid;
  unsigned long majflt, utime, stime, vsize;
  long priority, nice, rss;
  int n = sscanf(close_paren + 1,
                 " %c %d %*d %*d %*d %*d %*u %*u %*u %lu %*u %lu %lu %*d %*d %ld %ld %*d %*d "
                 "%*u %lu %ld",
                 &state, &ppid, &majflt, &utime, &stime, &priority, &nice, &vsize, &rss);
  if (n != 9) return false;

  p = PROCINFO();
  p.pid = static_cast<int>(pid);
  p.parent_pid = ppid;
  p.virtual_bytes = static_cast<double>(vsize);
  p.resident_bytes = static_cast<double>(rss) * page_size;
  p.page_ins = majflt;
  p.cpu_time = static_cast<double>(utime + stime) / ticks_per_sec;
  // The table's priority scale runs from 31 for a normal process down with niceness; below
  // 13 is low priority, i.e. niceness of 19 and more.
  p.is_low_priority = 31 - nice < 13;
  memcpy(p.command, open_paren + 1, comm_len);
  p.command[comm_len] = '\0';
  return true;
}

int procinfo_setup(std::map<int, PROCINFO>& table) {
  table.clear();
  DIR* dir = opendir("/proc");
  if (!dir) return ERR_FOPEN;
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  static const double page_size = static_cast<double>(sysconf(_SC_PAGESIZE));
  const int self = getpid();
  char path[300];
  char buf[1024];
  while (struct dirent* de = readdir(dir)) {
    if (!all_digits(de->d_name)) continue;
    snprintf(path, sizeof(path), "/proc/%s/stat", de->d_name);
    // A process may end between the listing and the read; it is simply left out.
    if (read_small_file(path, buf, sizeof(buf)) <= 0) continue;
    PROCINFO p;
    if (!procinfo_parse_stat(buf, ticks, page_size, p)) continue;
    p.is_client = p.pid == self || strcasestr(p.command, KELDO_CLIENT_PROCESS_NAME) != nullptr;
    table.emplace(p.pid, std::move(p));
  }
  closedir(dir);
  if (table.empty()) return ERR_GETS;
  procinfo_link_children(table);
  return 0;
}

namespace {

// Whether the kernel lists each thread's children in /proc/<pid>/task/<tid>/children.
bool children_files_supported() {
  static const bool supported = [] {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task/%d/children", static_cast<int>(getpid()),
             static_cast<int>(getpid()));
    return access(path, R_OK) == 0;
  }();
  return supported;
}

// The children of pid, gathered from the children lists of all its threads.
void read_children(int pid, std::vector<int>& kids) {
  char path[300];
  snprintf(path, sizeof(path), "/proc/%d/task", pid);
  DIR* dir = opendir(path);
  if (!dir) return;
  char buf[4096];
  while (struct dirent* de = readdir(dir)) {
    if (!all_digits(de->d_name)) continue;
    snprintf(path, sizeof(path), "/proc/%d/task/%s/children", pid, de->d_name);
    if (read_small_file(path, buf, sizeof(buf)) <= 0) continue;
    char* p = buf;
    for (;;) {
      char* end;
      long kid = strtol(p, &end, 10);
      if (end == p) break;
      kids.push_back(static_cast<int>(kid));
      p = end;
    }
  }
  closedir(dir);
}

// The records of pid and its descendants only: what the tree walk needs, without reading
// every process of the host.
void procinfo_setup_tree(int pid, std::map<int, PROCINFO>& table) {
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  static const double page_size = static_cast<double>(sysconf(_SC_PAGESIZE));
  char path[64];
  char buf[1024];
  std::vector<int> todo = {pid};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    if (table.count(p)) continue;
    snprintf(path, sizeof(path), "/proc/%d/stat", p);
    PROCINFO rec;
    if (read_small_file(path, buf, sizeof(buf)) <= 0) continue;
    if (!procinfo_parse_stat(buf, ticks, page_size, rec)) continue;
    table.emplace(p, std::move(rec));
    read_children(p, todo);
  }
  procinfo_link_children(table);
}

}  // namespace

double process_tree_cpu_time(int pid) {
  std::map<int, PROCINFO> table;
  if (pid > 0 && children_files_supported()) {
    procinfo_setup_tree(pid, table);
  } else if (procinfo_setup(table)) {
    return 0;
  }
  return procinfo_tree_cpu_time(table, pid);
}

void kill_descendants(int pid) {
  std::vector<int> descendants;
  get_descendants(getpid(), descendants);
  if (pid == 0) {
    send_to_all(descendants, SIGTERM);
    return;
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 10; i++) {
    if (!any_still_exists(descendants)) return;
    if (i < 9) keldo_sleep(1);
  }
  send_to_all(descendants, SIGTERM);
  get_descendants(getpid(), descendants);
  send_to_all(descendants, SIGTERM);
}

void suspend_or_resume_descendants(bool resume) {
  std::vector<int> descendants;
  get_descendants(getpid(), descendants);
  send_to_all(descendants, resume ? SIGCONT : SIGSTOP);
}

int kill_program(int pid) {
  // kill() reads 0 and negative ids as process groups (-1: every process we may signal);
  // none of them names one process.
  if (pid <= 0) return ERR_KILL;
  if (kill(pid, SIGKILL)) return ERR_KILL;
  return 0;
}

bool process_exists(int pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) == 0) return true;
  return errno != ESRCH;
}

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}
