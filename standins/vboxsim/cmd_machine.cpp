// createvm, registervm, unregistervm, modifyvm.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "standins/vboxsim/commands.h"
#include "standins/vboxsim/ops.h"
#include "standins/vboxsim/qemu_machine.h"
#include "standins/vboxsim/settings.h"
#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

// An entry counts as a name clash just when its settings file is still on disk, so a machine whose
// file is gone does not block its name. The comparison is case-sensitive. The returned pointer
// refers into reg.machines and must not be used after that vector is changed.
const MachineEntry* FindAccessibleByName(const Registry& reg, std::string_view name) {
  for (const MachineEntry& e : reg.machines) {
    if (e.name == name && IsRegularFile(e.settings_file)) return &e;
  }
  return nullptr;
}

}  // namespace

int CmdCreateVm(Ctx& ctx) {
  ParsedArgs a;
  int rc = ParseArgs(ctx, ctx.args, 0,
                     {{"--name", true}, {"--basefolder", true}, {"--ostype", true},
                      {"--register", false}, {"--uuid", true}, {"--groups", true},
                      {"--default", false}},
                     &a);
  if (rc != kExitOk) return rc;
  if (!a.positional.empty()) return UsageError(ctx, "Invalid parameter '" + a.positional[0] + "'");
  if (!a.Has("--name") || a.Get("--name").empty()) {
    return UsageError(ctx, "Parameter --name is required");
  }
  std::string name = a.Get("--name");
  std::string os = a.Get("--ostype", "Other");
  const OsType* type = FindOsType(os);
  if (type == nullptr) {
    return ComError(ctx, "Guest OS type '" + os + "' is invalid", kInvalidArg, "VirtualBoxWrap",
                    "IVirtualBox",
                    "\"CreateMachine(bstrSettingsFile.raw(), Bstr(pszName).raw(), "
                    "ComSafeArrayAsInParam(groups), Bstr(pszOsTypeId).raw(), "
                    "createFlags.raw(), machine.asOutParam())\" at line 373 of file "
                    "VBoxManageMisc.cpp");
  }
  std::string uuid = NewUuid();
  if (a.Has("--uuid") && !NormalizeUuid(a.Get("--uuid"), &uuid)) {
    return UsageError(ctx, "Invalid UUID format " + a.Get("--uuid"));
  }
  std::string base = a.Has("--basefolder") ? AbsolutePath(a.Get("--basefolder"))
                                           : ctx.cfg.default_machine_folder;
  std::string file_name = SanitizeFileName(name);
  std::string folder = JoinPath(base, file_name);
  std::string settings = JoinPath(folder, file_name + ".vbox");

  HomeLock lock(ctx.home);
  if (PathExists(settings)) {
    return ComError(ctx, "Machine settings file '" + settings + "' already exists", kFileError,
                    "MachineWrap", "IMachine");
  }
  Registry reg;
  std::string error;
  if (!LoadRegistry(ctx.home, &reg, &error)) return RegistryReadError(ctx, error);
  bool do_register = a.Has("--register");
  if (do_register) {
    if (reg.FindMachineByUuid(uuid) != nullptr) {
      return ComError(ctx, "A machine with UUID {" + uuid + "} is already registered",
                      kObjectInUse, "VirtualBoxWrap", "IVirtualBox");
    }
    if (const MachineEntry* other = FindAccessibleByName(reg, name)) {
      return ComError(ctx, "A machine named '" + name + "' already exists ('" +
                               other->settings_file + "')",
                      kFileError, "VirtualBoxWrap", "IVirtualBox");
    }
  }
  Machine m;
  m.uuid = uuid;
  m.hardware_uuid = uuid;
  m.name = name;
  m.os_type = type->id;
  m.settings_file = settings;
  m.state_change_time = WallSeconds();
  if (a.Has("--groups")) m.hw.settings["groups"] = a.Get("--groups");
  m.hw.settings["longmode"] = type->is_64bit ? "on" : "off";
  for (int i = 1; i <= 8; i++) m.hw.settings["macaddress" + std::to_string(i)] = NewMacAddress();
  if (!MakeDirs(folder, 0755) || !SaveMachine(m)) {
    return ComError(ctx, "Could not create the machine settings file '" + settings + "'",
                    kFileError, "MachineWrap", "IMachine");
  }
  if (do_register) {
    reg.machines.push_back({m.uuid, m.name, m.settings_file});
    if (!SaveRegistry(ctx.home, reg)) return RegistrySaveError(ctx);
  }
  ctx.Out("Virtual machine '" + name + "' is created" + (do_register ? " and registered" : "") +
          ".\n");
  ctx.Out("UUID: " + uuid + "\n");
  ctx.Out("Settings file: '" + settings + "'\n");
  return kExitOk;
}

