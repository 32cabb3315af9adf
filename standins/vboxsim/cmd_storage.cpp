// storagectl, storageattach, closemedium, showhdinfo / showmediuminfo.
#include <cstdio>

#include "standins/vboxsim/commands.h"
#include "standins/vboxsim/host_disk.h"
#include "standins/vboxsim/ops.h"
#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

// Manages storage controllers, the devices in their slots and the registry of medium files. The
// controller and attach commands change an OpenedMachine and save it, and attaching also saves the
// registry because it may register a new file; closing and querying a medium load the registry
// themselves. A fixed table of buses sets the models, port counts and device slots that both
// machine commands check against. Attachments name their medium by UUID, and for hard disks the
// file identity kept in the registry is compared with the file on disk, so a replaced file is
// noticed.
struct BusInfo {
  const char* bus;
  const char* default_model;
  std::vector<const char*> models;
  // The port count a new controller starts with and, when fixed_ports is set, the only one it may
  // have.
  int default_ports;
  int max_ports;
  bool fixed_ports;
  // Device slots per port, numbered from 0. IDE has 2 ports with 2 devices each, so 4 slots; SATA
  // has one device on each port.
  int devices;
};

// The table is built on the first call and lives until the program ends, so the pointers FindBus
// returns stay valid.
const std::vector<BusInfo>& Buses() {
  static const std::vector<BusInfo> buses = {
      {"ide", "PIIX4", {"PIIX3", "PIIX4", "ICH6"}, 2, 2, true, 2},
      {"sata", "IntelAhci", {"IntelAhci"}, 30, 30, false, 1},
      {"scsi", "LsiLogic", {"LsiLogic", "BusLogic"}, 16, 16, true, 1},
      {"sas", "LsiLogicSas", {"LsiLogicSas"}, 8, 255, false, 1},
      {"floppy", "I82078", {"I82078"}, 1, 1, true, 2},
      {"usb", "USB", {"USB"}, 8, 8, true, 1},
      {"pcie", "NVMe", {"NVMe"}, 1, 255, false, 1},
      {"virtio", "VirtIO", {"VirtIO"}, 1, 255, false, 1},
  };
  return buses;
}

// Ignores case, so "SATA" finds "sata"; returns null for an unknown bus.
const BusInfo* FindBus(std::string_view bus) {
  for (const BusInfo& b : Buses()) {
    if (EqualsIgnoreCase(b.bus, bus)) return &b;
  }
  return nullptr;
}

const char* StorageContext() {
  return "\"AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, "
         "pMedium2Mount)\" at line 776 of file VBoxManageStorageController.cpp";
}

int ControllerNotFound(Ctx& ctx, const std::string& name) {
  return ComError(ctx, "Could not find a storage controller named '" + name + "'",
                  kObjectNotFound, "SessionMachine", "IMachine",
                  "\"GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())\" at line "
                  "1186 of file VBoxManageStorageController.cpp");
}

// The medium closemedium and showmediuminfo name: "[disk|dvd|floppy] <uuid|filename>", the
// kind word only where `kind_allowed`; without one *device stays as it is.
int MediumTarget(Ctx& ctx, const std::vector<std::string>& positional, bool kind_allowed,
                 std::string* device, std::string* target) {
  // Where no kind word is allowed, two arguments fall through to the parameter count error.
  if (positional.size() == 2 && kind_allowed) {
    // The command line says "disk" where the registry says "hdd"; the other two words are the same
    // in both. Any other word gives an empty device and is refused.
    const std::string& t = positional[0];
    *device = t == "disk" ? "hdd" : t == "dvd" ? "dvd" : t == "floppy" ? "floppy" : "";
    if (device->empty()) return UsageError(ctx, "Invalid parameter '" + t + "'");
    *target = positional[1];
  } else if (positional.size() == 1) {
    *target = positional[0];
  } else {
    return UsageError(ctx, "Incorrect number of parameters");
  }
  return kExitOk;
}

int FileNotFound(Ctx& ctx, const std::string& path) {
  return ComError(ctx, "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                  kFileError, "MediumWrap", "IMedium",
                  "\"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                  "fForceNewUuidOnOpen, pMedium.asOutParam())\" at line 201 of file "
                  "VBoxManageDisk.cpp");
}

