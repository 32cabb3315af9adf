// startvm, controlvm, debugvm.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "standins/vboxsim/commands.h"
#include "standins/vboxsim/control.h"
#include "standins/vboxsim/ops.h"
#include "standins/vboxsim/settings.h"
#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

// Launches VBoxHeadless for the machine outside our process tree: a new session, every
// descriptor but /dev/null on 0-2 closed. Returns its pid, or -1.
int SpawnVmProcess(const Ctx& ctx, const Machine& m, const std::string& starterr) {
  // The program started has to sit in the same directory as this executable. Its presence is
  // tested before any fork, because a failed exec later shows only as exit code 127 in a process
  // this function does not wait for.
  std::string exe = ExecutableDir() + "/VBoxHeadless";
  if (access(exe.c_str(), X_OK) != 0) return -1;
  // VBOXSIM_WINE_VM_PROCESS (tests of a Windows wrapper under Wine): the path of the Windows
  // VBoxHeadless.exe stand-in, started with Wine's loader ($VBOXSIM_WINE_LOADER, else wine64).
  const char* wine_env = std::getenv("VBOXSIM_WINE_VM_PROCESS");
  std::string wine_exe = wine_env ? wine_env : "";
  const char* loader_env = std::getenv("VBOXSIM_WINE_LOADER");
  // A loader variable that is set but empty counts as unset, so the name handed to execvp is not
  // an empty string.
  std::string wine_loader = loader_env && *loader_env ? loader_env : "wine64";
  if (!wine_exe.empty() && access(wine_exe.c_str(), R_OK) != 0) return -1;
  int p[2];
  // The pipe carries one value, the pid of the grandchild, which only the intermediate child
  // learns from its fork. Close-on-exec keeps both ends out of the launched program.
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    close(p[0]);
    close(p[1]);
    return -1;
  }
  // Forks twice. The child starts a new session and exits at once, so the grandchild is orphaned,
  // is not a session leader and cannot pick up a controlling terminal by opening one. The caller
  // has only the short-lived child to wait for.
  if (child == 0) {
    setsid();
    pid_t gc = fork();
    if (gc == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
      }
      // Comes after the dup2 calls, since it also closes null_fd when that is 3 or higher, along
      // with everything else inherited.
      CloseDescriptorsFrom(3);
      // A blocked signal mask and ignored signals survive exec. Without this reset the VM process
      // could start out deaf to SIGTERM or the others listed below.
      sigset_t all;
      sigemptyset(&all);
      sigprocmask(SIG_SETMASK, &all, nullptr);
      for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
      setenv("VBOX_USER_HOME", ctx.home.dir.c_str(), 1);
      // An empty setting removes the variable instead of leaving it alone, so a value inherited
      // from the tool's own environment does not reach the VM process. The medium error below is
      // handled the same way.
      if (starterr.empty()) {
        unsetenv("VBOXSIM_INTERNAL_STARTERR");
      } else {
        setenv("VBOXSIM_INTERNAL_STARTERR", starterr.c_str(), 1);
      }
      if (ctx.mediumerr.empty()) {
        unsetenv("VBOXSIM_INTERNAL_MEDIUMERR");
      } else {
        setenv("VBOXSIM_INTERNAL_MEDIUMERR", ctx.mediumerr.c_str(), 1);
      }
      unsetenv("VBOXSIM_INTERNAL_PROCESS_ID");
      // The argument arrays need writable char pointers and m is const, so the strings are copied
      // first.
      std::string name = m.name, uuid = m.uuid;
      if (!wine_exe.empty()) {
        // The VM process of a Windows host: the Windows stand-in runs this one under Wine.
        setenv("VBOXSIM_INTERNAL_LINUX_HEADLESS", exe.c_str(), 1);
        char* wargv[] = {wine_loader.data(),
                         wine_exe.data(),
                         const_cast<char*>("--comment"),
                         name.data(),
                         const_cast<char*>("--startvm"),
                         uuid.data(),
                         nullptr};
        execvp(wargv[0], wargv);
        // Reached only if exec failed. _exit skips the atexit handlers and the stdio buffers
        // copied from the parent, which would otherwise be written out twice.
        _exit(127);
      }
      char* argv[] = {const_cast<char*>("VBoxHeadless"),
                      const_cast<char*>("--comment"),
                      name.data(),
                      const_cast<char*>("--startvm"),
                      uuid.data(),
                      nullptr};
      execv(exe.c_str(), argv);
      _exit(127);
    }
    // Sent even when the second fork failed: the -1 in gc then travels through the pipe and
    // becomes the return value.
    ssize_t w = write(p[1], &gc, sizeof gc);
    (void)w;
    _exit(gc > 0 ? 0 : 1);
  }
  // With the parent's write end still open, the read below would never see end of file if the
  // child died before writing.
  close(p[1]);
  pid_t gc = -1;
  ssize_t r;
  do {
    r = read(p[0], &gc, sizeof gc);
  } while (r < 0 && errno == EINTR);
  close(p[0]);
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A short read or end of file counts as failure. A positive pid proves only that the fork
  // worked; CmdStartVm notices a failed exec later, when the session has no living process.
  return r == sizeof gc ? gc : -1;
}

