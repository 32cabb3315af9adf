// bandwidthctl and sharedfolder.
#include "standins/vboxsim/commands.h"
#include "standins/vboxsim/ops.h"
#include "standins/vboxsim/settings.h"
#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

int GroupNotFound(Ctx& ctx, const std::string& name) {
  return ComError(ctx, "Could not find a bandwidth group named '" + name + "'", kObjectNotFound,
                  "BandwidthControlWrap", "IBandwidthControl",
                  "\"GetBandwidthGroup(name.raw(), bwGroup.asOutParam())\" at line 176 of file "
                  "VBoxManageBandwidthControl.cpp");
}

// Picks the largest unit that divides the value without a remainder, so no precision is lost:
// 1048576 gives "1 Mbytes/sec", but 1572864 gives "1536 Kbytes/sec". Zero divides by everything,
// so the extra test on bytes sends it to the last line as "0 bytes/sec".
std::string LimitText(uint64_t bytes) {
  if (bytes % (1024ull * 1024 * 1024) == 0 && bytes) {
    return std::to_string(bytes / (1024ull * 1024 * 1024)) + " Gbytes/sec";
  }
  if (bytes % (1024ull * 1024) == 0 && bytes) {
    return std::to_string(bytes / (1024ull * 1024)) + " Mbytes/sec";
  }
  if (bytes % 1024 == 0 && bytes) return std::to_string(bytes / 1024) + " Kbytes/sec";
  return std::to_string(bytes) + " bytes/sec";
}

}  // namespace

// Parses the words after the machine and the operation, opens the machine, then lists its groups
// or edits them in memory. The edits of add, set and remove all reach the single SaveMachine at
// the end; every refusal returns before it, so a rejected command saves nothing.
int CmdBandwidthCtl(Ctx& ctx) {
  if (!ctx.cfg.HasBandwidthCtl()) {
    return UsageError(ctx, "Invalid command 'bandwidthctl'");
  }
  if (ctx.args.size() < 2) return UsageError(ctx, "Not enough parameters");
  const std::string& key = ctx.args[0];
  const std::string& op = ctx.args[1];
  ParsedArgs a;
  int rc = ParseArgs(ctx, ctx.args, 2,
                     {{"--type", true}, {"--limit", true}, {"--machinereadable", false}}, &a);
  if (rc != kExitOk) return rc;
  OpenedMachine open(ctx, Access::kReaped);
  rc = open.Open(key, "VBoxManageBandwidthControl.cpp");
  if (rc != kExitOk) return rc;
  // A reference into open, which therefore has to stay in scope until the save.
  Machine& m = open.m;
  // The pointer goes into the vector, so adding or erasing a group can invalidate it. The callers
  // below use it for a test or for writing in place, and do not keep it across such a change.
  auto find = [&](const std::string& name) -> BandwidthGroup* {
    for (BandwidthGroup& g : m.hw.bandwidth_groups) {
      if (g.name == name) return &g;
    }
    return nullptr;
  };
  // Handled ahead of the name and limit checks, since it needs neither, and it returns without
  // saving.
  if (op == "list") {
    for (const BandwidthGroup& g : m.hw.bandwidth_groups) {
      if (a.Has("--machinereadable")) {
        ctx.Out("name=\"" + g.name + "\"\ntype=\"" + g.type + "\"\nmaxbytespersec=" +
                std::to_string(g.limit) + "\n");
      } else {
        // Whatever is not "network" is shown as Disk; add admits only these two types.
        std::string type = g.type == "network" ? "Network" : "Disk";
        ctx.Out("Name: '" + g.name + "', Type: " + type + ", Limit: " + LimitText(g.limit) + "\n");
      }
    }
    return kExitOk;
  }
  // The refusals of the arguments carry no status code, like the real tool's.
  if (a.positional.size() != 1) return PlainError(ctx, "A name of the bandwidth group is missing");
  const std::string& name = a.positional[0];
  uint64_t limit = 0;
  // Checked before the operation is looked at, so a malformed --limit is refused even with remove,
  // which has no use for it. Without the option, limit stays 0, and add and set then ask for it
  // themselves.
  if (a.Has("--limit") && !ParseBandwidthLimit(a.Get("--limit"), &limit)) {
    if (ctx.cfg.VersionAtLeast(7, 2, 0)) return PlainError(ctx, "No digits in limit specifier");
    return PlainError(ctx,
                      "Invalid --limit argument: Limit is not a valid integer with an "
                      "optional unit: '" +
                          a.Get("--limit") + "'");
  }
  if (op == "add") {
    std::string type = a.Get("--type");
    // A missing --type and an empty one both arrive as "" and get the same answer.
    if (type.empty()) return PlainError(ctx, "Bandwidth group type not specified");
    if (type != "disk" && type != "network") {
      return PlainError(ctx, "Invalid bandwidth group type");
    }
    if (!a.Has("--limit")) return PlainError(ctx, "Bandwidth limit not specified");
    // Keeps names unique within the machine, which find and the removal loop rely on when they
    // stop at the first match.
    if (find(name) != nullptr) {
      return ComError(ctx, "Bandwidth group named '" + name + "' already exists", kObjectInUse,
                      "BandwidthControlWrap", "IBandwidthControl",
                      "\"CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)\" at "
                      "line 156 of file VBoxManageBandwidthControl.cpp");
    }
    // The limit is stored twice, in bytes and as the text given; set updates both so that they
    // stay in step.
    m.hw.bandwidth_groups.push_back({name, type, limit, a.Get("--limit")});
  } else if (op == "set") {
    BandwidthGroup* g = find(name);
    // The group is looked up before the limit is required, so an unknown name is reported first
    // when both are wrong.
    if (g == nullptr) return GroupNotFound(ctx, name);
    if (!a.Has("--limit")) return PlainError(ctx, "Bandwidth limit not specified");
    g->limit = limit;
    g->limit_text = a.Get("--limit");
  } else if (op == "remove") {
    if (find(name) == nullptr) return GroupNotFound(ctx, name);
    // Looks through the settings nicbandwidthgroup1 to nicbandwidthgroup8; removing a group that
    // one of them names would leave the setting pointing at nothing.
    for (int i = 1; i <= 8; i++) {
      if (SettingValue(m.hw, "nicbandwidthgroup" + std::to_string(i)) == name) {
        return ComError(ctx, "The bandwidth group '" + name + "' is currently in use",
                        kObjectInUse, "BandwidthControlWrap", "IBandwidthControl");
      }
    }
    for (size_t i = 0; i < m.hw.bandwidth_groups.size(); i++) {
      if (m.hw.bandwidth_groups[i].name == name) {
        m.hw.bandwidth_groups.erase(m.hw.bandwidth_groups.begin() + static_cast<long>(i));
        // Stops at once, because erasing shifts the later elements and the index would no longer
        // match.
        break;
      }
    }
  } else {
    // An unknown operation is noticed only here, after the machine was opened and the name and
    // limit were accepted.
    return UsageError(ctx, "Invalid parameter '" + op + "'");
  }
  if (!SaveMachine(m)) return SettingsSaveError(ctx);
  return kExitOk;
}