// The tool opens a medium it registers (and one whose UUID it rewrites) as the VM would.
int MediumOpenFailure(Ctx& ctx, const std::string& path, const std::string& vrc) {
  return ComError(ctx, MediumOpenMessage(path, vrc), kFailure, "MediumWrap", "IMedium",
                  "\"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                  "fForceNewUuidOnOpen, pMedium.asOutParam())\" at line 201 of file "
                  "VBoxManageDisk.cpp");
}

// Reports the UUID derived from the file as it is now against the one in the registry. It makes no
// comparison of its own, so callers must already have found that the identities differ.
int IdentityMismatch(Ctx& ctx, const Medium& md, const FileIdentity& now) {
  return ComError(ctx,
                  "UUID {" + UuidOfFileIdentity(now) + "} of the medium '" + md.location +
                      "' does not match the value {" + md.uuid +
                      "} stored in the media registry ('" + ctx.home.Registry() + "')",
                  kFileError, "MediumWrap", "IMedium");
}

}  // namespace

// A --remove returns early. Otherwise --add may create the controller and the remaining options
// then apply to it, so one command can add and configure. The save comes after the checks, so an
// option that fails returns before anything is written.
int CmdStorageCtl(Ctx& ctx) {
  ParsedArgs a;
  // 4.3 replaced --sataportcount with --portcount; each version knows only its own.
  std::vector<OptionRule> option_table = {{"--name", true},       {"--add", true},
                                       {"--controller", true}, {"--hostiocache", true},
                                       {"--bootable", true},   {"--remove", false},
                                       {"--rename", true}};
  option_table.push_back({ctx.cfg.HasPortCount() ? "--portcount" : "--sataportcount", true});
  int rc = ParseArgs(ctx, ctx.args, 0, option_table, &a);
  if (rc != kExitOk) return rc;
  if (a.positional.size() != 1) return UsageError(ctx, "Incorrect number of parameters");
  if (!a.Has("--name")) return UsageError(ctx, "Storage controller name not specified");
  std::string name = a.Get("--name");
  OpenedMachine open(ctx, Access::kChange);
  rc = open.Open(a.positional[0], "VBoxManageStorageController.cpp");
  if (rc != kExitOk) return rc;
  Machine& m = open.m;

  if (a.Has("--remove")) {
    for (size_t i = 0; i < m.hw.controllers.size(); i++) {
      if (m.hw.controllers[i].name == name) {
        // The controller's attachments are part of it and go with it; the media stay in the
        // registry.
        m.hw.controllers.erase(m.hw.controllers.begin() + static_cast<long>(i));
        SaveMachine(m);
        return kExitOk;
      }
    }
    return ControllerNotFound(ctx, name);
  }
  // Null is what --add needs and an error for the other options, so the result is judged only once
  // --add has been dealt with.
  StorageController* c = m.hw.FindController(name);
  if (a.Has("--add")) {
    if (c != nullptr) {
      return ComError(ctx, "Storage controller named '" + name + "' already exists",
                      kObjectInUse, "SessionMachine", "IMachine",
                      "\"AddStorageController(Bstr(pszCtl).raw(), StorageBus_IDE, "
                      "ctl.asOutParam())\" at line 1059 of file VBoxManageStorageController.cpp");
    }
    const BusInfo* bus = FindBus(a.Get("--add"));
    if (bus == nullptr) return PlainError(ctx, "Invalid --add argument '" + a.Get("--add") + "'");
    StorageController nc;
    nc.name = name;
    // Stores the table's spelling instead of the user's, since later code compares the bus with
    // exact strings such as "sata" and "floppy".
    nc.bus = bus->bus;
    nc.model = bus->default_model;
    nc.port_count = bus->default_ports;
    m.hw.controllers.push_back(nc);
    // The pointer is taken after push_back, which may move the controllers to new memory.
    c = &m.hw.controllers.back();
  }
  if (c == nullptr) return ControllerNotFound(ctx, name);
  // Existing controllers need their limits too, so the bus is looked up from the stored name,
  // which has to be one from the table.
  const BusInfo* bus = FindBus(c->bus);
  if (a.Has("--controller")) {
    std::string model = a.Get("--controller");
    bool ok = false;
    for (const char* candidate : bus->models) {
      if (EqualsIgnoreCase(candidate, model)) {
        // Keeps the table's spelling, so "intelahci" is stored as "IntelAhci".
        c->model = candidate;
        ok = true;
      }
    }
    if (!ok) return PlainError(ctx, "Invalid --type argument '" + model + "'");
  }
  // Only one of these names was put in the option table above, so at most one pass does anything.
  for (const char* opt : {"--portcount", "--sataportcount"}) {
    if (!a.Has(opt)) continue;
    int64_t n;
    if (!ParseInt64(a.Get(opt), &n)) {
      return UsageError(ctx, "Invalid " + std::string(opt) + " argument '" + a.Get(opt) + "'");
    }
    if (std::string(opt) == "--sataportcount" && c->bus != "sata") {
      return PlainError(ctx, "Invalid --sataportcount argument: the controller is not SATA");
    }
    // On a bus with fixed ports only the default count passes: IDE takes 2 and reports the range
    // [2, 2]. SATA takes 1 to 30, and SAS 1 to 255.
    if (n < 1 || n > bus->max_ports || (bus->fixed_ports && n != bus->default_ports)) {
      return ComError(ctx,
                      "Invalid port count: " + std::to_string(n) + " (must be in range [" +
                          std::to_string(bus->fixed_ports ? bus->default_ports : 1) + ", " +
                          std::to_string(bus->max_ports) + "])",
                      kInvalidArg, "StorageControllerWrap", "IStorageController",
                      "\"COMSETTER(PortCount)(portcount)\" at line 1112 of file "
                      "VBoxManageStorageController.cpp");
    }
    for (const Attachment& at : c->attachments) {
      // Ports count from 0, so a device on port 4 needs a count of at least 5.
      if (at.port >= n) {
        return ComError(ctx, "The port count cannot be lowered below an attached device",
                        kInvalidArg, "StorageControllerWrap", "IStorageController");
      }
    }
    // The range check has limited n to 255 at most, so the cast loses nothing.
    c->port_count = static_cast<int>(n);
  }
  // Both switches share one parser; the conditional below selects the field itself, and the
  // assignment writes to it.
  for (const char* opt : {"--hostiocache", "--bootable"}) {
    if (!a.Has(opt)) continue;
    bool on;
    if (!ParseOnOff(a.Get(opt), &on)) {
      return PlainError(ctx, "Invalid " + std::string(opt) + " argument '" + a.Get(opt) + "'");
    }
    (std::string(opt) == "--hostiocache" ? c->host_io_cache : c->bootable) = on;
  }
  if (a.Has("--rename")) {
    // The lookup covers the controller being renamed as well, so giving its present name is also
    // refused.
    if (m.hw.FindController(a.Get("--rename")) != nullptr) {
      return ComError(ctx, "Storage controller named '" + a.Get("--rename") + "' already exists",
                      kObjectInUse, "SessionMachine", "IMachine");
    }
    c->name = a.Get("--rename");
  }
  if (!SaveMachine(m)) return SettingsSaveError(ctx);
  return kExitOk;
}

