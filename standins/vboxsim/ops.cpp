/*
 * Holds the steps that VBoxManage sub-commands share around a change to a machine: opening it
 * under the home lock, reaping a dead session, and refusing the change while a session or a saved
 * state stands in the way. OpenedMachine strings these together and goes further the higher its
 * access level. The medium helpers walk the attachments of a machine's current hardware and of its
 * snapshots, and turn types, paths and file identities into strings.
 */
#include "standins/vboxsim/ops.h"

#include <cstdio>
#include <functional>
#include <set>

#include "standins/vboxsim/util.h"

namespace vboxsim {

void ReapAndSave(Machine* m) {
  if (ReapDeadSession(m)) SaveMachine(*m);
}

bool SessionLocked(const Machine& m) { return SessionAlive(m) || m.locked_until > WallSeconds(); }

int CheckMutable(Ctx& ctx, const Machine& m, bool allow_saved) {
  // The lock is tested first, so a machine that is both locked and saved gets the session-lock
  // error.
  if (SessionLocked(m)) return SessionLockError(ctx, m.name);
  if (!allow_saved && m.HasSavedState()) {
    return ComError(ctx,
                    std::string("The machine is not mutable (state is ") +
                        (m.state == "saved" ? "Saved" : "AbortedSaved") + ")",
                    kInvalidVmState,
                    "SessionMachine", "IMachine");
  }
  return kExitOk;
}

int CheckRunning(Ctx& ctx, const Machine& m) {
  if (!SessionAlive(m)) return NotRunningError(ctx, m.name);
  return kExitOk;
}

OpenedMachine::OpenedMachine(Ctx& ctx, Access access) : ctx_(ctx), access_(access) {
  if (access != Access::kRead) lock_.emplace(ctx.home);
}

int OpenedMachine::Open(std::string_view key, std::string_view source_file) {
  int rc = OpenMachine(ctx_, key, source_file, &reg, &m);
  // Levels are compared by their order in the enum, so a new level must be placed where its steps
  // belong.
  if (rc != kExitOk || access_ < Access::kReaped) return rc;
  // Reaping comes before the check, which then judges the state a dead session left behind.
  ReapAndSave(&m);
  if (access_ < Access::kChangeSaved) return kExitOk;
  return CheckMutable(ctx_, m, access_ == Access::kChangeSaved);
}

std::vector<MediumUse> FindMediumUses(const Registry& reg, std::string_view medium_uuid) {
  std::vector<MediumUse> uses;
  auto has = [&](const Hardware& hw) {
    for (const StorageController& c : hw.controllers) {
      for (const Attachment& a : c.attachments) {
        if (a.medium_uuid == medium_uuid) return true;
      }
    }
    return false;
  };
  for (const MachineEntry& e : reg.machines) {
    Machine m;
    std::string error;
    if (!LoadMachine(e.settings_file, &m, &error)) continue;
    if (has(m.hw)) uses.push_back({m.name, m.uuid, "", ""});
    for (const Snapshot& s : m.snapshots) {
      if (has(s.hw)) uses.push_back({m.name, m.uuid, s.name, s.uuid});
    }
  }
  return uses;
}

std::string MediumDeviceForType(std::string_view t) {
  if (t == "hdd") return "hdd";
  if (t == "dvddrive") return "dvd";
  if (t == "fdd") return "floppy";
  return std::string(t);
}

std::string FormatForPath(std::string_view path) {
  // Without a dot the extension is empty and the result RAW; "/vms/a.VDI" gives "vdi" and so VDI.
  std::string ext = ToLower(path.substr(path.rfind('.') == std::string_view::npos
                                            ? path.size()
                                            : path.rfind('.') + 1));
  if (ext == "vdi") return "VDI";
  if (ext == "vmdk") return "VMDK";
  if (ext == "vhd") return "VHD";
  if (ext == "vhdx") return "VHDX";
  if (ext == "qcow" || ext == "qcow2") return "QCOW";
  return "RAW";
}

// Hashes inode, size and time byte by byte, lowest byte first, so an equal identity gives an equal
// text. The fixed 4 and 8 stand where a random UUID has its version and variant; g supplies the 15
// digits after the 8.
std::string UuidOfFileIdentity(const FileIdentity& id) {
  uint64_t h = 1469598103934665603ull;
  for (int64_t v : {id.inode, id.size, id.mtime_ns}) {
    for (int i = 0; i < 8; i++) {
      h ^= static_cast<uint64_t>(v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
  uint64_t g = h * 0x9E3779B97F4A7C15ull;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(h >> 32),
                static_cast<unsigned>((h >> 16) & 0xFFFF), static_cast<unsigned>(h & 0xFFF),
                static_cast<unsigned>(g >> 52),
                static_cast<unsigned long long>(g & 0xFFFFFFFFFFFFull));
  return buf;
}

void PrintProgress(Ctx& ctx) {
  // The tool shows a progress on stderr, its result lines on stdout.
  ctx.Err("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
}

std::vector<std::string> AttachedMediumUuids(const Machine& m, std::string_view type) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  auto scan = [&](const Hardware& hw) {
    for (const StorageController& c : hw.controllers) {
      for (const Attachment& a : c.attachments) {
        // An empty type matches every device, and an empty UUID is not listed. insert().second is
        // true at first sight only, so a disk in the current state and two snapshots appears once,
        // in first-seen order.
        if (!a.medium_uuid.empty() && (type.empty() || a.type == type) &&
            seen.insert(a.medium_uuid).second) {
          out.push_back(a.medium_uuid);
        }
      }
    }
  };
  scan(m.hw);
  for (const Snapshot& s : m.snapshots) scan(s.hw);
  return out;
}

}  // namespace vboxsim
