/*
 * Drives end-to-end runs by starting the client, the wrapper and the simulated VirtualBox tool as
 * child processes, each task inside its own temporary directory. A test first fills the job
 * folder, then calls run_client or run_standalone, which block until the child ends or its
 * deadline passes, and afterwards reads logs, the JSON result and the simulator's state. Both runs
 * and run_capture go through spawn and wait_until, so every child leads a process group that can
 * be killed as a whole. The root and VirtualBox home paths tie a task's processes together: the
 * destructor finds leftovers by them before it deletes the tree. A non-empty windows_build_dir
 * switches the same tests to the Windows build under Wine.
 */
#include "tests/e2e/e2e_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "dravik/task/startup.h"
#include "tests/common/json_reader.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

namespace {

// ---- JSON ---------------------------------------------------------------------------------

// The harness's view of a value read by the shared reader.
static_assert(int(JSON::NUL) == int(JSON_VALUE::NUL) && int(JSON::BOOL) == int(JSON_VALUE::BOOL) &&
              int(JSON::NUMBER) == int(JSON_VALUE::NUMBER) &&
              int(JSON::STRING) == int(JSON_VALUE::STRING) &&
              int(JSON::ARRAY) == int(JSON_VALUE::ARRAY) &&
              int(JSON::OBJECT) == int(JSON_VALUE::OBJECT));
// Converts recursively, so nested arrays and objects are copied whole and the result does not
// depend on v. The cast of the kind is valid only while the two enums number their kinds alike,
// which the assertion above checks.
JSON from_value(const JSON_VALUE& v) {
  JSON out;
  out.type = static_cast<JSON::TYPE>(v.kind);
  out.boolean = v.b;
  out.number = v.n;
  out.string = v.s;
  for (const JSON_VALUE& item : v.items) out.array.push_back(from_value(item));
  for (const auto& [key, member] : v.members) out.object.emplace(key, from_value(member));
  return out;
}

// Replaces the whole file. Binary mode keeps the bytes as given, and the parent directory must
// already exist.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Steady time, so a change of the wall clock cannot move a deadline. Only differences between two
// readings mean anything.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Starts argv in its own process group with `env` added to the environment, output to
// `out_path` (or a pipe when `out_fd` is given). Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& cwd, const std::string& out_path, int* out_fd) {
  // All strings and pointer arrays are built before the fork, so the child needs no allocation,
  // which could hang if another thread held the heap lock at the fork.
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& add : env) {
      // Compares the name together with its '=': an added "HOME=/x" replaces an inherited
      // "HOME=/root" but leaves "HOMEDIR=/y" alone. Each entry of env must therefore have the form
      // NAME=value.
      if (entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  // These arrays only borrow the characters of argv and envs, so neither may change before the
  // exec. The null at the end of each is what execve needs to find its length.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps the pipe's own descriptors out of the started program and of others
  // started meanwhile. The copies made by dup2 lack the flag, so stdout and stderr stay open.
  if (out_fd && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Done here and again in the parent, so the group exists whichever process runs first; killing
    // by the negative pid depends on it.
    setpgid(0, 0);
    int fd = out_fd ? pipefd[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null_fd = open("/dev/null", O_RDONLY);
    if (fd < 0 || null_fd < 0) _exit(127);
    // Standard input gives end of file at once, so a program that reads it cannot wait on the
    // developer's terminal.
    dup2(null_fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // A blocked-signal mask survives execve. Clearing it lets the program receive signals that the
    // test process may have blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // No search of PATH takes place, so argv[0] must be a path. Exit code 127 stands for any
    // failure before or at the exec, as in a shell.
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  if (out_fd) {
    // The parent must drop its write end, or its reads would never reach end of file after the
    // child exits.
    close(pipefd[1]);
    *out_fd = pipefd[0];
  }
  return pid;
}

// Waits for pid until `deadline` (steady seconds), calling `tick` in between. Returns the exit
// code (128 + signal for a signal), or -1 after killing the process group at the deadline.
int wait_until(pid_t pid, double deadline, const std::function<void()>& tick) {
  // The child is checked before the deadline, so one that has already ended gives its real code
  // even when the caller arrives late. A child killed by SIGKILL (9) gives 137.
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (now_s() >= deadline) {
      // The negative pid reaches the whole group, including helpers the child started there; the
      // plain pid covers a child that is not a group leader. The blocking waitpid then reaps it,
      // so no zombie stays.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    // The tick runs on the caller's thread, so it needs no locking, but neither the child nor the
    // deadline is checked until it returns.
    if (tick) tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

bool inside(const std::string& path, const std::string& root) {
  // The slash keeps siblings apart: with root "/tmp/a", the path "/tmp/a/b" is inside and
  // "/tmp/ab" is not.
  return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

}  // namespace

// A file that is missing or unreadable gives "", the same as an empty one. Reading to the end of
// the stream, not by file size, also suits /proc files, which report size 0.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const JSON& JSON::operator[](const std::string& key) const {
  // One shared null value answers each failed lookup, so chains such as v["a"]["b"] work when "a"
  // is absent. A found member is returned by reference and lives only as long as its parent.
  static const JSON null_value;
  if (type != OBJECT) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : it->second;
}

bool parse_json(const std::string& text, JSON& out) {
  JSON_VALUE v;
  std::string error;
  bool ok = ::parse_json(text, v, error);
  // A failed parse resets out to null, so values from an earlier parse cannot be taken for new
  // ones.
  out = ok ? from_value(v) : JSON();
  return ok;
}

std::string build_dir() {
  const char* env = std::getenv("DRAVIK_BUILD_DIR");
  // An empty variable counts as unset and falls back to the directory compiled in.
  return env && *env ? env : DRAVIK_BUILD_DIR;
}

std::string vboxsim_bin() { return build_dir() + "/vboxsim/bin"; }

std::string windows_build_dir() {
  const char* env = std::getenv("DRAVIK_E2E_WINDOWS_BUILD");
  // Made absolute because the children run in other working directories. The empty result is what
  // the rest of the harness tests for to choose a native run.
  return env && *env ? fs::absolute(env).lexically_normal().string() : "";
}

namespace {

// Wine's server and its helper processes for the Windows build's prefix, started once by the
// test process itself: started by a task's first Wine program, they would carry that task's
// VirtualBox home and be ended with its leftovers, under the feet of the tasks running beside.
// The server stays a while after its last program (-p), so the next task finds it.
bool start_wine(const std::string& windows_build, std::string& missing) {
  // Gathers each absent program before giving up, so one failure message names them all. The
  // caller must pass missing in empty, since any text in it makes the function return false.
  for (const char* piece :
       {"/bin/dravik.exe", "/vboxsim/bin/VBoxManage.exe", "/vboxsim/bin/VBoxHeadless.exe"}) {
    if (!fs::exists(windows_build + piece)) missing += " " + windows_build + piece;
  }
  if (!fs::exists(build_dir() + "/bin/clientsim")) missing += " " + build_dir() + "/bin/clientsim";
  if (!missing.empty()) return false;
  // The static initializer runs once per process, at the first call that gets past the check
  // above; a call that returned early leaves it for a later one.
  static bool started = [&] {
    // wine-run.sh makes the prefix once and starts the server (staying a while) and helpers
    // without output.
    run_capture({std::string(DRAVIK_SOURCE_DIR) + "/scripts/wine-run.sh", "cmd.exe", "/c", "exit"},
                {"WINEPREFIX=" + windows_build + "/wineprefix"}, "/", 120);
    return true;
  }();
  return started;
}

}  // namespace

// Stdout and stderr arrive mixed in one string. If the program cannot be forked, the result is ""
// and exit_code keeps its old value, so callers preset it to something like -1.
std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& cwd, double timeout, int* exit_code) {
  int fd = -1;
  pid_t pid = spawn(argv, env, cwd, "", &fd);
  if (pid < 0) return "";
  std::string out;
  double deadline = now_s() + timeout;
  char buf[4096];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int left = static_cast<int>((deadline - now_s()) * 1000);
    if (left <= 0) break;
    // A poll that timed out or was interrupted goes round again, where the time left is worked out
    // afresh.
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof(buf));
    // Zero means that the last holder of the write end closed it. A background process that
    // inherited stdout therefore keeps this loop going until the deadline, even after the program
    // itself has exited.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Uses the same deadline, not a new one: a program that closed its output but still runs gets
  // only the time that is left.
  int code = wait_until(pid, deadline, nullptr);
  if (exit_code) *exit_code = code;
  return out;
}

TASK::TASK(const std::string& label) {
  std::string tmpl = (fs::temp_directory_path() / ("dravik-e2e-" + label + ".XXXXXX")).string();
  // mkdtemp replaces the X's in the string itself, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) std::abort();
  // Links under /proc show resolved paths, so the root must be resolved too, or kill_leftovers
  // would not recognise working directories inside it.
  root = fs::canonical(tmpl);
  job = root / "job";
  // Only named here, not created; the methods that put files into the slot create it first.
  slot = root / "slot";
  // A Windows wrapper sees no HOME (Windows has none) and so takes its project's
  // "../virtualbox" as VirtualBox's home: the project folder run_client gives it is beside it.
  home = windows_build_dir().empty() ? root / "vbox" : root / "virtualbox";
  if (!windows_build_dir().empty()) fs::create_directories(root / "project");
  fs::create_directories(job);
  fs::create_directories(home);
}

TASK::~TASK() {
  // Must come before the removal: powering off VMs needs the home directory, and live processes
  // could still write into the tree. Setting DRAVIK_E2E_KEEP to any value, even an empty one,
  // keeps the files but not the processes.
  kill_leftovers();
  std::error_code ec;
  if (!std::getenv("DRAVIK_E2E_KEEP")) fs::remove_all(root, ec);
}

void TASK::kill_leftovers() {
  // Still positive only if a run was left early, for example by an exception from the during
  // callback; a finished run has set it back to 0.
  if (child_ > 0) {
    kill(-child_, SIGKILL);
    kill(child_, SIGKILL);
    int status;
    waitpid(child_, &status, 0);
    child_ = 0;
  }
  // VMs of this home: power them off through the tool first, so its registry is consistent.
  std::string running = vbm({"list", "runningvms"});
  std::istringstream lines(running);
  std::string line;
  while (std::getline(lines, line)) {
    // A line reads "name" {uuid}. With no quote at all, a is npos, a + 1 wraps to 0, and b is npos
    // as well, so the line is skipped.
    size_t a = line.find('"'), b = line.find('"', a + 1);
    if (a != std::string::npos && b != std::string::npos) {
      vbm({"controlvm", line.substr(a + 1, b - a - 1), "poweroff"});
    }
  }
  // Whatever is still alive and belongs to this root: its working directory or its VirtualBox
  // home is inside the root.
  std::string root_s = root.string();
  std::string home_var = "VBOX_USER_HOME=" + home.string();
  DIR* d = opendir("/proc");
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Entries such as "self" or "meminfo" are not whole numbers and are passed over. The test
    // process must spare itself.
    if (*end || pid <= 0 || pid == getpid()) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::error_code ec;
    fs::path cwd = fs::read_symlink(base + "/cwd", ec);
    bool ours = !ec && inside(cwd.string(), root_s);
    if (!ours) {
      // A process that has moved out of the root is still known by the environment it was started
      // with. Entries there are separated by zero bytes, and the whole entry must match, so a home
      // that merely starts with the same path does not count.
      std::string env = read_text(base + "/environ");
      size_t pos = 0;
      while (!ours && pos < env.size()) {
        size_t z = env.find('\0', pos);
        if (z == std::string::npos) z = env.size();
        if (env.compare(pos, z - pos, home_var) == 0) ours = true;
        pos = z + 1;
      }
    }
    if (ours) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  closedir(d);
}

void TASK::write_job(const std::string& tags, const std::string& guest_script) {
  // Tags that begin with the <vbox_job> element are taken as the complete document; anything else
  // is wrapped in it. rfind with position 0 looks only at the start.
  std::string xml = !tags.empty() && tags[0] == '<' && tags.rfind("<vbox_job>", 0) == 0
                        ? tags
                        : "<vbox_job>\n" + tags + "</vbox_job>\n";
  write_text(job / "vbox_job.xml", xml);
  write_text(job / "vm_image.vdi", "#vboxsim-guest\n" + guest_script);
}

void TASK::use_example(const std::string& name) {
  fs::path src = fs::path(DRAVIK_SOURCE_DIR) / "examples" / name;
  fs::copy(src, job, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Needs the job's image in place, so call it after write_job or use_example. Access and
// modification time both become 0, the same number epoch_checkpoint_offset uses as its seed.
void TASK::preplace_image_dated_at_epoch() {
  fs::create_directories(slot);
  fs::copy_file(job / "vm_image.vdi", slot / "vm_image.vdi", fs::copy_options::overwrite_existing);
  struct timeval times[2] = {{0, 0}, {0, 0}};
  utimes((slot / "vm_image.vdi").c_str(), times);
}

// Replaces earlier rules rather than adding to them. The harness's own queries through vbm set
// VBOXSIM_FAULTS to /dev/null.
void TASK::write_faults(const std::string& rules) { write_text(home / "vboxsim.faults", rules); }

int TASK::run_client(const std::string& script, const std::vector<std::string>& args,
                     double hard_timeout, const std::function<void(double)>& during) {
  // The client's own limit is 10 s shorter than the harness's, so with hard_timeout 120 it gets
  // 110 and can end by itself before its group is killed. hard_timeout must be well above 10.
  std::vector<std::string> argv = {build_dir() + "/bin/clientsim",
                                   "run",
                                   job.string(),
                                   "--slot",
                                   slot.string(),
                                   "--vbox-home",
                                   home.string(),
                                   "--json",
                                   (root / "result.json").string(),
                                   "--timeout",
                                   std::to_string(hard_timeout - 10)};
  if (!script.empty()) {
    write_text(root / "script.txt", script);
    argv.push_back("--script");
    argv.push_back((root / "script.txt").string());
  }
  // Wrapper arguments come last, after "--".
  std::vector<std::string> options, wrapper_args;
  // The first "--" separates the client's options from the wrapper's arguments: {"--a", "--",
  // "--b"} gives --a to the client and --b to the wrapper. The separator itself is dropped and
  // added back later only if wrapper arguments exist.
  bool after = false;
  for (const auto& a : args) {
    if (a == "--") {
      after = true;
      continue;
    }
    (after ? wrapper_args : options).push_back(a);
  }
  argv.insert(argv.end(), options.begin(), options.end());
  std::string windows_build = windows_build_dir();
  if (!windows_build.empty()) {
    std::string missing;
    if (!start_wine(windows_build, missing)) {
      ADD_FAILURE() << "the Windows end-to-end run lacks:" << missing;
      return -1;
    }
    // The project folder as a Windows client names it (Wine's drive Z: is the root).
    std::string project = "Z:" + (root / "project").string();
    // For example, /tmp/t/project becomes Z:\tmp\t\project.
    std::replace(project.begin(), project.end(), '/', '\\');
    argv.insert(argv.end(), {"--wine", "--app", windows_build + "/bin/dravik.exe", "--set",
                             "project_dir=" + project});
  }
  if (!wrapper_args.empty()) {
    argv.push_back("--");
    argv.insert(argv.end(), wrapper_args.begin(), wrapper_args.end());
  }
  std::vector<std::string> env = {"VBOX_USER_HOME=" + home.string()};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // Kept in a member, not a local, so that the destructor can end the child if this function is
  // left by an exception.
  child_ = spawn(argv, env, root.string(), (root / "clientsim.out").string(), nullptr);
  if (child_ < 0) return -1;
  double t0 = now_s();
  // The callback gets the seconds since the start, roughly every 200 ms plus the time it takes
  // itself. Tests should compare with a threshold and remember that they acted, not wait for an
  // exact time.
  int code = wait_until(child_, t0 + hard_timeout, [&] {
    if (during) during(now_s() - t0);
  });
  // The child has been reaped and its pid may be given to another process, so kill_leftovers must
  // no longer signal it.
  child_ = 0;
  parse_json(read_text(root / "result.json"), result);
  return code;
}

int TASK::run_standalone(const std::vector<std::string>& args, double hard_timeout) {
  // Does the client's part by hand: the job's files are copied into the slot, where the wrapper
  // then runs. Files already there win, so state from an earlier run or a predated image survives.
  // The job folder must hold plain files only, as copy_file rejects directories. Neither extra_env
  // nor result is used on this path.
  fs::create_directories(slot);
  for (const auto& entry : fs::directory_iterator(job)) {
    fs::copy_file(entry.path(), slot / entry.path().filename(), fs::copy_options::skip_existing);
  }
  std::vector<std::string> argv = {build_dir() + "/bin/dravik"};
  argv.insert(argv.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  // The simulator's directory comes first in PATH, so its VBoxManage is found ahead of an
  // installed one.
  std::vector<std::string> env = {"VBOX_USER_HOME=" + home.string(),
                                  "PATH=" + vboxsim_bin() + ":" + (path ? path : "/usr/bin:/bin")};
  child_ = spawn(argv, env, slot.string(), (root / "dravik.out").string(), nullptr);
  if (child_ < 0) return -1;
  int code = wait_until(child_, now_s() + hard_timeout, nullptr);
  child_ = 0;
  return code;
}

std::string TASK::vbm(const std::vector<std::string>& args, int* exit_code) {
  // Uses the native build's simulator even in a Windows run, on the same home directory.
  std::vector<std::string> argv = {vboxsim_bin() + "/VBoxManage", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_capture(argv, {"VBOX_USER_HOME=" + home.string(), "VBOXSIM_FAULTS=/dev/null"},
                     root.string(), 60, exit_code);
}

std::map<std::string, std::string> TASK::vm_info(const std::string& vm) {
  std::map<std::string, std::string> info;
  std::istringstream lines(vbm({"showvminfo", vm, "--machinereadable"}));
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    // Stderr is mixed into the output, so the tool's own messages are skipped. Splitting at the
    // first '=' leaves any later one in the value.
    if (eq == std::string::npos || line.rfind("VBoxManage:", 0) == 0) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // The size check matters for a lone quote, which is both first and last character; cutting two
    // characters from it would go wrong.
    if (key.size() >= 2 && key.front() == '"' && key.back() == '"') {
      key = key.substr(1, key.size() - 2);
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    info[key] = value;
  }
  return info;
}

std::vector<std::string> TASK::registered_vms() {
  std::vector<std::string> names;
  std::istringstream lines(vbm({"list", "vms"}));
  std::string line;
  while (std::getline(lines, line)) {
    size_t a = line.find('"'), b = line.find('"', a + 1);
    if (a != std::string::npos && b != std::string::npos) {
      names.push_back(line.substr(a + 1, b - a - 1));
    }
  }
  return names;
}

std::vector<std::vector<std::string>> TASK::calls() {
  std::vector<std::vector<std::string>> all;
  std::istringstream lines(read_text(home / "vboxsim-calls.log"));
  std::string line;
  while (std::getline(lines, line)) {
    JSON v;
    // Unreadable lines are left out, so an index into the result counts parsed calls, not lines of
    // the log.
    if (!parse_json(line, v)) continue;
    // Either a plain argument array or an object carrying one under "argv".
    const JSON& arr = v.type == JSON::ARRAY ? v : v["argv"];
    std::vector<std::string> args;
    for (const JSON& a : arr.array) args.push_back(a.string);
    all.push_back(std::move(args));
  }
  return all;
}

// Finds the first call at or after from that has each word as a whole argument, in any order. To
// look for a later call, pass the previous index plus 1, but check for -1 first: -1 + 1 would
// start again at 0. An empty words list matches the first call looked at.
int TASK::find_call(const std::vector<std::vector<std::string>>& calls,
                    const std::vector<std::string>& words, int from) {
  for (int i = std::max(from, 0); i < static_cast<int>(calls.size()); i++) {
    bool all = true;
    for (const std::string& w : words) {
      bool found = false;
      for (const std::string& a : calls[static_cast<size_t>(i)]) {
        if (a == w) found = true;
      }
      if (!found) all = false;
    }
    if (all) return i;
  }
  return -1;
}

std::string TASK::slot_file(const std::string& name) const { return read_text(slot / name); }

// Worked through for the Windows case: 0 * 214013 + 2531011 = 2531011, and dividing by 65536 gives
// 38.6, so the draw is 38. The native case really draws, which reseeds this process's generator.
int epoch_checkpoint_offset() {
  // The Windows dravik draws from its C runtime's generator: seed * 214013 + 2531011, bits 16
  // to 30, so the first draw after srand(0) is 38 of at most 32767.
  if (!windows_build_dir().empty()) return checkpoint_offset_from_random(38, 32767);
  srand(0);
  return checkpoint_offset_from_random(rand(), RAND_MAX);
}

std::string http_get(int port, double timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  struct timeval tv;
  // Fractions of a second are dropped, and a value of 0 means no limit to the socket, so pass at
  // least 1. The limit holds for each single read or write, not for the whole exchange.
  tv.tv_sec = static_cast<time_t>(timeout);
  tv.tv_usec = 0;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    // With HTTP/1.0 the server closes the connection after its answer, which ends the read loop.
    // The result includes status line and headers.
    std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

std::string work_then_done(int seconds, int status) {
  // For (5, 0) the script is "work 5 progress=progress every=1", "write done 0", "idle". The
  // progress name must match the file that progress_values reads.
  return "work " + std::to_string(seconds) + " progress=progress every=1\nwrite done " +
         std::to_string(status) + "\nidle\n";
}

std::vector<double> progress_values(const TASK& t) {
  std::vector<double> v;
  std::ifstream in(t.slot / "shared" / "progress");
  std::string line;
  while (std::getline(in, line)) {
    // Values keep the file's order. Blank lines are skipped, text that is not a number counts as
    // 0, and a missing file gives an empty list.
    if (!line.empty()) v.push_back(std::atof(line.c_str()));
  }
  return v;
}

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

}  // namespace e2e
