// VBoxManage: records the call, applies fault rules, prints the installation's warnings and
// runs the sub-command.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "standins/vboxsim/commands.h"
#include "standins/vboxsim/faults.h"
#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

// One row of the dispatch table. `run` gets the Ctx that VBoxManageMain filled, with the command
// name already removed from `args`, and its return value becomes the exit status.
struct Command {
  const char* name;
  int (*run)(Ctx&);
};

// Matched by exact, case-sensitive comparison, and also printed by PrintUsage in this order. The
// two medium info names share one handler. `--version` has no row because VBoxManageMain answers
// it before searching the table.
const Command kCommands[] = {
    {"list", CmdList},
    {"showvminfo", CmdShowVmInfo},
    {"createvm", CmdCreateVm},
    {"registervm", CmdRegisterVm},
    {"unregistervm", CmdUnregisterVm},
    {"modifyvm", CmdModifyVm},
    {"storagectl", CmdStorageCtl},
    {"storageattach", CmdStorageAttach},
    {"closemedium", CmdCloseMedium},
    {"showhdinfo", CmdShowMediumInfo},
    {"showmediuminfo", CmdShowMediumInfo},
    {"startvm", CmdStartVm},
    {"controlvm", CmdControlVm},
    {"debugvm", CmdDebugVm},
    {"snapshot", CmdSnapshot},
    {"discardstate", CmdDiscardState},
    {"bandwidthctl", CmdBandwidthCtl},
    {"sharedfolder", CmdSharedFolder},
};

void PrintUsage(Ctx& ctx) {
  std::string text = ctx.cfg.ProductName() + " Command Line Management Interface Version " +
                     ctx.cfg.version + " (vboxsim)\n\nUsage: VBoxManage [-q|--nologo] <command> "
                     "[<arguments>]\n\nCommands:\n";
  for (const Command& c : kCommands) text += std::string("  ") + c.name + "\n";
  ctx.Err(text);
}

// Puts a space before each argument, so the result can be appended straight to the command name:
// {"my vm", "--memory"} becomes " 'my vm' --memory". The text is meant for the log, not for
// running again.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    out += ' ';
    // An empty argument is quoted too; bare, it would disappear from the logged line.
    bool plain = !a.empty() && a.find_first_of(" \t\"'\\$`") == std::string::npos;
    out += plain ? a : "'" + a + "'";
  }
  return out;
}

// The service failures of XPCOM (Linux): a COM call that came back without error info, or
// the service that could not be started at all.
int XpcomError(Ctx& ctx, const std::string& name) {
  if (name == "NS_ERROR_FACTORY_NOT_REGISTERED") {
    ctx.Err("VBoxManage: error: Failed to create the VirtualBox object!\n"
            "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
            "registered (extended info not available)\n"
            "VBoxManage: error: Most likely, the VirtualBox COM server is not running or "
            "failed to start.\n");
    ctx.Log("ERROR: Failed to create the VirtualBox object (NS_ERROR_FACTORY_NOT_REGISTERED)");
    return kExitFailure;
  }
  // Any name other than the two tested in this function is reported as NS_ERROR_CALL_FAILED.
  bool abort = name == "NS_ERROR_ABORT";
  std::string code = abort ? "NS_ERROR_ABORT (0x80004004) - Operation aborted"
                           : "NS_ERROR_CALL_FAILED (0x800706be) - Call to remote object failed";
  ctx.Err("VBoxManage: error: Code " + code + " (extended info not available)\n");
  ctx.Log("ERROR [COM]: aRC=" + code);
  return kExitFailure;
}

