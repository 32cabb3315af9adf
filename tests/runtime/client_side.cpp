/*
 * Plays the client for one application process. The constructor makes the slot directory and the
 * shared block and fills aid; a test may edit aid before write_init_data() and then calls start(),
 * which forks the application with its standard output on a pipe. pid_ and out_fd_ carry the state
 * from there: the line readers drain the pipe through out_buf_, and wait_exit() or kill_app()
 * reaps the child and sets pid_ back to -1. The waits poll against a monotonic deadline.
 */
#include "tests/runtime/client_side.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

// The environment variable wins over the build directory compiled in as a macro.
std::string testapp_path() {
  const char* dir = getenv("DRAVIK_BUILD_DIR");
  return std::string(dir ? dir : DRAVIK_BUILD_DIR) + "/tests/keldo_testapp";
}

double monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

ClientSide::ClientSide(Shm kind, size_t shm_size) : shm_size_(shm_size) {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldo_rt_XXXXXX";
  // mkdtemp writes the final name into its argument, so it needs a writable, terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) abort();
  slot_ = buf.data();

  if (kind == Shm::kMmap) {
    int fd = open(path(MMAPPED_FILE_NAME).c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(shm_size))) abort();
    // mmap rejects a length of 0, so an empty file leaves shm_ null.
    if (shm_size) {
      void* p = mmap(nullptr, shm_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) abort();
      shm_ = static_cast<SHARED_MEM*>(p);
    }
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    aid.shm_key = -1;
  } else if (kind == Shm::kSysV) {
    std::random_device rd;
    std::mt19937 gen(rd());
    for (;;) {
      int key = static_cast<int>(gen() & 0x3fffffff) + 1;
      // IPC_EXCL makes a key already in use fail with EEXIST, and another is drawn; without it the
      // test could share a stranger's segment.
      shm_id_ = shmget(key, shm_size, IPC_CREAT | IPC_EXCL | 0600);
      if (shm_id_ >= 0) {
        aid.shm_key = key;
        break;
      }
      if (errno != EEXIST) abort();
    }
    void* p = shmat(shm_id_, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) abort();
    shm_ = static_cast<SHARED_MEM*>(p);
  } else {
    aid.shm_key = -1;
  }
  // A short block is not cleared, since writing SHM_SIZE bytes would run past its end.
  if (shm_ && shm_size >= SHM_SIZE) memset(static_cast<void*>(shm_), 0, SHM_SIZE);
  aid.client_pid = getpid();
  aid.slot = 0;
  snprintf(aid.wu_name, sizeof(aid.wu_name), "%s", "test_wu");
  snprintf(aid.result_name, sizeof(aid.result_name), "%s", "test_wu_0");
}

ClientSide::~ClientSide() {
  // Killed first, so that the log is complete when it is searched below.
  kill_app();
  // Sanitizer reports of the application land in its log, whatever the test looked at.
  std::string log = read_file(STDERR_FILE);
  for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                             "runtime error:", "ERROR: LeakSanitizer"}) {
    if (log.find(report) != std::string::npos)
      ADD_FAILURE() << "in the application's log:\n" << log;
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (shm_) {
    if (shm_id_ >= 0) {
      shmdt(shm_);
    } else {
      munmap(shm_, shm_size_);
    }
  }
  // A System V segment outlives its last detach, so it has to be removed by id.
  if (shm_id_ >= 0) shmctl(shm_id_, IPC_RMID, nullptr);
  std::error_code ec;
  std::filesystem::remove_all(slot_, ec);
}

void ClientSide::write_init_data() {
  FILE* f = fopen(path(INIT_DATA_FILE).c_str(), "w");
  if (!f) abort();
  write_init_data_file(f, aid);
  fclose(f);
}

bool ClientSide::send(MSG_CHANNEL& ch, const std::string& msg) { return ch.send_msg(msg.c_str()); }

std::string ClientSide::take(MSG_CHANNEL& ch, double timeout) {
  char buf[MSG_CHANNEL_SIZE];
  double end = monotonic_now() + timeout;
  for (;;) {
    // Looks before checking the clock, so a timeout of 0 still takes a message already waiting.
    if (ch.get_msg(buf)) return buf;
    if (monotonic_now() > end) return "";
    usleep(5000);
  }
}

void ClientSide::start(const std::vector<std::string>& args) {
  std::string app = testapp_path();
  std::vector<char*> argv;
  argv.push_back(app.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec drops both pipe ends in the application; the copy dup2 makes on standard output
  // lacks the flag and stays open.
  if (pipe2(fds, O_CLOEXEC)) abort();
  pid_ = fork();
  if (pid_ < 0) abort();
  if (pid_ == 0) {
    // Parent and child both set the group, so it exists whichever runs first and kill(-pid_) finds
    // it.
    setpgid(0, 0);
    // _exit skips the exit handlers and stdio buffers inherited from the test. wait_exit() reports
    // 126 for a failed chdir and 127 for a failed exec.
    if (chdir(slot_.c_str())) _exit(126);
    dup2(fds[1], STDOUT_FILENO);
    execv(app.c_str(), argv.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
  // While the parent held the write end, read would never report the end of output.
  close(fds[1]);
  out_fd_ = fds[0];
}

std::string ClientSide::read_line(double timeout) {
  double end = monotonic_now() + timeout;
  for (;;) {
    size_t nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    double left = end - monotonic_now();
    if (left <= 0 || out_fd_ < 0) return "";
    pollfd p = {out_fd_, POLLIN, 0};
    // The cast truncates, so 0.4 ms left would become a poll of 0; adding 1 makes it wait.
    int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    out_buf_.append(buf, static_cast<size_t>(n));
  }
}

std::string ClientSide::wait_for_line(const std::string& prefix, double timeout) {
  double end = monotonic_now() + timeout;
  for (;;) {
    double left = end - monotonic_now();
    if (left <= 0) return "";
    std::string line = read_line(left);
    // An empty prefix matches any string, so the emptiness test keeps a timed-out read from
    // counting as a match.
    if (line.compare(0, prefix.size(), prefix) == 0 && !line.empty()) return line;
    if (line.empty() && out_fd_ < 0 && out_buf_.empty()) return "";
  }
}

int ClientSide::wait_exit(double timeout) {
  if (pid_ <= 0) return -1;
  double end = monotonic_now() + timeout;
  for (;;) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Whatever the application started is not ours to keep.
      kill(-pid_, SIGKILL);
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Follows the shell's convention: SIGKILL, signal 9, gives 137.
      return 128 + WTERMSIG(status);
    }
    if (monotonic_now() > end) {
      kill_app();
      return -1;
    }
    usleep(10000);
  }
}

void ClientSide::kill_app() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ClientSide::path(const std::string& name) const { return slot_ + "/" + name; }

std::string ClientSide::read_file(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ClientSide::exists(const std::string& name) const {
  return access(path(name).c_str(), F_OK) == 0;
}

void ClientSide::write_file(const std::string& name, const std::string& content) const {
  std::ofstream out(path(name), std::ios::binary);
  out << content;
}

bool ClientSide::wait_for_log(const std::string& text, double timeout) const {
  double end = monotonic_now() + timeout;
  for (;;) {
    // Reads the whole log on each pass, so text written before the call counts too.
    if (read_file(STDERR_FILE).find(text) != std::string::npos) return true;
    if (monotonic_now() > end) return false;
    usleep(20000);
  }
}