// Checks the options, then the slot, then the medium, and changes the slot only when all of them
// have passed. The words "none" and "emptydrive" finish early because they need no file and leave
// the registry alone.
int CmdStorageAttach(Ctx& ctx) {
  ParsedArgs a;
  std::vector<OptionRule> option_table = {
      {"--storagectl", true}, {"--port", true},          {"--device", true},
      {"--type", true},       {"--medium", true},        {"--setuuid", true},
      {"--mtype", true},      {"--nonrotational", true}, {"--discard", true},
      {"--hotpluggable", true}, {"--comment", true},     {"--passthrough", true},
      {"--tempeject", true},  {"--forceunmount", false}};
  int rc = ParseArgs(ctx, ctx.args, 0, option_table, &a);
  if (rc != kExitOk) return rc;
  if (a.positional.size() != 1) return UsageError(ctx, "Incorrect number of parameters");
  if (!a.Has("--storagectl")) return UsageError(ctx, "Storage controller name not specified");
  int64_t port = 0, device = 0;
  if (!a.Has("--port") || !ParseInt64(a.Get("--port"), &port) || port < 0) {
    return UsageError(ctx, "Invalid or missing --port argument '" + a.Get("--port") + "'");
  }
  if (!a.Has("--device") || !ParseInt64(a.Get("--device"), &device) || device < 0) {
    return UsageError(ctx, "Invalid or missing --device argument '" + a.Get("--device") + "'");
  }
  // An empty type is accepted for now, because a default can only be worked out once the
  // controller and slot are known.
  std::string type = a.Get("--type");
  if (!type.empty() && type != "hdd" && type != "dvddrive" && type != "fdd") {
    return PlainError(ctx, "Invalid --type argument '" + type + "'");
  }
  if (!a.Has("--medium")) return UsageError(ctx, "Missing --medium argument");
  std::string medium = a.Get("--medium");

  OpenedMachine open(ctx, Access::kChange);
  rc = open.Open(a.positional[0], "VBoxManageStorageController.cpp");
  if (rc != kExitOk) return rc;
  Registry& reg = open.reg;
  Machine& m = open.m;
  std::string ctl_name = a.Get("--storagectl");
  StorageController* c = m.hw.FindController(ctl_name);
  // The real tool turns this lookup failure into an argument error: no status code.
  if (c == nullptr) return PlainError(ctx, "Could not find a controller named '" + ctl_name + "'");
  const BusInfo* bus = FindBus(c->bus);
  // Both numbers are already known not to be negative. This upper limit must come before the casts
  // to int below, which rely on the values being small.
  if (port >= c->port_count || device >= bus->devices) {
    return ComError(ctx,
                    "The port and/or device parameter are out of range: port=" +
                        std::to_string(port) + " (must be in range [0, " +
                        std::to_string(c->port_count - 1) + "]), device=" +
                        std::to_string(device) + " (must be in range [0, " +
                        std::to_string(bus->devices - 1) + "])",
                    kInvalidArg, "SessionMachine", "IMachine", StorageContext());
  }
  // Points into the attachment list, so it may be read only until detach or push_back changes that
  // list.
  const Attachment* existing = c->Find(static_cast<int>(port), static_cast<int>(device));
  // Does nothing when the slot is empty, so the same call serves both for filling a free slot and
  // for replacing what is there.
  auto detach = [&]() {
    for (size_t i = 0; i < c->attachments.size(); i++) {
      if (c->attachments[i].port == port && c->attachments[i].device == device) {
        c->attachments.erase(c->attachments.begin() + static_cast<long>(i));
        return;
      }
    }
  };
  // Handled before the type is settled, so emptying a slot never needs --type.
  if (medium == "none") {
    if (existing == nullptr) {
      return ComError(ctx,
                      "No storage device attached to device slot " + std::to_string(device) +
                          " on port " + std::to_string(port) + " of controller '" + ctl_name + "'",
                      kObjectNotFound, "SessionMachine", "IMachine");
    }
    detach();
    SaveMachine(m);
    return kExitOk;
  }
  // A floppy controller implies "fdd", and an occupied slot passes on its present type. An empty
  // slot on another bus gives no hint, so --type is required there.
  if (type.empty()) {
    if (c->bus == "floppy") {
      type = "fdd";
    } else if (existing != nullptr) {
      type = existing->type;
    } else {
      return UsageError(ctx, "Argument --type must be specified");
    }
  }
  // Floppy drives and floppy controllers go only with each other. Comparing the two tests catches
  // both errors: "fdd" on SATA and "hdd" on a floppy controller.
  if ((type == "fdd") != (c->bus == "floppy")) {
    return ComError(ctx,
                    "The device type '" + type + "' is not supported by the storage controller '" +
                        ctl_name + "'",
                    kInvalidArg, "SessionMachine", "IMachine", StorageContext());
  }
  Attachment at;
  at.port = static_cast<int>(port);
  at.device = static_cast<int>(device);
  at.type = type;
  if (medium == "emptydrive") {
    // A hard disk has no removable medium, so only drives may be left empty. The attachment stored
    // below then has no medium UUID or location.
    if (type == "hdd") return PlainError(ctx, "Invalid --medium argument 'emptydrive' for a hard disk");
    detach();
    c->attachments.push_back(at);
    SaveMachine(m);
    return kExitOk;
  }
  std::string devtype = MediumDeviceForType(type);
  std::string path;
  Medium* md = nullptr;
  std::string uuid;
  if (medium == "additions" && ctx.cfg.additions_none && ctx.cfg.VersionAtLeast(7, 2, 0)) {
    // 7.2 without an ISO takes the word for a file name in the working directory.
    int rc = FileNotFound(ctx, AbsolutePath("additions"));
    ctx.Err("VBoxManage: error: Invalid UUID or filename \"additions\"\n");
    return rc;
  } else if (medium == "additions") {
    if (ctx.cfg.additions_none) return PlainError(ctx, "Cannot find the Guest Additions ISO image");
    path = ctx.cfg.additions;
  } else if (NormalizeUuid(medium, &uuid)) {
    // The search is limited to the kind the drive takes, so the UUID of a DVD image is not found
    // when attaching a hard disk.
    md = reg.FindMedium(uuid, devtype);
    if (md == nullptr) {
      return ComError(ctx, "Could not find a registered medium with UUID {" + uuid + "}",
                      kObjectNotFound, "VirtualBoxWrap", "IVirtualBox");
    }
    path = md->location;
  } else {
    // Registry locations are written from this path, so it must be absolute to match whatever the
    // working directory is.
    path = AbsolutePath(medium);
  }
  // This applies to registered media as well: a known UUID does not help if its file is gone.
  if (!IsRegularFile(path)) return FileNotFound(ctx, path);
  FileIdentity id;
  GetFileIdentity(path, &id);
  // A UUID lookup has already set md. For a path, no kind is given, so that a file registered as
  // another kind can be found and refused below instead of being registered twice.
  if (md == nullptr) md = reg.FindMedium(path, "");
  if (md != nullptr && md->device != devtype) {
    return ComError(ctx,
                    "The medium '" + path + "' is already registered as a " + md->device +
                        " image",
                    kObjectInUse, "VirtualBoxWrap", "IVirtualBox");
  }
  bool new_uuid = a.Has("--setuuid");
  std::string wanted = a.Get("--setuuid");
  // An empty --setuuid asks for a generated UUID; any other value is checked and rewritten in its
  // normal form.
  if (new_uuid && !wanted.empty() && !NormalizeUuid(wanted, &wanted)) {
    return UsageError(ctx, "Invalid UUID '" + a.Get("--setuuid") + "' specified");
  }
  // A medium already registered and keeping its UUID skips this opening test.
  if (md == nullptr || new_uuid) {
    std::string vrc = MediumOpenError(path, devtype == "hdd");
    if (!vrc.empty()) return MediumOpenFailure(ctx, path, vrc);
  }
  if (md != nullptr) {
    // A hard disk is attached to one place only.
    for (const MediumUse& use : FindMediumUses(reg, md->uuid)) {
      // Only hard disks in a machine's present configuration count. DVD and floppy images may be
      // shared, and a disk held by a snapshot does not block attaching.
      if (type != "hdd" || !use.snapshot_uuid.empty()) continue;
      // Attaching a disk again to the slot it already occupies is allowed.
      if (use.machine_uuid == m.uuid && existing != nullptr && existing->medium_uuid == md->uuid) {
        continue;
      }
      return ComError(ctx,
                      "Medium '" + path + "' is already attached to the virtual machine '" +
                          use.machine_name + "'",
                      kObjectInUse, "SessionMachine", "IMachine", StorageContext());
    }
    if (new_uuid) {
      // This must follow the search for uses, which goes by the old UUID. The identity is renewed
      // with it, so the file as it is now becomes the one later checks expect.
      md->uuid = wanted.empty() ? NewUuid() : wanted;
      md->identity = id;
    } else if (type == "hdd" && !(md->identity == id)) {
      return IdentityMismatch(ctx, *md, id);
    }
  } else {
    Medium fresh;
    fresh.uuid = new_uuid && !wanted.empty() ? wanted : NewUuid();
    fresh.location = path;
    fresh.device = devtype;
    fresh.format = FormatForPath(path);
    fresh.identity = id;
    reg.media.push_back(fresh);
    // Taken after push_back, since adding to the list may move its elements.
    md = &reg.media.back();
  }
  at.medium_uuid = md->uuid;
  at.location = path;
  // The old device leaves the slot only now, after the last check, and before the new one is
  // added, so a slot never holds two.
  detach();
  c->attachments.push_back(at);
  // The registry is written only if the machine was saved, because the second call is skipped when
  // the first fails.
  if (!SaveMachine(m) || !SaveRegistry(ctx.home, reg)) {
    return ComError(ctx, "Could not save the settings", kFileError, "MachineWrap", "IMachine");
  }
  return kExitOk;
}