// With `unexpected` set the message is ignored and a fixed text is reported, whose form depends on
// the build. Otherwise the message is the one the VM process left in its start result.
int StartFailure(Ctx& ctx, const Machine& m, const std::string& message, bool unexpected) {
  if (unexpected && ctx.cfg.IsDistributionBuild()) {
    // A distribution's VM process is not hardened: no hardening log to point to, and the
    // failure comes without a callee.
    std::string text = "VBoxManage: error: The virtual machine '" + m.name +
                       "' has terminated unexpectedly during startup with exit code 1 (0x1)\n"
                       "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                       "MachineWrap, interface IMachine\n";
    ctx.Err(text);
    ctx.Log("ERROR: " + text);
    return kExitFailure;
  }
  if (unexpected) {
    return ComError(ctx,
                    "The virtual machine '" + m.name +
                        "' has terminated unexpectedly during startup with exit code 1 (0x1).  "
                        "More details may be available in '" +
                        m.LogFolder() + "/VBoxHardening.log'",
                    kFailure, "MachineWrap", "IMachine");
  }
  return ComError(ctx, message, kFailure, "ConsoleWrap", "IConsole");
}

// Reloads the machine without the lock (files are replaced atomically).
bool Reload(const Machine& m, Machine* out) {
  // The load error is dropped: callers take false as no fresh view of the machine, and the start
  // loop simply tries again.
  std::string error;
  return LoadMachine(m.settings_file, out, &error);
}

// The VM process holds the session but did not answer `op` in time; it is left as it is.
int NoAnswerError(Ctx& ctx, const Machine& m, const std::string& op, double timeout) {
  std::string what = op == "poweroff"    ? "Failed to power off machine\n"
                     : op == "savestate" ? "Failed to save machine state\n"
                                         : "";
  std::string pid = m.session && m.session->pid > 0 ? std::to_string(m.session->pid) : "?";
  // Whole timeouts are formatted with no decimals and others with one, so 5.0 asks for none and
  // 2.5 for one.
  return ComError(ctx,
                  what + "The VM process of '" + m.name + "' (pid " + pid +
                      ") did not answer within " +
                      FormatDouble(timeout, timeout == std::floor(timeout) ? 0 : 1) +
                      " seconds (VERR_TIMEOUT)",
                  kVmError, "ConsoleWrap", "IConsole");
}

}  // namespace

