/*
 * Sub-commands read their arguments and report failures through this code. ParseArgs disguises the
 * words that CLI11 would read differently, lets it parse them, then restores the original text
 * into a ParsedArgs. OpenMachine goes from a name or UUID through the registry to the loaded
 * settings. The error functions print to standard error and return the exit status, so a caller
 * can write "return ComError(...)" and be done. PlainError and ComError also write to the service
 * log, which Ctx::Log rotates by size.
 */
#include "standins/vboxsim/cli.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>

#include "standins/vboxsim/util.h"

#include <CLI/CLI.hpp>

namespace vboxsim {

// The empty result for an unlisted code is a signal to ComError, which then prints the hexadecimal
// form in place of the name.
std::string StatusName(uint32_t code) {
  switch (code) {
    case 0x80bb0001:
      return "VBOX_E_OBJECT_NOT_FOUND";
    case 0x80bb0002:
      return "VBOX_E_INVALID_VM_STATE";
    case 0x80bb0003:
      return "VBOX_E_VM_ERROR";
    case 0x80bb0004:
      return "VBOX_E_FILE_ERROR";
    case 0x80bb0005:
      return "VBOX_E_IPRT_ERROR";
    case 0x80bb0006:
      return "VBOX_E_PDM_ERROR";
    case 0x80bb0007:
      return "VBOX_E_INVALID_OBJECT_STATE";
    case 0x80bb0008:
      return "VBOX_E_HOST_ERROR";
    case 0x80bb0009:
      return "VBOX_E_NOT_SUPPORTED";
    case 0x80bb000a:
      return "VBOX_E_XML_ERROR";
    case 0x80bb000b:
      return "VBOX_E_INVALID_SESSION_STATE";
    case 0x80bb000c:
      return "VBOX_E_OBJECT_IN_USE";
    case 0x80004005:
      return "NS_ERROR_FAILURE";
    case 0x80004004:
      return "NS_ERROR_ABORT";
    case 0x800706be:
      return "NS_ERROR_CALL_FAILED";
    case 0x80040154:
      return "NS_ERROR_FACTORY_NOT_REGISTERED";
    case 0x8000ffff:
      return "NS_ERROR_UNEXPECTED";
    case 0x80070057:
      return "NS_ERROR_INVALID_ARG";  // XPCOM's name (E_INVALIDARG on Windows)
    case 0x80070005:
      return "E_ACCESSDENIED";
    case 0x80080005:
      return "CO_E_SERVER_EXEC_FAILURE";
    case 0x800706ba:
      return "RPC_S_SERVER_UNAVAILABLE";
    default:
      return "";
  }
}

void Ctx::Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void Ctx::Err(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Appends first and checks the size afterwards, so the line that crosses the limit still lands in
// the old file before it is moved away.
void Ctx::Log(std::string_view text) const {
  std::string line = TimeOfDay(WallSeconds()) + " VBoxManage[" + std::to_string(getpid()) +
                     "] " + std::string(text) + "\n";
  AppendFile(home.ServiceLog(), line, 0600);
  // Keep the service log bounded, as VirtualBox keeps only a few old ones. Commands log while
  // holding the home lock, so the rotation takes its own (non-blocking) lock on the log.
  constexpr int64_t kMaxServiceLog = 4 << 20;
  // The limit is 4 << 20 = 4194304 bytes. This cheap check by path spares most calls the open and
  // the lock; the size is checked again once the lock is held, as another process may be rotating
  // at the same moment.
  if (FileSize(home.ServiceLog()) <= kMaxServiceLog) return;
  int fd = open(home.ServiceLog().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  // LOCK_NB makes a process that finds the lock taken skip the rotation instead of waiting.
  // Nothing is lost by that, because its line is already written and a later call can rotate.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && st.st_size > kMaxServiceLog) {
    std::string base = home.ServiceLog();
    // The oldest file moves first so that each rename finds its target name free; the other order
    // would overwrite ".2" with the newer log. The former ".3" is replaced, which leaves at most
    // three old logs. A rename of a file that does not exist yet fails, and that is ignored.
    rename((base + ".2").c_str(), (base + ".3").c_str());
    rename((base + ".1").c_str(), (base + ".2").c_str());
    rename(base.c_str(), (base + ".1").c_str());
  }
  // Closing the descriptor also releases the flock.
  close(fd);
}

// Unlike PlainError and ComError, this leaves no line in the service log.
int UsageError(Ctx& ctx, std::string_view message) {
  ctx.Err("VBoxManage: error: " + std::string(message) + "\n");
  return kExitSyntax;
}

namespace {

// The synopsis the real tool prints before an option it does not know.
std::string CommandUsage(const Ctx& ctx) {
  static const std::pair<const char*, const char*> kSynopses[] = {
      {"list", "list [--long|-l] [--sorted|-s] vms|runningvms|ostypes|hostinfo|hdds|dvds|"
               "floppies|systemproperties|bridgedifs|extpacks"},
      {"showvminfo", "showvminfo <uuid|vmname> [--details] [--machinereadable]\n"
                     "VBoxManage showvminfo <uuid|vmname> --log <idx>"},
      {"createvm", "createvm --name=<name> [--basefolder=<path>] [--ostype=<ostype>] "
                   "[--register] [--uuid=<uuid>] [--groups=<group>,...] [--default]"},
      {"registervm", "registervm <filename> [--password <file>]"},
      {"unregistervm", "unregistervm <uuid|vmname> [--delete] [--delete-all]"},
      {"modifyvm", "modifyvm <uuid|vmname> [--name=<name>] [--ostype=<ostype>] "
                   "[--memory=<ramsize in MB>] [--cpus=<number>] [...]"},
      {"storageattach", "storageattach <uuid|vmname> --storagectl=<name> [--device=<number>] "
                        "[--port=<number>] [--type=dvddrive|fdd|hdd] [--medium=none|emptydrive|"
                        "additions|<uuid>|<filename>|host:<drive>|iscsi] [--mtype=<type>] "
                        "[--setuuid=<uuid>] [...]"},
      {"closemedium", "closemedium [disk|dvd|floppy] <uuid|filename> [--delete]"},
      {"showhdinfo", "showhdinfo <uuid|filename>"},
      {"showmediuminfo", "showmediuminfo [disk|dvd|floppy] <uuid|filename>"},
      {"startvm", "startvm <uuid|vmname>... [--putenv=<name>[=<value>]] "
                  "[--type=gui|headless|sdl|separate]"},
      {"controlvm", "controlvm <uuid|vmname> pause|resume|reset|poweroff|savestate|"
                    "acpipowerbutton|setlinkstate<1-N> on|off|cpuexecutioncap <1-100> [...]"},
      {"debugvm", "debugvm <uuid|vmname> statistics [--reset] [--descriptions] "
                  "[--pattern=<pattern>]"},
      {"snapshot", "snapshot <uuid|vmname> take <snapshot-name> [--description=<description>] "
                   "[--live] [--uniquename Number,Timestamp,Space,Force]\n"
                   "VBoxManage snapshot <uuid|vmname> delete <snapshot-name>\n"
                   "VBoxManage snapshot <uuid|vmname> restore <snapshot-name>\n"
                   "VBoxManage snapshot <uuid|vmname> restorecurrent\n"
                   "VBoxManage snapshot <uuid|vmname> list [--details|--machinereadable]"},
      {"bandwidthctl", "bandwidthctl <uuid|vmname> add <bandwidth-group-name> "
                       "--type=disk|network --limit=<bandwidth-limit>[k|m|g|K|M|G]\n"
                       "VBoxManage bandwidthctl <uuid|vmname> list [--machinereadable]\n"
                       "VBoxManage bandwidthctl <uuid|vmname> remove <bandwidth-group-name>\n"
                       "VBoxManage bandwidthctl <uuid|vmname> set <bandwidth-group-name> "
                       "--limit=<bandwidth-limit>[k|m|g|K|M|G]"},
      {"sharedfolder", "sharedfolder add <uuid|vmname> --name=<name> --hostpath=<hostpath> "
                       "[--readonly] [--transient] [--automount] [--auto-mount-point=<path>]\n"
                       "VBoxManage sharedfolder remove <uuid|vmname> --name=<name> "
                       "[--transient]"},
  };
  // storagectl is built here and not in the table because its port count option depends on the
  // configured version, while the table is static and shared by all calls.
  if (ctx.command == "storagectl") {
    return std::string("Usage:\n\nVBoxManage storagectl <uuid|vmname> --name=<name> "
                       "[--add=floppy|ide|pcie|sas|sata|scsi|usb] [--controller=<type>] ") +
           (ctx.cfg.HasPortCount() ? "[--portcount=<count>]" : "[--sataportcount=<1-30>]") +
           " [--hostiocache=on|off] [--bootable=on|off] [--rename=<name>] [--remove]\n\n";
  }
  for (const auto& [name, synopsis] : kSynopses) {
    if (ctx.command == name) {
      return "Usage:\n\nVBoxManage " + std::string(synopsis) + "\n\n";
    }
  }
  // Reached for a command without a table entry, so callers always get some usage text to print.
  return "Usage:\n\nVBoxManage [<general option>] <command>\n\n";
}

}  // namespace

int UnknownOption(Ctx& ctx, std::string_view option) {
  std::string error = "VBoxManage: error: Unknown option: " + std::string(option) + "\n";
  // Without the banner the order is reversed: usage first, error last, and the status is 2 for
  // every command.
  if (!ctx.cfg.BannerOnArgumentErrors()) {
    ctx.Err(CommandUsage(ctx) + error);
    return kExitSyntax;
  }
  // 7.2: banner, error, the command's usage; modifyvm repeats the error after the usage and,
  // like storageattach, exits 1 (the others 2).
  bool modifyvm = ctx.command == "modifyvm";
  // For modifyvm the output is banner, error, usage, error; for the other commands the last part
  // is empty. It goes out in a single Err call, so standard output is flushed once, ahead of the
  // whole text.
  ctx.Err(ctx.cfg.Banner() + error + CommandUsage(ctx) + (modifyvm ? error : ""));
  return modifyvm || ctx.command == "storageattach" ? kExitFailure : kExitSyntax;
}

int SyntaxError(Ctx& ctx, std::string_view message) {
  if (!ctx.cfg.BannerOnArgumentErrors()) return UsageError(ctx, message);
  ctx.Err(ctx.cfg.Banner() + "VBoxManage: error: " + std::string(message) + "\n\n" +
          CommandUsage(ctx));
  return kExitFailure;
}

int PlainError(Ctx& ctx, std::string_view message) {
  ctx.Err("VBoxManage: error: " + std::string(message) + "\n");
  ctx.Log("ERROR: " + std::string(message));
  return kExitFailure;
}

// Builds the message lines, one Details line and an optional Context line. With kObjectNotFound
// the Details line reads "code VBOX_E_OBJECT_NOT_FOUND" followed by the number in parentheses; a
// code that StatusName does not know shows its number in both places.
int ComError(Ctx& ctx, std::string_view message, uint32_t code, std::string_view component,
             std::string_view interface, std::string_view context) {
  std::string name = StatusName(code);
  // Each line of a message of several lines gets the prefix, as the tool prints them.
  std::string text;
  for (const std::string& line : Split(message, '\n')) text += "VBoxManage: error: " + line + "\n";
  text += "VBoxManage: error: Details: code " + (name.empty() ? Hex32(code) : name) + " (" +
          Hex32(code) + "), component " + std::string(component) + ", interface " +
          std::string(interface) + ", callee nsISupports\n";
  if (!context.empty()) text += "VBoxManage: error: Context: " + std::string(context) + "\n";
  ctx.Err(text);
  // The log entry takes the message whole, without the per-line prefixes, and leaves out the
  // context.
  ctx.Log("ERROR [COM]: aRC=" + (name.empty() ? Hex32(code) : name) + " (" + Hex32(code) +
          ") aIID={" + std::string(interface) + "} aComponent={" + std::string(component) +
          "} aText={" + std::string(message) + "}");
  return kExitFailure;
}

int SessionLockError(Ctx& ctx, std::string_view machine_name) {
  return ComError(ctx,
                  "The machine '" + std::string(machine_name) +
                      "' is already locked for a session (or being unlocked)",
                  kInvalidObjectState, "MachineWrap", "IMachine");
}

// The source file is a parameter because the Context line names the file of the command that
// failed, while the rest of that line is the same for all callers.
int MachineNotFound(Ctx& ctx, std::string_view name, std::string_view source_file) {
  return ComError(ctx, "Could not find a registered machine named '" + std::string(name) + "'",
                  kObjectNotFound, "VirtualBoxWrap", "IVirtualBox",
                  "\"FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())\" at line 2863 of "
                  "file " +
                      std::string(source_file));
}

int RegistryReadError(Ctx& ctx, std::string_view error) {
  return ComError(ctx, error, 0x80bb000a, "VirtualBoxWrap", "IVirtualBox");
}

int RegistrySaveError(Ctx& ctx) {
  return ComError(ctx, "Could not save the registry", kFileError, "VirtualBoxWrap", "IVirtualBox");
}

int SettingsSaveError(Ctx& ctx) {
  return ComError(ctx, "Could not save the settings file", kFileError, "MachineWrap", "IMachine");
}

int NotRunningError(Ctx& ctx, std::string_view machine_name) {
  return PlainError(ctx, "Machine '" + std::string(machine_name) + "' is not currently running.");
}

int InvalidStateError(Ctx& ctx, std::string_view state) {
  std::string s(state);
  // "paused" becomes "Paused". The cast matters because toupper is undefined for negative char
  // values, and the empty check keeps the write inside the string.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return ComError(ctx, "Invalid machine state: " + s, kInvalidVmState, "ConsoleWrap", "IConsole");
}

// The way to test a flag: ParseArgs stores flags with an empty value, so Get cannot tell a given
// flag from an absent one when the fallback is empty too.
bool ParsedArgs::Has(std::string_view name) const {
  for (const auto& kv : options) {
    if (kv.first == name) return true;
  }
  return false;
}

// The loop does not stop at the first match, so the last value wins: "--limit 5 --limit 9" gives
// "9". An option given with an empty value returns that empty value, not the fallback.
std::string ParsedArgs::Get(std::string_view name, std::string_view fallback) const {
  std::string value(fallback);
  for (const auto& kv : options) {
    if (kv.first == name) value = kv.second;
  }
  return value;
}

namespace {

// The real tool's option reader takes every word that starts with '-' as an option and the word
// after an option as its value, whatever it looks like. CLI11 reads a few words otherwise ("--"
// ends the options, "-5" is a number, "-abc" groups letters, "--opt=" takes the next word), so
// such words reach it as placeholders: an option it does not know, and an inline value it cannot
// mistake. Original() maps what CLI11 hands back to the words as given.
class Words {
 public:
  // start must not exceed args.size(), since it is added to the begin iterator. given_ and fed_
  // stay parallel, one entry per word, which lets ParseArgs turn a count of consumed words into an
  // index.
  Words(const std::vector<std::string>& args, size_t start) : given_(args.begin() + start, args.end()) {
    for (size_t i = 0; i < given_.size(); i++) {
      const std::string& a = given_[i];
      // The control character keeps a mark from looking like an ordinary word, and the index makes
      // it different for each word.
      std::string mark = std::string(1, '\x1f') + std::to_string(i);
      std::string fed = a;
      size_t eq = a.find('=');
      // A letter or digit must follow the two dashes, so "--" and "---x" are not long options and
      // become placeholders below.
      bool long_form = a.size() > 2 && a[1] == '-' && std::isalnum(static_cast<unsigned char>(a[2]));
      bool short_form = a.size() == 2 && std::isalpha(static_cast<unsigned char>(a[1]));
      if (a.size() < 2 || a[0] != '-' || (short_form || (long_form && eq == std::string::npos))) {
        // read alike
      } else if (long_form) {
        // For "--name=foo" as word 2, CLI11 gets "--name=" plus mark 2, and the mark maps to
        // "foo". "--name=" works the same way with an empty original, so CLI11 sees a value and
        // does not take the next word.
        fed = a.substr(0, eq + 1) + mark;
        original_[mark] = a.substr(eq + 1);
      } else {
        // "-5", "-abc" and "--" end up here, each as a long option that no rule defines. As the
        // value of an option it is consumed and mapped back; standing alone it comes out as an
        // unknown option.
        fed = "--x" + mark;
      }
      // The whole word is recorded besides its value: a known option hands back only the mark,
      // while an unknown one comes back from remaining() as the complete fed word.
      if (fed != a) original_[fed] = a;
      fed_.push_back(fed);
    }
  }

  // CLI11 takes the words last first.
  std::vector<std::string> Reversed() const { return {fed_.rbegin(), fed_.rend()}; }
  const std::string& Given(size_t i) const { return given_[i]; }
  size_t size() const { return given_.size(); }
  std::string Original(const std::string& s) const {
    auto it = original_.find(s);
    return it == original_.end() ? s : it->second;
  }

 private:
  std::vector<std::string> given_, fed_;
  std::map<std::string, std::string> original_;
};

// The option a word names: "--opt" of "--opt=value", else the word.
std::string OptionName(const std::string& word) {
  // Only words with two dashes are cut at '=', so "-x=5" is reported in full.
  size_t eq = word.find('=');
  return word.rfind("--", 0) == 0 && eq != std::string::npos ? word.substr(0, eq) : word;
}

// A lone "-" is too short to count, so it passes as a positional.
bool IsOptionWord(const std::string& word) { return word.size() >= 2 && word[0] == '-'; }

}  // namespace

// Faults are returned in the order of the words, not in the order of the checks. On an error the
// message is already printed and *out may hold some positionals, so callers must not use it.
int ParseArgs(Ctx& ctx, const std::vector<std::string>& args, size_t start,
              const std::vector<OptionRule>& option_table, ParsedArgs* out) {
  *out = ParsedArgs();
  Words words(args, start);
  CLI::App app;
  // Called without a name this removes CLI11's built-in help option, so "--help" is handled like
  // any other word.
  app.set_help_flag();
  // Unknown words are collected in remaining() instead of raising an error; positionals arrive by
  // the same route.
  app.allow_extras();
  // Must come before the options are added, because each copies these defaults when it is created.
  // TakeAll keeps the values of a repeated option, where CLI11's default would reject the
  // repetition.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::vector<std::pair<const OptionRule*, CLI::Option*>> options;
  for (const OptionRule& rule : option_table) {
    // disable_flag_override makes "--flag=value" a parse error, which is reported below as a flag
    // that takes no value.
    options.emplace_back(&rule, rule.has_value ? app.add_option(rule.name)
                                               : app.add_flag(rule.name)->disable_flag_override());
  }
  std::vector<std::string> rest = words.Reversed();
  bool failed = false;
  try {
    // CLI11 removes words from the end of rest as it reads them, so after an exception rest holds
    // just the unread ones.
    app.parse(rest);
  } catch (const CLI::ParseError&) {
    failed = true;  // at the word parsed last: a value missing at the end, or one given to a flag
  }
  // Words it did not know, in order: positionals, and options the command lacks.
  for (const std::string& fed : app.remaining()) {
    // This runs even after a failed parse: the words collected so far stand before the failing
    // one, so an unknown option among them is the earlier fault.
    std::string word = words.Original(fed);
    if (IsOptionWord(word)) return UnknownOption(ctx, OptionName(word));
    out->positional.push_back(word);
  }
  if (failed) {
    // Words read so far, minus one, is the index of the failing word. For "vm --name" both words
    // are consumed and rest is empty: 2 - 0 - 1 = 1, which is "--name", an option without its
    // value.
    const std::string& word = words.Given(words.size() - rest.size() - 1);
    // The two differ only if the word carries "=value", which separates a flag given a value from
    // an option lacking one.
    if (word != OptionName(word)) {
      return UsageError(ctx, "The option " + OptionName(word) + " does not take a value");
    }
    return UsageError(ctx, "The option " + word + " requires a value");
  }
  // Pairs are stored in the order of option_table, not of the command line; only the values of one
  // option keep their given order.
  for (const auto& [rule, option] : options) {
    for (const std::string& value : option->results()) {
      out->options.emplace_back(rule->name, rule->has_value ? words.Original(value) : "");
    }
  }
  return kExitOk;
}

// The registry has to be loaded first because it maps the key to the settings file. If the machine
// then fails to load, *reg is already filled although an error status is returned.
int OpenMachine(Ctx& ctx, std::string_view key, std::string_view source_file, Registry* reg,
                Machine* m) {
  std::string error;
  if (!LoadRegistry(ctx.home, reg, &error)) return RegistryReadError(ctx, error);
  const MachineEntry* e = reg->FindMachine(key);
  if (e == nullptr) return MachineNotFound(ctx, key, source_file);
  if (!LoadMachine(e->settings_file, m, &error)) {
    return ComError(ctx, error, kFileError, "MachineWrap", "IMachine");
  }
  return kExitOk;
}

// The match is exact: "On" or "1" returns false and leaves *out untouched.
bool ParseOnOff(std::string_view s, bool* out) {
  if (s == "on") {
    *out = true;
    return true;
  }
  if (s == "off") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace vboxsim