// Applies a fault that replaces the command; returns the exit status, or nullopt when the
// command should run (possibly after a delay, or with a start fault recorded in ctx).
std::optional<int> ApplyFault(Ctx& ctx, const FaultRule& f) {
  std::string machine = ctx.args.empty() ? "" : ctx.args[0];
  // For sharedfolder the first argument is the action and the machine comes second. The name is
  // used only by the lock fault.
  if (ctx.command == "sharedfolder" && ctx.args.size() > 1) machine = ctx.args[1];
  switch (f.action) {
    case FaultAction::kLock:
      return SessionLockError(ctx, machine);
    case FaultAction::kSvc:
      ctx.Err("VBoxManage: error: Failed to create the VirtualBox object!\n"
              "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution "
              "failed (extended info not available)\n"
              "VBoxManage: error: Most likely, the VirtualBox COM server is not running or "
              "failed to start.\n");
      return kExitFailure;
    case FaultAction::kRpc:
      return ComError(ctx, "The RPC server is unavailable", kRpcUnavailable, "VirtualBoxWrap",
                      "IVirtualBox");
    case FaultAction::kXpcom:
      return XpcomError(ctx, f.text);
    case FaultAction::kCode:
      return ComError(ctx, "The operation failed", f.code, "VirtualBoxWrap", "IVirtualBox");
    case FaultAction::kHang:
      // The delay happens here, and the empty result then lets the command run as usual.
      SleepSeconds(f.seconds);
      return std::nullopt;
    case FaultAction::kStartErr:
      ctx.starterr = f.text;
      return std::nullopt;
    case FaultAction::kMediumErr:
      ctx.mediumerr = f.text;
      return std::nullopt;
    case FaultAction::kDiskFull:
      return std::nullopt;
    // VBoxManageMain has already returned for these two actions before it calls ApplyFault.
    case FaultAction::kEmpty:
    case FaultAction::kGarbage:
      break;
  }
  return std::nullopt;
}

// True when USER or LOGNAME is unset or is not the effective user's name.
bool UserEnvironmentMismatch() {
  // The effective user counts, so a process that changed user but kept its old environment is a
  // mismatch. So is a user with no passwd entry. The record belongs to the C library and must not
  // be freed.
  const passwd* pw = getpwuid(geteuid());
  if (pw == nullptr || pw->pw_name == nullptr) return true;
  for (const char* var : {"USER", "LOGNAME"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || std::strcmp(v, pw->pw_name) != 0) return true;
  }
  return false;
}

// What the installation's launcher script prints on stdout before the tool runs.
void PrintLauncherWarnings(Ctx& ctx) {
  if (!ctx.cfg.warning.empty()) ctx.Out(ctx.cfg.warning + "\n");
  if (ctx.cfg.WarnsOnUserMismatch() && UserEnvironmentMismatch()) {
    ctx.Out(
        "WARNING: Environment variable LOGNAME or USER does not correspond to effective "
        "user id.\n");
  }
  if (!ctx.cfg.vboxdrv_loaded && ctx.cfg.IsDistributionBuild()) {
    // The distribution's launcher looks for the device, and names the headers package from
    // `uname -r | cut -d- -f3` (the whole release when it has no '-').
    struct utsname u;
    std::string release = uname(&u) == 0 ? u.release : "";
    std::string flavour = release;
    if (release.find('-') != std::string::npos) {
      std::vector<std::string> fields = Split(release, '-');
      // "5.15.0-91-generic" splits into three fields and gives "generic". "5.15-custom" has only
      // two, so the flavour is empty, just as `cut` prints nothing for a missing field.
      flavour = fields.size() >= 3 ? fields[2] : "";
    }
    ctx.Out(
        "WARNING: The character device /dev/vboxdrv does not exist.\n"
        "\t Please install the virtualbox-dkms package and the appropriate\n"
        "\t headers, most likely linux-headers-" +
        flavour +
        ".\n"
        "\n"
        "\t You will not be able to start VMs until this problem is fixed.\n");
  } else if (!ctx.cfg.vboxdrv_loaded) {
    struct utsname u;
    std::string release = uname(&u) == 0 ? u.release : "unknown";
    std::string setup = ctx.cfg.VersionAtLeast(5, 1, 0) ? "sudo /sbin/vboxconfig"
                                                        : "sudo /etc/init.d/vboxdrv setup";
    ctx.Out(
        "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
        "         available for the current kernel (" +
        release +
        ") or it failed to\n"
        "         load. Please recompile the kernel module and install it by\n"
        "\n"
        "           " +
        setup +
        "\n"
        "\n"
        "         You will not be able to start VMs until this problem is fixed.\n");
  }
  // Pushes out anything still buffered on stdout before a fault delay or the command itself
  // begins.
  std::fflush(stdout);
}

}  // namespace