// The operation comes before the machine here, the reverse of bandwidthctl.
int CmdSharedFolder(Ctx& ctx) {
  if (ctx.args.size() < 2) return UsageError(ctx, "Not enough parameters");
  const std::string& op = ctx.args[0];
  const std::string& key = ctx.args[1];
  // Has to precede parsing, because the operation decides which options exist: "remove" with
  // --readonly fails as an unknown option.
  if (op != "add" && op != "remove") return UsageError(ctx, "Invalid parameter '" + op + "'");
  ParsedArgs a;
  std::vector<OptionRule> option_table = {{"--name", true}, {"--transient", false}};
  if (op == "add") {
    option_table.push_back({"--hostpath", true});
    option_table.push_back({"--readonly", false});
    option_table.push_back({"--automount", false});
    option_table.push_back({"--auto-mount-point", true});
  }
  int rc = ParseArgs(ctx, ctx.args, 2, option_table, &a);
  if (rc != kExitOk) return rc;
  if (!a.positional.empty()) return UsageError(ctx, "Invalid parameter '" + a.positional[0] + "'");
  if (!a.Has("--name")) return UsageError(ctx, "Missing --name argument");
  std::string name = a.Get("--name");
  // A transient folder is one of the running VM's; a permanent one changes the settings.
  OpenedMachine open(ctx, a.Has("--transient") ? Access::kReaped : Access::kChangeSaved);
  rc = open.Open(key, "VBoxManageMisc.cpp");
  if (rc != kExitOk) return rc;
  Machine& m = open.m;
  // This branch always returns, with CheckRunning's error or with the refusal, so the code below
  // deals with permanent folders only.
  if (a.Has("--transient")) {
    rc = CheckRunning(ctx, m);
    if (rc != kExitOk) return rc;
    return PlainError(ctx, "Transient shared folders are not available in vboxsim");
  }
  if (op == "add") {
    // Checked after the machine is opened, so an unknown machine is reported ahead of a missing
    // path.
    if (!a.Has("--hostpath")) return UsageError(ctx, "Missing --hostpath argument");
    std::string path = a.Get("--hostpath");
    if (path.empty() || path[0] != '/') {
      return ComError(ctx, "Given host path '" + path + "' is not absolute", kInvalidArg,
                      "SessionMachine", "IMachine",
                      "\"CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, "
                      "fAutoMount, Bstr(pszAutoMountPoint).raw())\" at line 1102 of file "
                      "VBoxManageMisc.cpp");
    }
    // Unique names let the removal below stop at its first match.
    for (const SharedFolder& f : m.hw.shared_folders) {
      if (f.name == name) {
        return ComError(ctx, "Shared folder named '" + name + "' already exists", kObjectInUse,
                        "SessionMachine", "IMachine",
                        "\"CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, "
                        "fAutoMount, Bstr(pszAutoMountPoint).raw())\" at line 1102 of file "
                        "VBoxManageMisc.cpp");
      }
    }
    // --readonly is stored negated, so a folder added without it gets true here.
    m.hw.shared_folders.push_back({name, AbsolutePath(path), !a.Has("--readonly"),
                                   a.Has("--automount")});
  } else {
    bool found = false;
    for (size_t i = 0; i < m.hw.shared_folders.size(); i++) {
      if (m.hw.shared_folders[i].name == name) {
        m.hw.shared_folders.erase(m.hw.shared_folders.begin() + static_cast<long>(i));
        found = true;
        break;
      }
    }
    // Returning here skips the save, so a failed removal does not rewrite the settings.
    if (!found) {
      return ComError(ctx, "Could not find a shared folder named '" + name + "'.",
                      kObjectNotFound, "SessionMachine", "IMachine");
    }
  }
  if (!SaveMachine(m)) return SettingsSaveError(ctx);
  return kExitOk;
}

}  // namespace vboxsim
