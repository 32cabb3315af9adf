// Test fixture for VM-controller tests against vboxsim, the VirtualBox stand-in.
//
// Each test gets its own temporary directory, which is also the working directory (the slot:
// trace files, media and the VM's machine folder land there), its own VirtualBox home
// ("VBOX_USER_HOME" = <tmp>/vbox_home) and vboxsim's bin directory first on PATH. Teardown powers
// off and then kills every VM process that runs against this home, restores the environment and
// the working directory, and removes the directory.
//
// Helpers read vboxsim's calls log (one argv per invocation), write its configuration and
// fault rules, write the runtime's init data, and run VBoxManage directly.
//
// Also a "canned tool": a VBoxManage that prints a fixed text, for outputs vboxsim never
// produces (see use_canned_tool).

#ifndef TESTS_DRAVIK_VM_VBOXSIM_FIXTURE_H_
#define TESTS_DRAVIK_VM_VBOXSIM_FIXTURE_H_

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/json_reader.h"

namespace vboxsim_test {

using Argv = std::vector<std::string>;

inline std::string build_dir() {
  const char* env = getenv("DRAVIK_BUILD_DIR");
  return env && *env ? env : DRAVIK_BUILD_DIR;
}

inline std::string vboxsim_bin_dir() { return build_dir() + "/vboxsim/bin"; }

inline bool vboxsim_available() {
  return access((vboxsim_bin_dir() + "/VBoxManage").c_str(), X_OK) == 0;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(path.c_str(), mode);
}

// Parses one JSON array of strings. False when the line is not one.
inline bool parse_json_string_array(const std::string& line, Argv& out) {
  out.clear();
  JSON_VALUE v;
  std::string error;
  if (!parse_json(line, v, error) || v.kind != JSON_VALUE::ARRAY) return false;
  for (const JSON_VALUE& item : v.items) {
    if (item.kind != JSON_VALUE::STRING) return false;
    out.push_back(item.s);
  }
  return true;
}

// An argv as a readable line for failure messages.
inline std::string show(const Argv& argv) {
  std::string s;
  for (const std::string& a : argv) {
    if (!s.empty()) s += ' ';
    s += '[' + a + ']';
  }
  return s;
}

class VboxsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dravik_vm_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
    dir_ = tmpl;
    home_ = dir_ + "/vbox_home";
    mkdir(home_.c_str(), 0755);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);

    save_env("VBOX_USER_HOME");
    save_env("PATH");
    save_env("VBOXSIM_STARTUP_S");
    save_env("VBOXSIM_FAULTS");
    setenv("VBOX_USER_HOME", home_.c_str(), 1);
    const char* path = getenv("PATH");
    std::string new_path = vboxsim_bin_dir() + ":" + (path ? path : "/usr/bin:/bin");
    setenv("PATH", new_path.c_str(), 1);
    setenv("VBOXSIM_STARTUP_S", "0.1", 1);
    unsetenv("VBOXSIM_FAULTS");
  }

  void TearDown() override {
    stop_all_vms();
    if (!old_cwd_.empty()) (void)chdir(old_cwd_.c_str());
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
      if (it->second.first) {
        setenv(it->first.c_str(), it->second.second.c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
    saved_env_.clear();
    calls_mark_ = 0;
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Fails the test and returns false when vboxsim has not been built: a missing stand-in is a
  // fault of the build, never a reason to pass quietly.
  bool require_vboxsim() {
    if (vboxsim_available()) return true;
    ADD_FAILURE() << "vboxsim is not built at " << vboxsim_bin_dir();
    return false;
  }

  const std::string& dir() const { return dir_; }
  const std::string& home() const { return home_; }

  // Appends `key = value` to vboxsim.conf.
  void configure(const std::string& key, const std::string& value) {
    std::ofstream out(home_ + "/vboxsim.conf", std::ios::app);
    out << key << " = " << value << "\n";
  }

  // Replaces the fault rules.
  void set_faults(const std::string& rules) { write_file(home_ + "/vboxsim.faults", rules); }

  // Every VBoxManage invocation so far, arguments after the program name.
  std::vector<Argv> calls() {
    std::vector<Argv> result;
    std::istringstream in(read_file(home_ + "/vboxsim-calls.log"));
    std::string line;
    while (std::getline(in, line)) {
      Argv argv;
      if (!parse_json_string_array(line, argv) || argv.empty()) continue;
      argv.erase(argv.begin());
      result.push_back(argv);
    }
    return result;
  }

  // The calls made since the last `mark_calls`.
  std::vector<Argv> new_calls() {
    std::vector<Argv> all = calls();
    if (calls_mark_ > all.size()) return {};
    return std::vector<Argv>(all.begin() + static_cast<long>(calls_mark_), all.end());
  }
  void mark_calls() { calls_mark_ = calls().size(); }

  // Runs VBoxManage with `args` directly (no shell) and returns its output (stdout and stderr).
  std::string vboxmanage(const Argv& args, int* status = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      std::string tool = "VBoxManage";
      argv.push_back(tool.data());
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp("VBoxManage", argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = st;
    return out;
  }

  // Replaces PATH by a directory whose VBoxManage prints `output` (and exits with `status`),
  // after appending its arguments, one per line, to "canned_args.txt". For outputs vboxsim
  // never gives.
  void use_canned_tool(const std::string& output, int status = 0) {
    std::string bin = dir_ + "/canned_bin";
    mkdir(bin.c_str(), 0755);
    write_file(dir_ + "/canned_output.txt", output);
    write_file(bin + "/VBoxManage",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + dir_ +
                   "/canned_args.txt'; done\ncat '" + dir_ + "/canned_output.txt'\nexit " +
                   std::to_string(status) + "\n",
               0755);
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  }

  // Powers off every running VM of this home, then kills any VM process still running against
  // it. Safe to call more than once.
  void stop_all_vms() {
    if (home_.empty()) return;
    if (vboxsim_available() && access((home_).c_str(), F_OK) == 0) {
      std::string path = getenv("PATH") ? getenv("PATH") : "";
      setenv("PATH", (vboxsim_bin_dir() + ":" + path).c_str(), 1);
      std::string running = vboxmanage({"-q", "list", "runningvms"});
      std::istringstream in(running);
      std::string line;
      while (std::getline(in, line)) {
        size_t a = line.find('"');
        size_t b = line.find('"', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        vboxmanage({"-q", "controlvm", line.substr(a + 1, b - a - 1), "poweroff"});
      }
      setenv("PATH", path.c_str(), 1);
    }
    kill_vm_processes();
  }

  // Processes (other than this one) whose environment names this home as VBOX_USER_HOME:
  // the tools and VM processes started for this test.
  std::vector<pid_t> processes_of_home() {
    std::vector<pid_t> pids;
    std::string needle = "VBOX_USER_HOME=" + home_;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = readdir(proc)) {
      char* end;
      long pid = strtol(e->d_name, &end, 10);
      if (*end || pid <= 1 || pid == getpid()) continue;
      std::string env = read_file("/proc/" + std::string(e->d_name) + "/environ");
      for (size_t pos = 0; pos < env.size();) {
        size_t z = env.find('\0', pos);
        if (z == std::string::npos) z = env.size();
        if (env.compare(pos, z - pos, needle) == 0) {
          pids.push_back(static_cast<pid_t>(pid));
          break;
        }
        pos = z + 1;
      }
    }
    closedir(proc);
    return pids;
  }

  // SIGKILLs every process of this home (VM processes are detached, so nothing else would end
  // them).
  void kill_vm_processes() {
    for (int round = 0; round < 5; ++round) {
      std::vector<pid_t> pids = processes_of_home();
      if (pids.empty()) return;
      for (pid_t pid : pids) kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  void save_env(const char* name) {
    const char* v = getenv(name);
    saved_env_.push_back({name, {v != nullptr, v ? v : ""}});
  }

  std::string dir_;
  std::string home_;
  std::string old_cwd_;
  size_t calls_mark_ = 0;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_env_;
};

}  // namespace vboxsim_test

#endif  // TESTS_DRAVIK_VM_VBOXSIM_FIXTURE_H_