int CmdStartVm(Ctx& ctx) {
  ParsedArgs a;
  int rc = ParseArgs(ctx, ctx.args, 0, {{"--type", true}, {"--putenv", true}, {"-E", true}}, &a);
  if (rc != kExitOk) return rc;
  if (a.positional.size() != 1) return UsageError(ctx, "Incorrect number of parameters");
  std::string type = a.Get("--type", "gui");
  if (type != "headless" && type != "gui" && type != "sdl" && type != "separate") {
    return UsageError(ctx, "Invalid session type '" + type + "'");
  }
  // Marks this launch. The same token is looked for in each later reload, so the session or result
  // of another start of the same machine is not taken for this one.
  std::string token = NewUuid();
  OpenedMachine open(ctx, Access::kReaped);
  rc = open.Open(a.positional[0], "VBoxManageMisc.cpp");
  if (rc != kExitOk) return rc;
  Machine& m = open.m;
  // The session lock's error of a launch, in its own words.
  if (SessionLocked(m)) {
    return ComError(
        ctx,
        "The machine '" + m.name + "' is already locked by a session (or being locked or unlocked)",
        kInvalidObjectState, "MachineWrap", "IMachine",
        "\"LaunchVMProcess(a->session, sessionType.raw(), "
        "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())\" at line 881 of "
        "file VBoxManageMisc.cpp");
  }
  Session s;
  s.token = token;
  s.spawn_time = WallSeconds();
  s.state = m.HasSavedState() ? "restoring" : "starting";
  if (m.HasSavedState()) s.restore_from = m.state_file;
  m.session = s;
  // Clears the result of an earlier start before the new session is saved.
  m.start_result = StartResult();
  // The session must be on disk before the spawn, because the token is neither on the new
  // process's command line nor put in its environment here. If saving fails, nothing has been
  // launched yet.
  if (!SaveMachine(m)) return SettingsSaveError(ctx);
  open.Unlock();
  ctx.Out("Waiting for VM \"" + m.name + "\" to power on...\n");
  std::fflush(stdout);
  int pid = SpawnVmProcess(ctx, m, ctx.starterr);
  {
    // The lock was released before the spawn, so the VM process may have written the file since.
    // Working on a fresh copy keeps those changes, which saving `m` would overwrite.
    HomeLock lock(ctx.home);
    Machine now;
    if (Reload(m, &now) && now.session && now.session->token == token) {
      // Nothing was launched, so the session is withdrawn. A machine with a saved state keeps its
      // state value and can still be restored.
      if (pid <= 0) {
        now.session.reset();
        if (!now.HasSavedState()) now.state = "poweroff";
        SaveMachine(now);
        return StartFailure(ctx, m, "", true);
      }
      // Fills in the pid only if the session has none yet. The start ticks are stored with it, so
      // that a later process reusing the number can be told apart.
      if (now.session->pid == 0) {
        now.session->pid = pid;
        now.session->start_ticks = ProcessStartTicks(pid);
        SaveMachine(now);
      }
    }
  }
  // Allows a minute on top of the configured startup time: a startup_s of 5 gives 65 seconds.
  double deadline = MonotonicSeconds() + ctx.cfg.startup_s + 60.0;
  for (bool gone = false;;) {
    Machine now;
    if (Reload(m, &now)) {
      const StartResult& r = now.start_result;
      if (r.token == token && r.done) {
        if (r.ok) {
          ctx.Out("VM \"" + m.name + "\" has been successfully started.\n");
          return kExitOk;
        }
        // A failed start leaves no VM process behind by the time the tool returns.
        uint64_t ticks = ProcessStartTicks(pid);
        // The process gets ten seconds to exit by itself. Zero ticks mean there was no process to
        // look up, and both the wait and the kill are skipped.
        double until = MonotonicSeconds() + 10.0;
        while (ticks != 0 && ProcessAlive(pid, ticks) && MonotonicSeconds() < until) {
          SleepSeconds(0.005);
        }
        if (ticks != 0 && ProcessAlive(pid, ticks)) kill(pid, SIGKILL);
        return StartFailure(ctx, m, r.message, r.driver_missing);
      }
      bool ours = now.session && now.session->token == token;
      // A VM process that wrote its result and ended between the reload and this look: the
      // next reload has the result.
      if ((!ours || !SessionAlive(now)) && !gone) {
        gone = true;
        continue;
      }
      if (!ours || !SessionAlive(now)) {
        // The file is read again under the lock, and the session is reaped only if it still has
        // this launch's token. A newer start that took over meanwhile is left alone.
        HomeLock lock(ctx.home);
        if (Reload(m, &now) && now.session && now.session->token == token) ReapAndSave(&now);
        return StartFailure(ctx, m, "", true);
      }
    }
    if (MonotonicSeconds() > deadline) {
      return ComError(ctx, "The VM session was not started in time", kFailure, "MachineWrap",
                      "IMachine");
    }
    SleepSeconds(0.01);
  }
}