int CmdRegisterVm(Ctx& ctx) {
  ParsedArgs a;
  int rc = ParseArgs(ctx, ctx.args, 0, {{"--password", true}}, &a);
  if (rc != kExitOk) return rc;
  if (a.positional.size() != 1) return UsageError(ctx, "Incorrect number of parameters");
  std::string path = AbsolutePath(a.positional[0]);
  HomeLock lock(ctx.home);
  Machine m;
  std::string error;
  if (!LoadMachine(path, &m, &error)) {
    return ComError(ctx, error, kFileError, "MachineWrap", "IMachine",
                    "\"OpenMachine(Bstr(VMName).raw(), Bstr().raw(), machine.asOutParam())\" at "
                    "line 188 of file VBoxManageMisc.cpp");
  }
  Registry reg;
  if (!LoadRegistry(ctx.home, &reg, &error)) return RegistryReadError(ctx, error);
  if (reg.FindMachineByUuid(m.uuid) != nullptr) {
    return ComError(ctx,
                    "Trying to open a VM config '" + path +
                        "' which has the same UUID as an existing virtual machine",
                    kObjectInUse, "VirtualBoxWrap", "IVirtualBox",
                    "\"RegisterMachine(machine)\" at line 191 of file VBoxManageMisc.cpp");
  }
  if (FindAccessibleByName(reg, m.name) != nullptr) {
    return ComError(ctx, "A machine named '" + m.name + "' already exists", kObjectInUse,
                    "VirtualBoxWrap", "IVirtualBox",
                    "\"RegisterMachine(machine)\" at line 191 of file VBoxManageMisc.cpp");
  }
  bool changed = ReapDeadSession(&m);
  // The media the machine uses come back with it.
  auto reattach = [&](Hardware& hw) {
    for (StorageController& c : hw.controllers) {
      for (Attachment& at : c.attachments) {
        if (at.medium_uuid.empty()) continue;
        if (reg.FindMedium(at.medium_uuid, "") != nullptr) continue;
        if (Medium* same = reg.FindMedium(at.location, MediumDeviceForType(at.type))) {
          at.medium_uuid = same->uuid;
          changed = true;
          continue;
        }
        Medium md;
        md.uuid = at.medium_uuid;
        md.location = at.location;
        md.device = MediumDeviceForType(at.type);
        md.format = FormatForPath(at.location);
        GetFileIdentity(at.location, &md.identity);
        reg.media.push_back(md);
      }
    }
  };
  reattach(m.hw);
  for (Snapshot& s : m.snapshots) reattach(s.hw);
  if (changed) SaveMachine(m);
  reg.machines.push_back({m.uuid, m.name, m.settings_file});
  if (!SaveRegistry(ctx.home, reg)) return RegistrySaveError(ctx);
  return kExitOk;
}

