/*
 * Starts VBoxManage as a child process and reads back what it did, for tests that need a real
 * command line. SetUp creates the directories from which the other methods build their paths, so
 * it has to succeed first. Run launches one command with a controlled environment, and CreateVm,
 * Info and State are layered on it, while VmLog, VmPid and the process queries read log files or
 * /proc directly. Machine processes can outlive the command that started them, so VmProcesses
 * finds them by the home path in their environment, and TearDown kills them before deleting the
 * directory.
 */
#include "tests/vboxsim/sim_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vboxsim_test {

std::string BuildDir() {
  const char* env = std::getenv("DRAVIK_BUILD_DIR");
  return env != nullptr && *env ? env : DRAVIK_BUILD_DIR;
}

std::string VBoxManagePath() { return BuildDir() + "/vboxsim/bin/VBoxManage"; }

// A file that can't be opened reads as empty text, which the log and /proc readers here take as
// "not there yet" or "gone".
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

double ProcessCpuSeconds(int pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself contain blanks or ')', so fields are
  // counted from the last ')'.
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return -1;
  // Skipping ") " makes f[0] the state, field 3 of the line. With 100 ticks a second, utime 150
  // and stime 50 give 2.0 seconds.
  std::istringstream in(stat.substr(p + 2));
  std::string field;
  std::vector<std::string> f;
  while (in >> field) f.push_back(field);
  if (f.size() < 13) return -1;
  // utime and stime are fields 14 and 15 (index 11 and 12 after the state).
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool ProcessRunning(int pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(')');
  if (p == std::string::npos || p + 2 >= stat.size()) return false;
  char state = stat[p + 2];
  // A killed process keeps its /proc entry until its parent reaps it. Counting such a zombie as
  // running would make TearDown wait for nothing.
  return state != 'Z' && state != 'X';
}

void VboxsimTest::SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vboxsim_test_XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
  // NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  ASSERT_NE(mkdtemp(buf.data()), nullptr);
  // A TMPDIR of "/tmp/" would otherwise leave a double slash in every path derived from dir_.
  dir_ = std::filesystem::path(buf.data()).lexically_normal().string();
  home_ = dir_ + "/home";
  slot_ = dir_ + "/slot";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(slot_ + "/shared");
}

std::vector<int> VboxsimTest::VmProcesses() {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  std::string want = "VBOX_USER_HOME=" + home_;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    // atoi gives 0 for entries such as "self" and "..", which are not processes.
    if (pid <= 0) continue;
    std::string comm = ReadText("/proc/" + std::to_string(pid) + "/comm");
    // The text of comm ends in a newline, hence a prefix test and not an equality.
    if (comm.rfind("VBoxHeadless", 0) != 0) continue;
    std::string env = ReadText("/proc/" + std::to_string(pid) + "/environ");
    // environ is a run of NUL-terminated entries. Comparing a whole entry keeps a home of
    // /tmp/a/home from matching /tmp/a/home2.
    size_t at = 0;
    while (at < env.size()) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, want) == 0 && ProcessRunning(pid)) pids.push_back(pid);
      at = end + 1;
    }
  }
  closedir(d);
  return pids;
}