int CmdControlVm(Ctx& ctx) {
  if (ctx.args.size() < 2) return UsageError(ctx, "Not enough parameters");
  OpenedMachine open(ctx, Access::kRead);
  int rc = open.Open(ctx.args[0], "VBoxManageControlVM.cpp");
  if (rc != kExitOk) return rc;
  Machine& m = open.m;
  // The session names a process that is gone. It is reaped under the lock from a fresh copy, so
  // that CheckRunning below judges the cleaned-up state.
  if (m.session && !SessionAlive(m)) {
    HomeLock lock(ctx.home);
    if (Reload(m, &m)) ReapAndSave(&m);
  }
  // The tool looks for a running VM before it reads the request.
  rc = CheckRunning(ctx, m);
  if (rc != kExitOk) return rc;
  const std::string& op = ctx.args[1];
  // By default the word sent to the VM process is the operation itself. `expect` counts the
  // allowed arguments, including the machine name and the operation.
  std::string request = op;
  size_t expect = 2;
  bool persist = false;
  std::string persist_key, persist_value;
  if (op == "pause" || op == "resume" || op == "poweroff" || op == "savestate" ||
      op == "acpipowerbutton" || op == "reset") {
  } else if (op == "cpuexecutioncap") {
    expect = 3;
    if (ctx.args.size() < 3) return UsageError(ctx, "Missing argument to '" + op + "'");
    int64_t n;
    // Text that is not a number is a usage error, while a number outside the range, such as 0 or
    // 101, is reported as a COM error.
    if (!ParseInt64(ctx.args[2], &n)) {
      return UsageError(ctx, "Invalid CPU execution cap value '" + ctx.args[2] + "'");
    }
    if (n < 1 || n > 100) {
      return ComError(ctx,
                      "Invalid CPU execution cap value: " + ctx.args[2] +
                          " (must be in range [1, 100])",
                      kInvalidArg, "MachineWrap", "IMachine",
                      "\"COMSETTER(CPUExecutionCap)(n)\" at line 1230 of file "
                      "VBoxManageControlVM.cpp");
    }
    request = "cpuexecutioncap " + std::to_string(n);
    persist = true;
    persist_key = "cpuexecutioncap";
    persist_value = std::to_string(n);
  } else if (op.rfind("setlinkstate", 0) == 0 && op.size() == 13 && op[12] >= '1' &&
             op[12] <= '8') {
    // The operation is the 12 letters of setlinkstate plus one digit from 1 to 8. For example,
    // setlinkstate3 stores cableconnected3, while setlinkstate9 and setlinkstate10 fall through to
    // the usage error.
    expect = 3;
    if (ctx.args.size() < 3) return UsageError(ctx, "Missing argument to '" + op + "'");
    bool on;
    if (!ParseOnOff(ctx.args[2], &on)) {
      return UsageError(ctx, "Invalid link state '" + ctx.args[2] + "'");
    }
    persist = true;
    persist_key = "cableconnected" + op.substr(12);
    persist_value = ctx.args[2];
    // Only adapter 1 is passed on to the VM process. For the others the change goes into the
    // settings, and a `state` request stands in, so the command still fails if the process does
    // not answer.
    request = op[12] == '1' ? "setlinkstate1 " + ctx.args[2] : "state";
  } else {
    return UsageError(ctx, "Invalid parameter '" + op + "'");
  }
  // Checked before anything is stored, so a command with surplus arguments changes no settings.
  if (ctx.args.size() > expect) {
    return UsageError(ctx, "Invalid parameter '" + ctx.args[expect] + "'");
  }
  // The setting is saved before the VM process is asked, and stays saved if that request fails.
  // The reload under the lock keeps changes made since the machine was opened.
  if (persist) {
    HomeLock lock(ctx.home);
    Machine now;
    if (Reload(m, &now)) {
      now.hw.settings[persist_key] = persist_value;
      SaveMachine(now);
    }
  }
  // A VM process that does not answer (stopped, hung) makes the tool wait, then fail.
  double timeout = op == "poweroff" || op == "savestate" ? ctx.cfg.control_timeout_s
                                                         : ctx.cfg.control_timeout_s / 2;
  ControlReply reply;
  // A failed call has two meanings, told apart by a fresh look at the session: the process has
  // ended, or it lives and did not answer. With a control timeout of 10 seconds, poweroff waits 10
  // and pause 5.
  if (!ControlCall(m.ControlSocket(), request, &reply, timeout)) {
    Machine now;
    if (!Reload(m, &now) || !SessionAlive(now)) return NotRunningError(ctx, m.name);
    return NoAnswerError(ctx, now, op, timeout);
  }
  if (!reply.ok) return ComError(ctx, reply.message, reply.code, "ConsoleWrap", "IConsole");
  if (op == "poweroff" || op == "savestate") {
    // The tool returns only once the VM process is gone.
    const Session& s = *m.session;
    // `m` still holds the session as read before the request, so the pid and ticks are at hand
    // even if the session has since left the file.
    double until = MonotonicSeconds() + 10.0;
    while (s.pid > 0 && ProcessAlive(s.pid, s.start_ticks) && MonotonicSeconds() < until) {
      SleepSeconds(0.005);
    }
    if (s.pid > 0 && ProcessAlive(s.pid, s.start_ticks)) {
      // SIGKILL cannot be caught or ignored, so the wait that follows has no time limit.
      kill(s.pid, SIGKILL);
      while (ProcessAlive(s.pid, s.start_ticks)) SleepSeconds(0.005);
    }
    PrintProgress(ctx);
  }
  return kExitOk;
}