int CmdUnregisterVm(Ctx& ctx) {
  ParsedArgs a;
  int rc = ParseArgs(ctx, ctx.args, 0, {{"--delete", false}, {"--delete-all", false}}, &a);
  if (rc != kExitOk) return rc;
  if (a.positional.size() != 1) return UsageError(ctx, "Incorrect number of parameters");
  OpenedMachine open(ctx, Access::kChangeSaved);
  Registry& reg = open.reg;
  std::string error, uuid;
  if (NormalizeUuid(a.positional[0], &uuid) && LoadRegistry(ctx.home, &reg, &error)) {
    // An inaccessible machine (its settings file is gone) can still be unregistered by UUID.
    MachineEntry* e = reg.FindMachineByUuid(uuid);
    if (e != nullptr && !IsRegularFile(e->settings_file)) {
      reg.machines.erase(reg.machines.begin() + (e - reg.machines.data()));
      if (!SaveRegistry(ctx.home, reg)) return RegistrySaveError(ctx);
      return kExitOk;
    }
  }
  rc = open.Open(a.positional[0], "VBoxManageMisc.cpp");
  if (rc != kExitOk) return rc;
  const Machine& m = open.m;
  for (size_t i = 0; i < reg.machines.size(); i++) {
    if (reg.machines[i].uuid == m.uuid) {
      reg.machines.erase(reg.machines.begin() + static_cast<long>(i));
      break;
    }
  }
  bool del = a.Has("--delete") || a.Has("--delete-all");
  if (del) {
    std::vector<std::string> doomed = AttachedMediumUuids(m, "hdd");
    if (a.Has("--delete-all")) {
      for (const char* t : {"dvddrive", "fdd"}) {
        for (const std::string& u : AttachedMediumUuids(m, t)) doomed.push_back(u);
      }
    }
    for (const std::string& u : doomed) {
      if (Medium* md = reg.FindMedium(u, "")) {
        // A medium still used by another machine stays.
        bool used_elsewhere = false;
        for (const MediumUse& use : FindMediumUses(reg, u)) {
          if (use.machine_uuid != m.uuid) used_elsewhere = true;
        }
        if (used_elsewhere) continue;
        RemoveFile(md->location);
        reg.RemoveMedium(u);
      }
    }
    if (!m.state_file.empty()) RemoveFile(m.Resolve(m.state_file));
    for (const Snapshot& s : m.snapshots) {
      if (!s.state_file.empty()) RemoveFile(m.Resolve(s.state_file));
    }
    std::string logs = m.LogFolder();
    for (const char* f : {"VBox.log", "VBox.log.1", "VBox.log.2", "VBox.log.3",
                          "VBoxHardening.log"}) {
      RemoveFile(logs + "/" + f);
    }
    RemoveFile(m.ControlSocket());
    RemoveFile(m.settings_file);
    RemoveFile(m.settings_file + "-prev");
    RemoveFile(m.settings_file + "-tmp");
    RemoveDirIfEmpty(logs);
    RemoveDirIfEmpty(m.SnapshotFolder());
    RemoveQemuFiles(m.Folder());
    RemoveDirIfEmpty(m.Folder());
  }
  if (!SaveRegistry(ctx.home, reg)) return RegistrySaveError(ctx);
  if (del) PrintProgress(ctx);
  return kExitOk;
}

// ---- discardstate ----

int CmdDiscardState(Ctx& ctx) {
  if (ctx.args.size() != 1) return UsageError(ctx, "Incorrect number of parameters");
  OpenedMachine open(ctx, Access::kReaped);
  int rc = open.Open(ctx.args[0], "VBoxManageMisc.cpp");
  if (rc != kExitOk) return rc;
  Machine& m = open.m;
  if (m.session) return SessionLockError(ctx, m.name);
  if (!m.HasSavedState()) {
    std::string state = EffectiveState(m);
    std::string shown =
        state == "poweroff" ? "PoweredOff"
        : state == "aborted"
            ? "Aborted"
            : std::string(1,
                          static_cast<char>(std::toupper(static_cast<unsigned char>(state[0])))) +
                  state.substr(1);
    rc = ComError(ctx,
                  "Cannot discard the saved state as the machine is not in the Saved or "
                  "Aborted-Saved state (machine state: " +
                      shown + ")",
                  kInvalidVmState, "SessionMachine", "IMachine",
                  "\"DiscardSavedState(true )\" at line 1292 of file VBoxManageMisc.cpp");
    // 7.2 reports the failure and still exits 0 (older versions: not checked, taken as 1).
    return ctx.cfg.VersionAtLeast(7, 2, 0) ? kExitOk : rc;
  }
  if (!m.state_file.empty()) RemoveFile(m.Resolve(m.state_file));
  m.state_file.clear();
  m.state = "poweroff";
  m.state_change_time = WallSeconds();
  if (!SaveMachine(m)) return SettingsSaveError(ctx);
  return kExitOk;
}