// The order matters: the home must be known before the call log, configuration and fault rules can
// be used, and the command name must be settled before a fault is looked up. Only then come the
// warnings, the fault's effect and the command.
int VBoxManageMain(int argc, char** argv) {
  Ctx ctx;
  for (int i = 0; i < argc; i++) ctx.argv.emplace_back(argv[i]);
  std::string error;
  if (!ResolveHome(&ctx.home, &error)) {
    std::fprintf(stderr, "VBoxManage: error: %s\n", error.c_str());
    return kExitFailure;
  }
  // Done before parsing, so calls that end in a fault or a usage error are recorded as well. The
  // newline goes in the same append as the record, which keeps lines from concurrent processes
  // whole.
  AppendFile(ctx.home.CallsLog(), JsonStringArray(ctx.argv) + "\n", 0600);
  ctx.cfg = LoadConfig(ctx.home);
  // Has to precede the commands, since it decides what state a machine gets when its VM process
  // died with a saved state unused.
  SetKeepsAbortedSavedState(ctx.cfg.HasAbortedSaved());

  // Starts after the program name and skips only leading switches. For `VBoxManage -q list vms`, i
  // stops at 2, the command is "list" and args holds just "vms". The same switch after the command
  // stays in args.
  size_t i = 1;
  while (i < ctx.argv.size() &&
         (ctx.argv[i] == "-q" || ctx.argv[i] == "--nologo" || ctx.argv[i] == "-nologo")) {
    i++;
  }
  if (i < ctx.argv.size()) {
    ctx.command = ctx.argv[i];
    ctx.args.assign(ctx.argv.begin() + static_cast<long>(i) + 1, ctx.argv.end());
  }
  // All spellings are reduced to one before the fault lookup, so the rules see a single name for
  // this command.
  if (ctx.command == "-v" || ctx.command == "-V" || ctx.command == "--version" ||
      ctx.command == "-version") {
    ctx.command = "--version";
  }

  std::optional<FaultRule> fault;
  if (!ctx.command.empty()) fault = TakeFault(ctx.home, ctx.command, ctx.args);
  // Returns ahead of the launcher warnings, so the caller gets success with no output at all.
  if (fault && fault->action == FaultAction::kEmpty) return kExitOk;
  if (fault && fault->action == FaultAction::kGarbage) {
    std::string junk;
    // The remainder runs from 0 to 191, giving 64 to 255 bytes. They may include NUL and invalid
    // UTF-8.
    size_t n = 64 + RandomU64() % 192;
    for (size_t k = 0; k < n; k++) junk += static_cast<char>(RandomU64() & 0xFF);
    ctx.Out(junk);
    return kExitOk;
  }
  PrintLauncherWarnings(ctx);
  if (ctx.command.empty()) {
    PrintUsage(ctx);
    return kExitSyntax;
  }
  // Comes after the warnings, so a simulated error follows them as it would in a real
  // installation. A fault that yields a status ends the call before the command line is logged
  // below.
  if (fault) {
    std::optional<int> rc = ApplyFault(ctx, *fault);
    if (rc) return *rc;
  }
  ctx.Log(ctx.command + JoinArgs(ctx.args));
  // Any launcher warnings are already on stdout by now, so the version is not necessarily the
  // first line a caller reads.
  if (ctx.command == "--version") {
    ctx.Out(ctx.cfg.version + "\n");
    return kExitOk;
  }
  for (const Command& c : kCommands) {
    if (ctx.command == c.name) {
      int rc = c.run(ctx);
      std::fflush(stdout);
      return rc;
    }
  }
  // Reached only when no table row matches; the unknown command has been logged by then.
  return UsageError(ctx, "Invalid command '" + ctx.command + "'");
}

}  // namespace vboxsim