int CmdDebugVm(Ctx& ctx) {
  if (ctx.args.size() < 2) return UsageError(ctx, "Not enough parameters");
  const std::string& op = ctx.args[1];
  // Known sub-commands get a message that they are not available here, while an unknown word is a
  // usage error.
  if (op != "statistics") {
    const char* known[] = {"dumpvmcore", "dumpguestcore", "info", "injectnmi", "log", "logdest",
                           "logflags", "osdetect", "osinfo", "osdmesg", "getregisters",
                           "setregisters", "show", "stack"};
    for (const char* k : known) {
      if (op == k) return PlainError(ctx, "debugvm " + op + " is not available in vboxsim");
    }
    return UsageError(ctx, "Invalid sub-command '" + op + "'");
  }
  ParsedArgs a;
  int rc = ParseArgs(ctx, ctx.args, 2,
                     {{"--pattern", true}, {"--reset", false}, {"--descriptions", false}}, &a);
  if (rc != kExitOk) return rc;
  if (!a.positional.empty()) return UsageError(ctx, "Invalid parameter '" + a.positional[0] + "'");
  OpenedMachine open(ctx, Access::kRead);
  rc = open.Open(ctx.args[0], "VBoxManageDebugVM.cpp");
  if (rc != kExitOk) return rc;
  const Machine& m = open.m;
  rc = CheckRunning(ctx, m);
  if (rc != kExitOk) return rc;
  ControlReply reply;
  double timeout = ctx.cfg.control_timeout_s / 2;
  // Same split as in CmdControlVm: a session that is no longer alive means not running, a living
  // one means no answer in time.
  if (!ControlCall(m.ControlSocket(), "stats", &reply, timeout)) {
    Machine now;
    if (!Reload(m, &now) || !SessionAlive(now)) return NotRunningError(ctx, m.name);
    return NoAnswerError(ctx, now, op, timeout);
  }
  if (!reply.ok) return ComError(ctx, reply.message, reply.code, "ConsoleWrap", "IConsole");
  // Patterns are separated by a vertical bar and trimmed one by one. With "a*|b*" a counter is
  // listed once if either fits, and without the option all names match.
  std::vector<std::string> patterns = Split(a.Get("--pattern", "*"), '|');
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
  for (const std::string& line : Split(reply.data, '\n')) {
    std::vector<std::string> f = SplitWhitespace(line);
    // A usable line has exactly three fields: name, unit and value. "x count 5" becomes a Counter
    // with c 5, unit count and name x; lines of any other shape are passed over.
    if (f.size() != 3) continue;
    bool match = false;
    for (const std::string& p : patterns) match = match || GlobMatch(Trim(p), f[0]);
    if (!match) continue;
    out += "<Counter c=\"" + f[2] + "\" unit=\"" + f[1] + "\" name=\"" + f[0] + "\"/>\n";
  }
  out += "</Statistics>\n";
  // Printed in one piece at the end. When no counter matches, the output is an empty Statistics
  // element and the command still succeeds.
  ctx.Out(out);
  return kExitOk;
}

}  // namespace vboxsim