// ---- modifyvm ----

namespace {

int RangeError(Ctx& ctx, const SettingDef& s, const std::string& value) {
  std::string label = s.range_label.empty() ? s.key : s.range_label;
  std::string unit = s.key == "memory" || s.key == "vram" ? " MB" : "";
  return ComError(ctx,
                  "Invalid " + label + ": " + value + unit + " (must be in range [" +
                      std::to_string(s.min) + ", " + std::to_string(s.max) + "]" + unit + ")",
                  kInvalidArg, "SessionMachine", "IMachine",
                  "\"COMSETTER(" + s.key +
                      ")(ValueUnion.u32)\" at line 741 of file "
                      "VBoxManageModifyVM.cpp");
}

// Accepts "default" or a comma-separated list of ports and ranges, such as 3389,5000-5010. A part
// with more than one dash, like 1-2-3, is rejected, as is a number outside 0 to 65535. Spaces
// around a number are allowed.
bool ValidVrdePorts(const std::string& v) {
  if (v == "default") return true;
  for (const std::string& part : Split(v, ',')) {
    std::vector<std::string> r = Split(part, '-');
    if (r.size() > 2) return false;
    for (const std::string& p : r) {
      int64_t n;
      if (!ParseInt64(Trim(p), &n) || n < 0 || n > 65535) return false;
    }
  }
  return true;
}

// Expects the twelve digits without separators: 080027ABCDEF passes, 08:00:27:AB:CD:EF does not.
bool IsHex12(const std::string& v) {
  if (v.size() != 12) return false;
  for (char c : v) {
    // The cast is needed because isxdigit() is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

int CmdModifyVm(Ctx& ctx) {
  if (ctx.args.empty()) return UsageError(ctx, "Not enough parameters");
  // Only the description may change in the saved state.
  bool only_description = true;
  for (size_t i = 1; i < ctx.args.size(); i++) {
    const std::string& o = ctx.args[i];
    if (o.rfind("--", 0) == 0 && o != "--description" && o.rfind("--description=", 0) != 0) {
      only_description = false;
    }
  }
  OpenedMachine open(ctx, only_description ? Access::kChangeSaved : Access::kChange);
  int rc = open.Open(ctx.args[0], "VBoxManageModifyVM.cpp");
  if (rc != kExitOk) return rc;
  Registry& reg = open.reg;
  Machine& m = open.m;

  Machine next = m;
  std::string new_name;
  const std::vector<std::string>& args = ctx.args;
  for (size_t i = 1; i < args.size(); i++) {
    std::string opt = args[i], value;
    bool inline_value = false;
    size_t eq = opt.find('=');
    if (opt.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
      inline_value = true;
    }
    if (opt.rfind("-", 0) != 0) return UsageError(ctx, "Invalid parameter '" + opt + "'");
    auto take = [&](std::string* out) {
      if (inline_value) {
        *out = value;
        inline_value = false;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    // Options outside the settings table.
    if (opt == "--name" || opt == "--ostype" || opt == "--groups" ||
        (opt.rfind("--natpf", 0) == 0 && opt.size() == 8)) {
      if (!take(&value)) return UsageError(ctx, "The option " + opt + " requires a value");
      if (opt == "--name") {
        if (value.empty()) {
          return ComError(ctx, "Machine name must not be empty", kInvalidArg, "MachineWrap",
                          "IMachine");
        }
        const MachineEntry* other = FindAccessibleByName(reg, value);
        if (other != nullptr && other->uuid != m.uuid) {
          return ComError(ctx, "A machine named '" + value + "' already exists", kFileError,
                          "MachineWrap", "IMachine");
        }
        next.name = value;
        new_name = value;
      } else if (opt == "--ostype") {
        const OsType* t = FindOsType(value);
        if (t == nullptr) {
          return ComError(ctx, "Guest OS type '" + value + "' is invalid", kInvalidArg,
                          "MachineWrap", "IMachine");
        }
        next.os_type = t->id;
      } else if (opt == "--groups") {
        next.hw.settings["groups"] = value;
      } else {
        int nic = opt[7] - '0';
        if (nic < 1 || nic > 8) return UnknownOption(ctx, opt);
        if (value == "delete") {
          std::string rule_name;
          if (!take(&rule_name)) return UsageError(ctx, "Missing rule name for " + opt);
          bool found = false;
          for (size_t k = 0; k < next.hw.nat_rules.size(); k++) {
            if (next.hw.nat_rules[k].nic == nic && next.hw.nat_rules[k].name == rule_name) {
              next.hw.nat_rules.erase(next.hw.nat_rules.begin() + static_cast<long>(k));
              found = true;
              break;
            }
          }
          if (!found) {
            return ComError(ctx, "A NAT rule of this name does not exist", kInvalidArg,
                            "NATEngineWrap", "INATEngine");
          }
        } else {
          NatRule r;
          std::string error;
          if (!ParseNatRule(value, nic, &r, &error)) return UsageError(ctx, error);
          for (const NatRule& other : next.hw.nat_rules) {
            if (other.nic != nic) continue;
            if (other.name == r.name) {
              return ComError(ctx, "A NAT rule of this name already exists", kInvalidArg,
                              "NATEngineWrap", "INATEngine",
                              "\"AddRedirect(Bstr(strName).raw(), proto, "
                              "Bstr(strHostIp).raw(), RTStrToUInt16(strHostPort), "
                              "Bstr(strGuestIp).raw(), RTStrToUInt16(strGuestPort))\" at line "
                              "1838 of file VBoxManageModifyVM.cpp");
            }
            if (other.proto == r.proto && other.host_port == r.host_port &&
                other.host_ip == r.host_ip) {
              return ComError(ctx, "A NAT rule for this host port and this host IP already exists",
                              kInvalidArg, "NATEngineWrap", "INATEngine");
            }
          }
          next.hw.nat_rules.push_back(r);
        }
      }
      continue;
    }
    // 7.0 split --audio into --audio-driver and --audio-enabled and deprecated it: the old
    // option still works, with a warning each time. "--audio none" switches audio off;
    // "--audio-driver none" keeps it on with the null driver.
    if (opt == "--audio-driver" || opt == "--audio-enabled") {
      if (!ctx.cfg.HasAudioDriverOption()) return UnknownOption(ctx, opt);
      if (!take(&value)) return UsageError(ctx, "The option " + opt + " requires a value");
      if (opt == "--audio-enabled") {
        bool on;
        if (!ParseOnOff(value, &on)) {
          return UsageError(ctx, "Invalid --audio-enabled argument '" + value + "'");
        }
        next.hw.settings["audio_enabled"] = on ? "on" : "off";
        continue;
      }
      const SettingDef* audio = FindSettingByKey("audio");
      std::string driver;
      for (const std::string& c : audio->choices) {
        if (EqualsIgnoreCase(c, value)) driver = c;
      }
      if (driver.empty()) return UsageError(ctx, "Invalid --audio-driver argument '" + value + "'");
      next.hw.settings["audio"] = driver == "none" ? "null" : driver;
      continue;
    }
    if (opt == "--audio" && ctx.cfg.HasAudioDriverOption()) {
      ctx.Err(
          "Warning: --audio is deprecated and will be removed soon. Use --audio-driver "
          "instead!\n");
      if (!take(&value)) return UsageError(ctx, "The option " + opt + " requires a value");
      if (EqualsIgnoreCase(value, "none")) {
        next.hw.settings["audio_enabled"] = "off";
        continue;
      }
      next.hw.settings["audio_enabled"] = "on";
      inline_value = true;  // the value is read below as for the old versions
    }
    const SettingDef* s = FindSettingByOption(opt);
    if (s == nullptr) return UnknownOption(ctx, opt);
    if (!take(&value)) return UsageError(ctx, "The option " + opt + " requires a value");
    std::string stored = value;
    auto invalid = [&]() {
      return UsageError(ctx, "Invalid " + s->options[0] + " argument '" + value + "'");
    };
    switch (s->kind) {
      case SettingKind::kOnOff: {
        bool on;
        if (!ParseOnOff(value, &on)) return invalid();
        break;
      }
      case SettingKind::kInt: {
        int64_t n;
        if (!ParseInt64(value, &n)) return invalid();
        if (n < s->min || n > s->max) return RangeError(ctx, *s, value);
        stored = std::to_string(n);
        break;
      }
      case SettingKind::kEnum: {
        bool ok = false;
        for (const std::string& c : s->choices) {
          if (EqualsIgnoreCase(c, value)) {
            stored = c;
            ok = true;
          }
        }
        if (!ok) return invalid();
        break;
      }
      case SettingKind::kPort: {
        if (value != "off") {
          std::string irq;
          uint32_t io;
          int64_t n;
          if (!ParseHex32(value, &io) || !take(&irq) || !ParseInt64(irq, &n) || n < 0 || n > 15) {
            return invalid();
          }
          stored = value + "," + irq;
        }
        break;
      }
      case SettingKind::kString:
        if (s->key.rfind("macaddress", 0) == 0) {
          if (value == "auto") {
            stored = NewMacAddress();
          } else if (IsHex12(value)) {
            stored = ToLower(value);
            for (char& c : stored)
              c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          } else {
            return invalid();
          }
        } else if (s->key.rfind("bridgeadapter", 0) == 0 && value != "none" &&
                   std::find(ctx.cfg.bridged.begin(), ctx.cfg.bridged.end(), value) ==
                       ctx.cfg.bridged.end()) {
          // Taken all the same; only a start finds out that it cannot be used.
          ctx.Err("VBoxManage: warning: Interface \"" + value + "\" doesn't seem to exist\n");
        } else if (s->key == "vrdeport") {
          if (!ValidVrdePorts(value)) return invalid();
        } else if (s->key.rfind("nicbandwidthgroup", 0) == 0 && value != "none") {
          bool found = false;
          for (const BandwidthGroup& g : next.hw.bandwidth_groups) {
            if (g.name == value && g.type == "network") found = true;
          }
          if (!found) {
            return ComError(ctx, "Could not find a bandwidth group named '" + value + "'",
                            kObjectNotFound, "BandwidthControlWrap", "IBandwidthControl");
          }
        }
        break;
    }
    if (s->key == "vrde" && stored == "on" && !ctx.cfg.extpack_installed) {
      return ComError(ctx,
                      "The VRDE server cannot be enabled: no extension pack that provides it ('" +
                          ctx.cfg.ExtPackName() + "') is installed",
                      kObjectNotFound, "VRDEServerWrap", "IVRDEServer",
                      "\"COMSETTER(Enabled)(fVrdpEnabled)\" at line 2183 of file "
                      "VBoxManageModifyVM.cpp");
    }
    next.hw.settings[s->key] = stored;
  }
  if (!SaveMachine(next)) {
    return ComError(ctx, "Could not save the settings file '" + next.settings_file + "'",
                    kFileError, "MachineWrap", "IMachine");
  }
  if (!new_name.empty()) {
    if (MachineEntry* e = reg.FindMachineByUuid(m.uuid)) e->name = new_name;
    SaveRegistry(ctx.home, reg);
  }
  return kExitOk;
}

}  // namespace vboxsim