void VboxsimTest::TearDown() {
  for (int pid : VmProcesses()) kill(pid, SIGKILL);
  // SIGKILL takes effect asynchronously, so this waits up to 200 x 10 ms = 2 s for the processes
  // to go before their files are removed.
  for (int i = 0; i < 200 && !VmProcesses().empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

RunResult VboxsimTest::Run(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, double timeout_s) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (k.rfind("VBOXSIM_", 0) == 0) continue;  // only what the test asks for
    vars[k] = kv.substr(eq + 1);
  }
  // These defaults go in before the caller's env is applied, so a test can override or unset each
  // of them.
  vars["VBOX_USER_HOME"] = home_;
  vars["VBOXSIM_STARTUP_S"] = "0.1";
  vars["VBOXSIM_ORPHAN_TIMEOUT_S"] = "120";
  for (const auto& [k, v] : env) {
    if (v == kUnset) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once env_strings has stopped growing, as a reallocation would leave them
  // dangling. The same order holds for argv below.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {"VBoxManage", "-q"};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  RunResult r;
  // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes on 1
  // and 2 lose the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, VBoxManagePath().c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent holds a write end, its own read would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    r.err = "posix_spawn failed";
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  bool out_open = true, err_open = true;
  char buf[4096];
  // Both pipes are drained together, since a child blocked on a full stderr would never finish
  // stdout. End of file comes when the last holder closes, so a machine process that kept these
  // pipes would also run into the deadline.
  while (out_open || err_open) {
    // poll ignores a negative descriptor, which retires a finished pipe without shifting the
    // indexes.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int k = 0; k < 2; k++) {
      // At end of file poll may report POLLHUP without POLLIN. Testing POLLIN alone would spin
      // until the deadline.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        (k == 0 ? out_open : err_open) = false;
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (out_open || err_open) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    r.status = -1;
    r.err += "\n[test: VBoxManage did not finish or its output never reached end of file]";
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string VboxsimTest::Ok(const std::vector<std::string>& args) {
  RunResult r = Run(args);
  std::string line;
  for (const std::string& a : args) line += " " + a;
  EXPECT_EQ(r.status, 0) << "VBoxManage" << line << "\n" << r.all();
  return r.out;
}

std::string VboxsimTest::CreateVm(const std::string& name, const std::string& script) {
  std::string disk = slot_ + "/" + name + ".vdi";
  // The script itself is the content of the disk file, and it has to exist before storageattach
  // names it.
  WriteText(disk, script);
  Ok({"createvm", "--name", name, "--basefolder", slot_, "--ostype", "Linux26_64", "--register"});
  Ok({"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide", "--controller",
      "PIIX4"});
  Ok({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
      "0", "--type", "hdd", "--setuuid", "", "--medium", disk});
  Ok({"sharedfolder", "add", name, "--name", "shared", "--hostpath", slot_ + "/shared"});
  return disk;
}

std::string VboxsimTest::Info(const std::string& name, const std::string& key) {
  RunResult r = Run({"showvminfo", name, "--machinereadable"});
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::string quoted = "\"" + key + "\"=";
    // Accepts both key=value and "key"=value. For VMState="running" the skip is 8, leaving
    // "running" in quotes for the next step; 0 means the line is for another key. A missing key
    // and an empty value both return "".
    size_t skip = line.rfind(key + "=", 0) == 0        ? key.size() + 1
                  : line.rfind(quoted, 0) == 0 ? quoted.size()
                                               : 0;
    if (skip > 0) {
      std::string v = line.substr(skip);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "";
}

std::string VboxsimTest::State(const std::string& name) { return Info(name, "VMState"); }

bool VboxsimTest::WaitFor(const std::function<bool()>& cond, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check catches a condition that became true during the final sleep, and tests it once
  // even with a timeout of 0.
  return cond();
}

bool VboxsimTest::WaitState(const std::string& name, const std::string& state, double timeout_s) {
  return WaitFor([&] { return State(name) == state; }, timeout_s);
}

std::string VboxsimTest::VmLog(const std::string& name) {
  return ReadText(slot_ + "/" + name + "/Logs/VBox.log");
}

bool VboxsimTest::WaitLog(const std::string& name, const std::string& text, double timeout_s) {
  return WaitFor([&] { return VmLog(name).find(text) != std::string::npos; }, timeout_s);
}

int VboxsimTest::VmPid(const std::string& name) {
  std::string log = VmLog(name);
  size_t p = log.find("Process ID: ");
  if (p == std::string::npos) return 0;
  // 12 is the length of "Process ID: ", and atoi stops at the end of the digits. A log without
  // that text gives 0.
  return std::atoi(log.c_str() + p + 12);
}

void VboxsimTest::SetConfig(const std::string& text) { WriteText(home_ + "/vboxsim.conf", text); }

}  // namespace vboxsim_test