// Drops a medium from the registry and, with --delete, removes its file too. A medium that is
// still in use is refused.
int CmdCloseMedium(Ctx& ctx) {
  ParsedArgs a;
  int rc = ParseArgs(ctx, ctx.args, 0, {{"--delete", false}}, &a);
  if (rc != kExitOk) return rc;
  std::string device, target;
  rc = MediumTarget(ctx, a.positional, true, &device, &target);
  if (rc != kExitOk) return rc;
  // Held from loading to saving, so that no other process holding the same lock can change the
  // registry in between.
  HomeLock lock(ctx.home);
  Registry reg;
  std::string error;
  if (!LoadRegistry(ctx.home, &reg, &error)) return RegistryReadError(ctx, error);
  Medium* md = reg.FindMedium(target, device);
  std::string uuid;
  if (md == nullptr) {
    std::string path = NormalizeUuid(target, &uuid) ? target : AbsolutePath(target);
    // A UUID has no file to look for. For a path, a missing file and an existing but unregistered
    // one give different errors.
    if (!NormalizeUuid(target, &uuid) && !IsRegularFile(path)) return FileNotFound(ctx, path);
    std::string kind = device == "dvd" ? "DVD image" : device == "floppy" ? "floppy image"
                                                                           : "hard disk";
    return ComError(ctx, "Could not find an open " + kind + " with location '" + path + "'",
                    kObjectNotFound, "VirtualBoxWrap", "IVirtualBox",
                    "\"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                    "fForceNewUuidOnOpen, pMedium.asOutParam())\" at line 201 of file "
                    "VBoxManageDisk.cpp");
  }
  std::vector<MediumUse> uses = FindMediumUses(reg, md->uuid);
  // Uses by snapshots count here, unlike in CmdStorageAttach, since a snapshot still refers to the
  // medium by its UUID.
  if (!uses.empty()) {
    return ComError(ctx,
                    "Medium '" + md->location +
                        "' cannot be closed because it is still attached to " +
                        std::to_string(uses.size()) + " virtual machines",
                    kObjectInUse, "MediumWrap", "IMedium",
                    "\"Close()\" at line 1779 of file VBoxManageDisk.cpp");
  }
  // Copied because md points into the registry entry that the next line removes.
  std::string location = md->location;
  reg.RemoveMedium(md->uuid);
  if (!SaveRegistry(ctx.home, reg)) return RegistrySaveError(ctx);
  if (a.Has("--delete")) {
    PrintProgress(ctx);
    // A file that was already gone is not an error; only one that is still there after the attempt
    // is.
    if (!RemoveFile(location) && PathExists(location)) {
      return ComError(ctx, "Could not delete the medium storage unit '" + location + "'",
                      kFileError, "MediumWrap", "IMedium");
    }
  }
  return kExitOk;
}

