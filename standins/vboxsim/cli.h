// The command-line side of VBoxManage: the context every sub-command runs in, option parsing
// in the style of the real tool, and the error texts it prints.
#ifndef STANDINS_VBOXSIM_CLI_H_
#define STANDINS_VBOXSIM_CLI_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standins/vboxsim/config.h"
#include "standins/vboxsim/store.h"

namespace vboxsim {

// VirtualBox status codes the stand-in prints.
constexpr uint32_t kObjectNotFound = 0x80bb0001;      // VBOX_E_OBJECT_NOT_FOUND
constexpr uint32_t kInvalidVmState = 0x80bb0002;      // VBOX_E_INVALID_VM_STATE
constexpr uint32_t kVmError = 0x80bb0003;             // VBOX_E_VM_ERROR
constexpr uint32_t kFileError = 0x80bb0004;           // VBOX_E_FILE_ERROR
constexpr uint32_t kInvalidObjectState = 0x80bb0007;  // VBOX_E_INVALID_OBJECT_STATE
constexpr uint32_t kNotSupported = 0x80bb0009;        // VBOX_E_NOT_SUPPORTED
constexpr uint32_t kObjectInUse = 0x80bb000c;         // VBOX_E_OBJECT_IN_USE
constexpr uint32_t kFailure = 0x80004005;             // NS_ERROR_FAILURE
constexpr uint32_t kInvalidArg = 0x80070057;          // E_INVALIDARG
constexpr uint32_t kServerExecFailure = 0x80080005;   // CO_E_SERVER_EXEC_FAILURE
constexpr uint32_t kRpcUnavailable = 0x800706ba;      // RPC_S_SERVER_UNAVAILABLE

// The symbolic name of a status code ("VBOX_E_OBJECT_NOT_FOUND"), or "" when unknown.
std::string StatusName(uint32_t code);

// Exit statuses of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitSyntax = 2;

struct Ctx {
  Home home;
  Config cfg;
  std::vector<std::string> argv;  // as received
  std::string command;            // the sub-command, e.g. "showvminfo"
  std::vector<std::string> args;  // the arguments after it
  std::string starterr;           // a start fault for the VM process (startvm)
  std::string mediumerr;          // the boot disk's open fails with this status (startvm)

  // Standard output; Err flushes it first so that merged streams keep their order.
  void Out(std::string_view text);
  void Err(std::string_view text);
  // One line in VBoxSVC.log.
  void Log(std::string_view text) const;
};

// "VBoxManage: error: <message>" and the exit status of a usage error (2).
int UsageError(Ctx& ctx, std::string_view message);
int UnknownOption(Ctx& ctx, std::string_view option);
// A missing or wrong argument of a sub-command (e.g. "Missing snapshot name"): the error line,
// exit 2; on 7.2 the banner, the error, a blank line and the usage, exit 1.
int SyntaxError(Ctx& ctx, std::string_view message);
// "VBoxManage: error: <message>" alone, exit status 1.
int PlainError(Ctx& ctx, std::string_view message);
// The real tool's three-line COM error: message, details with the status code, context.
int ComError(Ctx& ctx, std::string_view message, uint32_t code, std::string_view component,
             std::string_view interface, std::string_view context = "");
// "The machine 'N' is already locked for a session (or being unlocked)", 0x80bb0007.
int SessionLockError(Ctx& ctx, std::string_view machine_name);
// "Could not find a registered machine named 'N'", 0x80bb0001.
int MachineNotFound(Ctx& ctx, std::string_view name, std::string_view source_file);
// The registry could not be read: `error`, 0x80bb000a.
int RegistryReadError(Ctx& ctx, std::string_view error);
// "Could not save the registry", 0x80bb0004.
int RegistrySaveError(Ctx& ctx);
// "Could not save the settings file", 0x80bb0004.
int SettingsSaveError(Ctx& ctx);
// "Machine 'N' is not currently running." (no status code, like the real tool).
int NotRunningError(Ctx& ctx, std::string_view machine_name);
int InvalidStateError(Ctx& ctx, std::string_view state);

struct OptionRule {
  const char* name;  // "--name"
  bool has_value;
};

struct ParsedArgs {
  std::vector<std::pair<std::string, std::string>> options;  // each option's values in order
  std::vector<std::string> positional;

  bool Has(std::string_view name) const;
  // The last value given for the option, or `fallback`.
  std::string Get(std::string_view name, std::string_view fallback = "") const;
};

// Parses args[start..] (with CLI11) as the real tool reads them: "--opt value", "--opt=value",
// flags and positionals; any other word starting with '-' is an unknown option. Returns kExitOk,
// or the usage error's status after printing it (the first fault in the words' order).
int ParseArgs(Ctx& ctx, const std::vector<std::string>& args, size_t start,
              const std::vector<OptionRule>& option_table, ParsedArgs* out);

// Loads the registry and the machine named by name or UUID. On failure prints the error
// (not found, or an unreadable settings file) and returns its exit status.
int OpenMachine(Ctx& ctx, std::string_view key, std::string_view source_file, Registry* reg,
                Machine* m);

// "on"/"off" to bool.
bool ParseOnOff(std::string_view s, bool* out);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_CLI_H_
