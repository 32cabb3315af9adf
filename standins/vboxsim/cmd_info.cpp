// showvminfo and list.
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "standins/vboxsim/commands.h"
#include "standins/vboxsim/ops.h"
#include "standins/vboxsim/settings.h"
#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

// The NAT rules as the tool lists them: its engine keeps them by name.
std::vector<NatRule> RulesByName(const Hardware& hw) {
  std::vector<NatRule> rules = hw.nat_rules;
  std::stable_sort(rules.begin(), rules.end(),
                   [](const NatRule& a, const NatRule& b) { return a.name < b.name; });
  return rules;
}

// "none" when audio is switched off (7.0's --audio-enabled off, or --audio none), else the
// driver.
std::string AudioShown(const Hardware& hw) {
  auto it = hw.settings.find("audio_enabled");
  if (it != hw.settings.end() && it->second == "off") return "none";
  return SettingValue(hw, "audio");
}

// Values in machine-readable output escape '"' and '\' with a backslash.
std::string Quote(std::string_view v) {
  // A value such as a"b comes out as "a\"b", with the surrounding quotes added here, so callers
  // pass raw text.
  std::string out = "\"";
  for (char c : v) {
    // The backslash goes in first, and the append that follows puts the character itself behind
    // it.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Translates just the state words whose readable form differs; a state not listed here comes back
// unchanged. Human() uses it, while MachineReadable() prints the raw word, so scripts don't depend
// on these spellings.
std::string HumanState(const std::string& s) {
  if (s == "poweroff") return "powered off";
  if (s == "gurumeditation") return "guru meditation";
  if (s == "livesnapshotting") return "live snapshotting";
  if (s == "onlinesnapshotting") return "online snapshotting";
  if (s == "aborted-saved") return "aborted-saved";
  if (s == "deletingsnapshotlive") return "deleting snapshot live";
  if (s == "deletingsnapshotlivepaused") return "deleting snapshot live paused";
  return s;
}

// Sets how many unit slots MachineReadable() prints per port: units 0 and 1 for ide and floppy,
// unit 0 alone for other buses.
int DevicesPerPort(const std::string& bus) { return bus == "ide" || bus == "floppy" ? 2 : 1; }

// This is the upper limit shown to the user. The slot listing runs over the controller's own
// port_count instead, so a sata controller with 2 ports reports a maximum of 30 but lists 2 slots.
int MaxPorts(const std::string& bus) {
  if (bus == "ide") return 2;
  if (bus == "sata") return 30;
  if (bus == "scsi") return 16;
  if (bus == "floppy") return 1;
  if (bus == "usb") return 8;
  return 255;
}

// The registry's record wins over the path kept in the attachment, which serves as a fallback when
// the registry does not know the UUID. An attachment without a medium is an empty drive, which
// differs from a slot with no attachment at all.
std::string MediumLocation(Registry& reg, const Attachment& a) {
  if (a.medium_uuid.empty()) return "emptydrive";
  if (Medium* md = reg.FindMedium(a.medium_uuid, "")) return md->location;
  return a.location;
}

// Walks the flat snapshot list as a tree, parent before children, by rescanning the whole list for
// entries whose parent matches. Siblings keep their list order. With A and C as roots and B under
// A, the visits are A at depth 0, B at 1, C at 0. A snapshot whose parent chain does not reach the
// starting value is not visited.
void SnapshotTree(const Machine& m, const std::string& parent, int depth,
                  const std::function<void(const Snapshot&, int)>& visit) {
  for (const Snapshot& s : m.snapshots) {
    if (s.parent == parent) {
      visit(s, depth);
      SnapshotTree(m, s.uuid, depth + 1, visit);
    }
  }
}

std::string MachineReadable(const Machine& m, Registry& reg) {
  std::string o;
  auto kv = [&](const std::string& k, const std::string& v) { o += k + "=" + Quote(v) + "\n"; };
  auto kn = [&](const std::string& k, const std::string& v) { o += k + "=" + v + "\n"; };
  const OsType* os = FindOsType(m.os_type);
  kv("name", m.name);
  kv("groups", SettingValue(m.hw, "groups").empty() ? "/" : SettingValue(m.hw, "groups"));
  kv("ostype", os ? os->description : m.os_type);
  kv("UUID", m.uuid);
  kv("CfgFile", m.settings_file);
  kv("SnapFldr", m.SnapshotFolder());
  kv("LogFldr", m.LogFolder());
  kv("hardwareuuid", m.hardware_uuid);
  std::string state = EffectiveState(m);
  for (const SettingDef& s : SettingSchema()) {
    if (s.key == "description" || s.key.rfind("nic", 0) == 0 || s.key.rfind("macaddress", 0) == 0 ||
        s.key.rfind("cableconnected", 0) == 0 || s.key.rfind("bridgeadapter", 0) == 0 ||
        s.key.rfind("intnet", 0) == 0 || s.key.rfind("natdns", 0) == 0 ||
        s.key.rfind("vrde", 0) == 0) {
      continue;
    }
    std::string v = s.key == "audio" ? AudioShown(m.hw) : SettingValue(m.hw, s.key);
    if (s.numeric) {
      kn(s.key, v);
    } else {
      kv(s.key, v);
    }
    if (s.key == "vtxux") {
      kv("VMState", state);
      kv("VMStateChangeTime", IsoTime(m.state_change_time));
      if (m.HasSavedState() && state == m.state && !m.state_file.empty()) kv("VMStateFile", m.Resolve(m.state_file));
    }
  }
  for (size_t i = 0; i < m.hw.controllers.size(); i++) {
    const StorageController& c = m.hw.controllers[i];
    std::string n = std::to_string(i);
    kv("storagecontrollername" + n, c.name);
    kv("storagecontrollertype" + n, c.model);
    kv("storagecontrollerinstance" + n, "0");
    kv("storagecontrollermaxportcount" + n, std::to_string(MaxPorts(c.bus)));
    kv("storagecontrollerportcount" + n, std::to_string(c.port_count));
    kv("storagecontrollerbootable" + n, c.bootable ? "on" : "off");
  }
  for (const StorageController& c : m.hw.controllers) {
    for (int p = 0; p < c.port_count; p++) {
      for (int d = 0; d < DevicesPerPort(c.bus); d++) {
        std::string slot = c.name + "-" + std::to_string(p) + "-" + std::to_string(d);
        const Attachment* a = c.Find(p, d);
        o += Quote(slot) + "=" + Quote(a == nullptr ? "none" : MediumLocation(reg, *a)) + "\n";
        if (a != nullptr && !a->medium_uuid.empty()) {
          o += Quote(c.name + "-ImageUUID-" + std::to_string(p) + "-" + std::to_string(d)) + "=" +
               Quote(a->medium_uuid) + "\n";
        }
      }
    }
  }
  for (int i = 1; i <= 8; i++) {
    std::string n = std::to_string(i);
    std::string nic = SettingValue(m.hw, "nic" + n);
    if (nic == "none") {
      kv("nic" + n, "none");
      continue;
    }
    if (nic == "nat") kv("natnet" + n, "nat");
    kv("macaddress" + n, SettingValue(m.hw, "macaddress" + n));
    kv("cableconnected" + n, SettingValue(m.hw, "cableconnected" + n));
    kv("nic" + n, nic);
    if (nic == "bridged") kv("bridgeadapter" + n, SettingValue(m.hw, "bridgeadapter" + n));
    if (nic == "intnet") kv("intnet" + n, SettingValue(m.hw, "intnet" + n));
    kv("nictype" + n, SettingValue(m.hw, "nictype" + n));
    kv("nicspeed" + n, SettingValue(m.hw, "nicspeed" + n));
    if (nic == "nat") {
      kv("natdnsproxy" + n, SettingValue(m.hw, "natdnsproxy" + n));
      kv("natdnshostresolver" + n, SettingValue(m.hw, "natdnshostresolver" + n));
      int k = 0;
      for (const NatRule& r : RulesByName(m.hw)) {
        if (r.nic != i) continue;
        kv("Forwarding(" + std::to_string(k++) + ")",
           r.name + "," + r.proto + "," + r.host_ip + "," + std::to_string(r.host_port) + "," +
               r.guest_ip + "," + std::to_string(r.guest_port));
      }
    }
    std::string bw = SettingValue(m.hw, "nicbandwidthgroup" + n);
    if (bw != "none") kv("nicbandwidthgroup" + n, bw);
  }
  bool vrde = SettingOn(m.hw, "vrde");
  kv("vrde", vrde ? "on" : "off");
  if (vrde) {
    std::string port = SettingValue(m.hw, "vrdeport");
    kn("vrdeport", SessionAlive(m) ? port : "-1");
    kv("vrdeports", port);
    kv("vrdeaddress", SettingValue(m.hw, "vrdeaddress"));
    kv("vrdeauthtype", SettingValue(m.hw, "vrdeauthtype"));
    kv("vrdemulticon", SettingValue(m.hw, "vrdemulticon"));
    kv("vrdereusecon", SettingValue(m.hw, "vrdereusecon"));
    kv("vrdeauthlibrary", SettingValue(m.hw, "vrdeauthlibrary"));
    kv("vrdeextpack", SettingValue(m.hw, "vrdeextpack"));
  }
  for (size_t i = 0; i < m.hw.shared_folders.size(); i++) {
    std::string n = std::to_string(i + 1);
    kv("SharedFolderNameMachineMapping" + n, m.hw.shared_folders[i].name);
    kv("SharedFolderPathMachineMapping" + n, m.hw.shared_folders[i].host_path);
  }
  kv("description", SettingValue(m.hw, "description"));
  std::string current_node;
  int index = 0;
  SnapshotTree(m, "", 0, [&](const Snapshot& s, int) {
    std::string suffix = index == 0 ? "" : "-" + std::to_string(index);
    kv("SnapshotName" + suffix, s.name);
    kv("SnapshotUUID" + suffix, s.uuid);
    if (!s.description.empty()) kv("SnapshotDescription" + suffix, s.description);
    if (s.uuid == m.current_snapshot) current_node = "SnapshotName" + suffix;
    index++;
  });
  if (const Snapshot* cur = m.FindSnapshot(m.current_snapshot)) {
    kv("CurrentSnapshotName", cur->name);
    kv("CurrentSnapshotUUID", cur->uuid);
    kv("CurrentSnapshotNode", current_node);
  }
  return o;
}

// Fills the label up with spaces to the width, so "Name:" gets 24 of them at the default of 29. A
// label that is already as wide is not cut, and its value then follows without a gap.
std::string Pad(std::string label, size_t width = 29) {
  if (label.size() < width) label.append(width - label.size(), ' ');
  return label;
}

std::string Human(const Machine& m, Registry& reg) {
  std::string o;
  auto line = [&](const std::string& k, const std::string& v) { o += Pad(k) + v + "\n"; };
  const OsType* os = FindOsType(m.os_type);
  std::string state = EffectiveState(m);
  line("Name:", m.name);
  line("Groups:", SettingValue(m.hw, "groups").empty() ? "/" : SettingValue(m.hw, "groups"));
  line("Guest OS:", os ? os->description : m.os_type);
  line("UUID:", m.uuid);
  line("Config file:", m.settings_file);
  line("Snapshot folder:", m.SnapshotFolder());
  line("Log folder:", m.LogFolder());
  line("Memory size:", SettingValue(m.hw, "memory") + "MB");
  line("Number of CPUs:", SettingValue(m.hw, "cpus"));
  line("CPU exec cap:", SettingValue(m.hw, "cpuexecutioncap") + "%");
  line("ACPI:", SettingValue(m.hw, "acpi"));
  line("IOAPIC:", SettingValue(m.hw, "ioapic"));
  line("Hardware Virtualization:", SettingValue(m.hw, "hwvirtex"));
  for (int i = 1; i <= 4; i++) {
    line("Boot Device " + std::to_string(i) + ":", SettingValue(m.hw, "boot" + std::to_string(i)));
  }
  line("State:", HumanState(state) + " (since " + IsoTime(m.state_change_time) + ")");
  o += "Storage Controllers:\n";
  for (size_t i = 0; i < m.hw.controllers.size(); i++) {
    const StorageController& c = m.hw.controllers[i];
    o += "#" + std::to_string(i) + ": '" + c.name + "', Type: " + c.model +
         ", Instance: 0, Ports: " + std::to_string(c.port_count) + " (max " +
         std::to_string(MaxPorts(c.bus)) + "), " + (c.bootable ? "Bootable" : "Not bootable") +
         (c.host_io_cache ? "" : ", Host I/O cache off") + "\n";
    for (const Attachment& a : c.attachments) {
      o += "  Port " + std::to_string(a.port) + ", Unit " + std::to_string(a.device) + ": ";
      if (a.medium_uuid.empty()) {
        o += "Empty\n";
      } else {
        o += "UUID: " + a.medium_uuid + ", Location: \"" + MediumLocation(reg, a) + "\"\n";
      }
    }
  }
  for (int i = 1; i <= 8; i++) {
    std::string n = std::to_string(i);
    std::string nic = SettingValue(m.hw, "nic" + n);
    if (nic == "none") {
      if (i == 1) line("NIC 1:", "disabled");
      continue;
    }
    std::string kind = nic == "nat" ? "NAT"
                       : nic == "bridged"
                           ? "Bridged Interface '" + SettingValue(m.hw, "bridgeadapter" + n) + "'"
                           : nic;
    line("NIC " + n + ":",
         "MAC: " + SettingValue(m.hw, "macaddress" + n) + ", Attachment: " + kind +
             ", Cable connected: " + SettingValue(m.hw, "cableconnected" + n) +
             ", Type: " + SettingValue(m.hw, "nictype" + n) +
             ", Reported speed: " + SettingValue(m.hw, "nicspeed" + n) +
             " Mbps, Bandwidth group: " + SettingValue(m.hw, "nicbandwidthgroup" + n));
    int k = 0;
    for (const NatRule& r : RulesByName(m.hw)) {
      if (r.nic != i) continue;
      o += "NIC " + n + " Rule(" + std::to_string(k++) + "):   name = " + r.name +
           ", protocol = " + r.proto + ", host ip = " + r.host_ip +
           ", host port = " + std::to_string(r.host_port) + ", guest ip = " + r.guest_ip +
           ", guest port = " + std::to_string(r.guest_port) + "\n";
    }
  }
  line("USB:", SettingValue(m.hw, "usb") == "on" ? "enabled" : "disabled");
  line("Audio:", AudioShown(m.hw));
  line("Clipboard Mode:", SettingValue(m.hw, "clipboard"));
  line("Drag and drop Mode:", SettingValue(m.hw, "draganddrop"));
  if (SettingOn(m.hw, "vrde")) {
    line("VRDE:", "enabled (Address " + SettingValue(m.hw, "vrdeaddress") + ", Ports " +
                      SettingValue(m.hw, "vrdeport") +
                      ", Authentication type: " + SettingValue(m.hw, "vrdeauthtype") + ")");
  } else {
    line("VRDE:", "disabled");
  }
  o += "\nShared folders:";
  if (m.hw.shared_folders.empty()) o += "<none>";
  o += "\n";
  for (const SharedFolder& f : m.hw.shared_folders) {
    o += "Name: '" + f.name + "', Host path: '" + f.host_path + "' (machine mapping), " +
         (f.writable ? "writable" : "readonly") + (f.automount ? ", auto-mount" : "") + "\n";
  }
  if (!m.hw.bandwidth_groups.empty()) {
    o += "\nBandwidth groups:\n";
    for (const BandwidthGroup& g : m.hw.bandwidth_groups) {
      o += "Name: '" + g.name + "', Type: " + g.type + ", Limit: " + g.limit_text + "\n";
    }
  }
  std::string desc = SettingValue(m.hw, "description");
  if (!desc.empty()) o += "\nDescription:\n" + desc + "\n";
  o += "\nSnapshots:\n\n";
  if (m.snapshots.empty()) o += "   <none>\n";
  SnapshotTree(m, "", 0, [&](const Snapshot& s, int depth) {
    o += std::string(3 + 3 * static_cast<size_t>(depth), ' ') + "Name: " + s.name + " (UUID: " +
         s.uuid + ")" + (s.uuid == m.current_snapshot ? " *" : "") + "\n";
  });
  o += "\n";
  return o;
}

}  // namespace

int CmdShowVmInfo(Ctx& ctx) {
  ParsedArgs a;
  int rc = ParseArgs(ctx, ctx.args, 0,
                     {{"--machinereadable", false}, {"--details", false}, {"--log", true},
                      {"--password-id", true}, {"--password", true}},
                     &a);
  if (rc != kExitOk) return rc;
  if (a.positional.size() != 1) return UsageError(ctx, "Incorrect number of parameters");
  OpenedMachine open(ctx, Access::kRead);
  rc = open.Open(a.positional[0], "VBoxManageInfo.cpp");
  if (rc != kExitOk) return rc;
  Registry& reg = open.reg;
  const Machine& m = open.m;
  if (a.Has("--log")) {
    int64_t n;
    if (!ParseInt64(a.Get("--log"), &n) || n < 0 || n > 3) {
      return UsageError(ctx, "Invalid --log argument '" + a.Get("--log") + "'");
    }
    std::string path = m.LogFolder() + "/VBox.log" + (n == 0 ? "" : "." + std::to_string(n));
    std::string text;
    if (!ReadFile(path, &text)) {
      return ComError(ctx, "Could not open the log file '" + path + "'", kFileError,
                      "MachineWrap", "IMachine");
    }
    ctx.Out(text);
    return kExitOk;
  }
  ctx.Out(a.Has("--machinereadable") ? MachineReadable(m, reg) : Human(m, reg));
  return kExitOk;
}

// ---- list ----

namespace {

// The fixed figure is used when the system call fails, so the caller gets a printable number in
// either case.
std::string HostMemoryMb() {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return "4096";
  // sysinfo counts in blocks of mem_unit bytes. The cast makes the product 64 bits wide before the
  // division: 2097152 blocks of 4096 bytes give 8192 MB.
  return std::to_string(static_cast<unsigned long long>(si.totalram) * si.mem_unit / (1024 * 1024));
}

std::string HostFreeMemoryMb() {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return "2048";
  // freeram leaves out the page cache, so this can be well below what the kernel could make
  // available to programs.
  return std::to_string(static_cast<unsigned long long>(si.freeram) * si.mem_unit / (1024 * 1024));
}

// Derives the identifier from the name alone, so an interface keeps its GUID between runs without
// anything being stored.
std::string InterfaceGuid(const std::string& name) {
  // Like the real tool: the first four name bytes reversed, then a MAC-like tail.
  std::string head;
  // For "eth0" the bytes 65 74 68 30 come out as 30687465. Names shorter than four bytes are
  // filled with zeros: "lo" gives 00006f6c.
  for (int i = 3; i >= 0; i--) {
    char b[3];
    // The cast to unsigned char keeps bytes above 7f from being sign-extended, which would not fit
    // the two digits that b has room for.
    unsigned char c = static_cast<size_t>(i) < name.size() ? static_cast<unsigned char>(name[static_cast<size_t>(i)]) : 0;
    std::snprintf(b, sizeof b, "%02x", c);
    head += b;
  }
  // A 32-bit FNV-1a hash of the name; it relies on unsigned arithmetic wrapping around. Its eight
  // hex digits after 0242 make up the twelve of the last GUID group.
  uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-0000-4000-8000-0242%08x", head.c_str(), h);
  return buf;
}

// Uses the same hash as InterfaceGuid(), so the last four octets equal the last eight GUID digits.
// Change both together to keep that match. A first octet of 02 marks a locally administered
// address.
std::string InterfaceMac(const std::string& name) {
  uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  char buf[32];
  std::snprintf(buf, sizeof buf, "02:42:%02x:%02x:%02x:%02x", h >> 24, (h >> 16) & 0xFF,
                (h >> 8) & 0xFF, h & 0xFF);
  return buf;
}

// Prints the media of one device kind, with a blank line between entries and one after the last.
// If nothing matches, nothing is printed, which is what `first` tracks.
void ListMedia(Ctx& ctx, const Registry& reg, const std::string& device) {
  bool first = true;
  for (const Medium& md : reg.media) {
    if (md.device != device) continue;
    if (!first) ctx.Out("\n");
    first = false;
    // The state is worked out from the disk at listing time and is not read from the registry.
    bool present = IsRegularFile(md.location);
    ctx.Out("UUID:           " + md.uuid + "\n");
    if (device == "hdd") ctx.Out("Parent UUID:    base\n");
    ctx.Out(std::string("State:          ") + (present ? "created" : "inaccessible") + "\n");
    if (device == "hdd") ctx.Out("Type:           normal (base)\n");
    ctx.Out("Location:       " + md.location + "\n");
    if (device == "hdd") {
      ctx.Out("Storage format: " + md.format + "\n");
      // A negative size is treated as 0 before the rounding below.
      int64_t size = std::max<int64_t>(FileSize(md.location), 0);
      // Rounds the file's size up to whole megabytes and shows at least 1: a file of 1500000 bytes
      // is listed as 2 MBytes, an empty one as 1.
      ctx.Out("Capacity:       " + std::to_string(std::max<int64_t>(1, (size + (1 << 20) - 1) >> 20)) +
              " MBytes\n");
      ctx.Out("Encryption:     disabled\n");
    }
  }
  if (!first) ctx.Out("\n");
}

}  // namespace

int CmdList(Ctx& ctx) {
  ParsedArgs a;
  int rc = ParseArgs(ctx, ctx.args, 0, {{"--long", false}, {"-l", false}, {"--sorted", false},
                                        {"-s", false}}, &a);
  if (rc != kExitOk) return rc;
  if (a.positional.size() != 1) return UsageError(ctx, "Missing subcommand for \"list\" command");
  const std::string& what = a.positional[0];
  const Config& cfg = ctx.cfg;
  if (what == "vms" || what == "runningvms") {
    Registry reg;
    std::string error;
    if (!LoadRegistry(ctx.home, &reg, &error)) return RegistryReadError(ctx, error);
    for (const MachineEntry& e : reg.machines) {
      Machine m;
      if (!LoadMachine(e.settings_file, &m, &error)) {
        if (what == "vms") ctx.Out("\"<inaccessible>\" {" + e.uuid + "}\n");
        continue;
      }
      if (what == "runningvms" && !SessionAlive(m)) continue;
      ctx.Out("\"" + m.name + "\" {" + m.uuid + "}\n");
    }
  } else if (what == "hostinfo") {
    std::string n = std::to_string(cfg.processors);
    ctx.Out("Host Information:\n\n");
    ctx.Out("Host time: " + IsoTime(WallSeconds(), true) + "\n");
    ctx.Out("Processor online count: " + n + "\n");
    ctx.Out("Processor count: " + n + "\n");
    ctx.Out("Processor online core count: " + n + "\n");
    ctx.Out("Processor core count: " + n + "\n");
    bool no_hwvirt = cfg.hwvirt == HwVirt::kNone || cfg.hwvirt == HwVirt::kNoneAmd;
    ctx.Out(std::string("Processor supports HW virtualization: ") + (no_hwvirt ? "no" : "yes") +
            "\n");
    ctx.Out("Processor supports PAE: yes\n");
    ctx.Out("Processor supports long mode: yes\n");
    ctx.Out("Processor supports nested HW virtualization: yes\n");
    ctx.Out("Processor supports unrestricted guest: yes\n");
    for (int i = 0; i < cfg.processors; i++) {
      ctx.Out("Processor#" + std::to_string(i) + " speed: 2400 MHz\n");
      ctx.Out("Processor#" + std::to_string(i) + " description: vboxsim virtual processor\n");
    }
    ctx.Out("Memory size: " + HostMemoryMb() + " MByte\n");
    ctx.Out("Memory available: " + HostFreeMemoryMb() + " MByte\n");
    ctx.Out("Operating system: Linux\n");
    ctx.Out("Operating system version: vboxsim\n");
  } else if (what == "systemproperties") {
    if (!cfg.additions_none && !PathExists(cfg.additions)) {
      MakeDirs(DirName(cfg.additions), 0755);
      AppendFile(cfg.additions, "", 0644);
    }
    auto line = [&](const std::string& k, const std::string& v) {
      ctx.Out(Pad(k, 33) + v + "\n");
    };
    line("API version:", cfg.ApiVersion());
    line("Minimum guest RAM size:", "4 Megabytes");
    line("Maximum guest RAM size:", "2097152 Megabytes");
    line("Minimum video RAM size:", "0 Megabytes");
    line("Maximum video RAM size:", "256 Megabytes");
    line("Maximum guest monitor count:", "64");
    line("Minimum guest CPU count:", "1");
    line("Maximum guest CPU count:", "64");
    line("Virtual disk limit (info):", "2199022206976 Bytes");
    line("Maximum Serial Port count:", "4");
    line("Maximum Parallel Port count:", "2");
    line("Maximum Boot Position:", "4");
    line("Default machine folder:", cfg.default_machine_folder);
    line("Raw-mode Supported:", "no");
    line("Exclusive HW virtualization use:", "on");
    line("Default hard disk format:", "VDI");
    line("VRDE auth library:", "VBoxAuth");
    line("Webservice auth. library:", "VBoxAuth");
    line("Remote desktop ExtPack:",
         cfg.extpack_installed ? cfg.ExtPackName() : "");
    line("Log history count:", "3");
    line("Default frontend:", "");
    line("Default audio driver:", "ALSA");
    line("Autostart database path:", "");
    line("Default Guest Additions ISO:", cfg.additions_none ? "" : cfg.additions);
    line("Logging Level:", "all");
    line("Proxy Mode:", "System");
    line("Proxy URL:", "");
    line("User language:", "C");
  } else if (what == "bridgedifs") {
    bool first = true;
    for (const std::string& name : cfg.bridged) {
      if (!first) ctx.Out("\n");
      first = false;
      ctx.Out("Name:            " + name + "\n");
      ctx.Out("GUID:            " + InterfaceGuid(name) + "\n");
      ctx.Out("DHCP:            Disabled\n");
      ctx.Out("IPAddress:       172.17.0.2\n");
      ctx.Out("NetworkMask:     255.255.0.0\n");
      ctx.Out("IPV6Address:     \n");
      ctx.Out("IPV6NetworkMaskPrefixLength: 0\n");
      ctx.Out("HardwareAddress: " + InterfaceMac(name) + "\n");
      ctx.Out("MediumType:      Ethernet\n");
      ctx.Out("Wireless:        No\n");
      ctx.Out("Status:          Up\n");
      ctx.Out("VBoxNetworkName: HostInterfaceNetworking-" + name + "\n");
    }
    if (!first) ctx.Out("\n");
  } else if (what == "extpacks") {
    if (!cfg.extpack_installed) {
      ctx.Out("Extension Packs: 0\n");
    } else if (cfg.VersionAtLeast(7, 2, 0)) {
      // 7.2 aligns the values in one column.
      bool vnc = cfg.extpack_vnc;
      ctx.Out("Extension Packs: 1\n");
      ctx.Out("Pack no. 0:   " + cfg.ExtPackName() + "\n");
      ctx.Out("Version:        " + cfg.VersionNumber() + "\n");
      ctx.Out("Revision:       " + cfg.revision + "\n");
      ctx.Out("Edition:        \n");
      ctx.Out(std::string("Description:    ") +
              (vnc ? "VNC plugin module"
                   : "Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox RDP, PXE "
                     "ROM, Disk Encryption, NVMe, full VM encryption.") +
              "\n");
      ctx.Out(std::string("VRDE Module:    ") + (vnc ? "VBoxVNC" : "VBoxVRDP") + "\n");
      ctx.Out(std::string("Crypto Module:  ") + (vnc ? "" : "VBoxPuelCrypto") + "\n");
      ctx.Out("Usable:         true\n");
      ctx.Out("Why unusable:   \n");
    } else {
      ctx.Out("Extension Packs: 1\n");
      ctx.Out("Pack no. 0:   " + cfg.ExtPackName() + "\n");
      ctx.Out("Version:      " + cfg.VersionNumber() + "\n");
      ctx.Out("Revision:     " + cfg.revision + "\n");
      ctx.Out("Edition:      \n");
      ctx.Out("Description:  Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox "
              "RDP, PXE ROM, Disk Encryption, NVMe, full VM encryption.\n");
      ctx.Out("VRDE Module:  VBoxVRDP\n");
      ctx.Out("Crypto Module: VBoxPuelCrypto\n");
      ctx.Out("Usable:       true\n");
      ctx.Out("Why unusable: \n");
    }
  } else if (what == "hdds" || what == "dvds" || what == "floppies") {
    Registry reg;
    std::string error;
    if (!LoadRegistry(ctx.home, &reg, &error)) return RegistryReadError(ctx, error);
    ListMedia(ctx, reg, what == "hdds" ? "hdd" : what == "dvds" ? "dvd" : "floppy");
  } else if (what == "ostypes") {
    for (const OsType& t : OsTypes()) {
      ctx.Out(std::string("ID:          ") + t.id + "\nDescription: " + t.description +
              "\n64 bit:      " + (t.is_64bit ? "true" : "false") + "\n\n");
    }
  } else {
    return UsageError(ctx, "Unknown subcommand \"" + what + "\" for \"list\" command");
  }
  return kExitOk;
}

}  // namespace vboxsim