// Prints one medium and saves nothing. An unregistered file is described through a temporary
// Medium, so the printing code below serves both cases.
int CmdShowMediumInfo(Ctx& ctx) {
  ParsedArgs a;
  int rc = ParseArgs(ctx, ctx.args, 0, {}, &a);
  if (rc != kExitOk) return rc;
  // The showhdinfo form looks only for hard disks and takes no kind word; the other form starts
  // with no kind and may be given one.
  std::string device = ctx.command == "showhdinfo" ? "hdd" : "";
  std::string target;
  rc = MediumTarget(ctx, a.positional, ctx.command == "showmediuminfo", &device, &target);
  if (rc != kExitOk) return rc;
  Registry reg;
  std::string error;
  if (!LoadRegistry(ctx.home, &reg, &error)) return RegistryReadError(ctx, error);
  std::string uuid;
  bool by_uuid = NormalizeUuid(target, &uuid);
  Medium* md = reg.FindMedium(target, device);
  // Declared out here because md may point to it until the function ends.
  Medium opened;
  if (md == nullptr) {
    if (by_uuid) {
      return ComError(ctx, "Could not find an open hard disk with UUID {" + uuid + "}",
                      kObjectNotFound, "VirtualBoxWrap", "IVirtualBox",
                      "\"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                      "fForceNewUuidOnOpen, pMedium.asOutParam())\" at line 201 of file "
                      "VBoxManageDisk.cpp");
    }
    // A file no machine uses: the tool opens it for the query (it stays unregistered here).
    std::string path = AbsolutePath(target);
    FileIdentity id;
    if (!IsRegularFile(path) || !GetFileIdentity(path, &id)) return FileNotFound(ctx, path);
    std::string vrc = MediumOpenError(path, false);
    if (!vrc.empty()) return MediumOpenFailure(ctx, path, vrc);
    // The UUID is derived from the file's identity instead of being generated, since nothing is
    // stored that could repeat a random one on the next query.
    opened.uuid = UuidOfFileIdentity(id);
    opened.location = path;
    opened.device = device.empty() ? "hdd" : device;
    opened.format = FormatForPath(path);
    opened.identity = id;
    md = &opened;
  }
  FileIdentity id;
  bool present = GetFileIdentity(md->location, &id);
  // A missing file skips this check, so the medium is still listed below, as inaccessible.
  if (present && md->device == "hdd" && !(md->identity == id)) {
    return IdentityMismatch(ctx, *md, id);
  }
  // An empty string means the medium opened. Any error text turns the state to "inaccessible" and
  // adds an error line, but the command still succeeds.
  std::string vrc = present ? MediumOpenError(md->location, false) : "VERR_FILE_NOT_FOUND";
  ctx.Out("UUID:           " + md->uuid + "\n");
  ctx.Out("Parent UUID:    base\n");
  ctx.Out(std::string("State:          ") + (vrc.empty() ? "created" : "inaccessible") + "\n");
  if (!vrc.empty()) ctx.Out("Access Error:   " + MediumOpenMessage(md->location, vrc) + "\n");
  ctx.Out(std::string("Type:           ") +
          (md->device == "dvd" ? "readonly" : "normal (base)") + "\n");
  ctx.Out("Location:       " + md->location + "\n");
  ctx.Out("Storage format: " + md->format + "\n");
  ctx.Out("Format variant: fixed default\n");
  int64_t size = present ? id.size : 0;
  // Rounds up to whole megabytes by adding 1048575 before the shift: 1048576 bytes give 1 and
  // 1048577 give 2. Capacity is at least 1, so an empty or missing file shows 1 here and 0 for its
  // size on disk.
  ctx.Out("Capacity:       " + std::to_string(std::max<int64_t>(1, (size + (1 << 20) - 1) >> 20)) +
          " MBytes\n");
  ctx.Out("Size on disk:   " + std::to_string((size + (1 << 20) - 1) >> 20) + " MBytes\n");
  ctx.Out("Encryption:     disabled\n");
  std::vector<MediumUse> uses = FindMediumUses(reg, md->uuid);
  std::string last_vm;
  bool first = true;
  for (const MediumUse& u : uses) {
    // Snapshot uses start no line of their own; the inner loop adds them after their machine. A
    // machine that holds the medium only in a snapshot is therefore not listed.
    if (!u.snapshot_uuid.empty()) continue;
    // The blank text is as wide as the label, 16 characters, so that further machines line up
    // under the first.
    ctx.Out(std::string(first ? "In use by VMs:  " : "                ") + u.machine_name +
            " (UUID: " + u.machine_uuid + ")");
    for (const MediumUse& s : uses) {
      if (s.machine_uuid == u.machine_uuid && !s.snapshot_uuid.empty()) {
        ctx.Out(" [" + s.snapshot_name + " (UUID: " + s.snapshot_uuid + ")]");
      }
    }
    ctx.Out("\n");
    first = false;
  }
  return kExitOk;
}

}  // namespace vboxsim
