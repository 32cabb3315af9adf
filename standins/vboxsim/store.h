// The stand-in's persistent state: the registry of one VirtualBox home (machines and media)
// and the settings file of each machine, with the machine's snapshots and its live session.
//
// Concurrency: many VBoxManage processes and VM processes share one home. Every
// read-modify-write happens while holding a HomeLock (an exclusive flock on the home's lock
// file), and every file is replaced by rename, so readers without the lock always see a whole
// file. Nothing here is thread-safe by itself; the VM process serialises its own calls.
#ifndef STANDINS_VBOXSIM_STORE_H_
#define STANDINS_VBOXSIM_STORE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standins/vboxsim/config.h"
#include "standins/vboxsim/util.h"

namespace vboxsim {

struct NatRule {
  int nic = 1;
  std::string name;
  std::string proto = "tcp";
  std::string host_ip;  // empty: every host address
  int host_port = 0;
  std::string guest_ip;
  int guest_port = 0;
};

struct Attachment {
  int port = 0;
  int device = 0;
  std::string type;         // "hdd", "dvddrive" or "fdd"
  std::string medium_uuid;  // empty: an empty drive
  std::string location;     // absolute path of the medium, kept for re-registration
};

struct StorageController {
  std::string name;
  std::string bus;    // ide, sata, scsi, sas, floppy, usb, pcie, virtio
  std::string model;  // PIIX4, IntelAHCI, LsiLogic, I82078, ...
  int port_count = 0;
  bool host_io_cache = true;
  bool bootable = true;
  std::vector<Attachment> attachments;

  const Attachment* Find(int port, int device) const;
};

struct SharedFolder {
  std::string name;
  std::string host_path;
  bool writable = true;
  bool automount = false;
};

struct BandwidthGroup {
  std::string name;
  std::string type;        // "network" or "disk"
  uint64_t limit = 0;      // bytes per second
  std::string limit_text;  // as given, e.g. "1024G"
};

// Everything a snapshot preserves besides the guest's state.
struct Hardware {
  std::map<std::string, std::string> settings;  // modifyvm settings that differ from defaults
  std::vector<StorageController> controllers;
  std::vector<SharedFolder> shared_folders;
  std::vector<BandwidthGroup> bandwidth_groups;
  std::vector<NatRule> nat_rules;

  StorageController* FindController(std::string_view name);
  const StorageController* FindController(std::string_view name) const;
};

struct Snapshot {
  std::string uuid;
  std::string name;
  std::string description;
  std::string parent;  // uuid, empty for a root
  double time = 0;
  std::string state_file;  // relative to the machine folder; empty: taken while powered off
  Hardware hw;
};

// The VM process that holds the machine's session, and the live state it reports.
struct Session {
  int pid = 0;  // 0 between `startvm` writing the record and the process claiming it
  uint64_t start_ticks = 0;
  std::string state;  // starting, restoring, running, paused, stopping, saving, ...
  std::string token;  // identifies one start attempt
  double spawn_time = 0;
  std::string restore_from;  // relative saved-state file to resume, empty for a fresh boot
};

// How the last start attempt ended, for the `startvm` that waits for it.
struct StartResult {
  std::string token;
  bool done = false;
  bool ok = false;
  std::string message;  // error text when !ok
  bool driver_missing = false;
};

struct Machine {
  std::string uuid;
  std::string name;
  std::string os_type = "Other";
  std::string settings_file;  // absolute
  std::string hardware_uuid;
  Hardware hw;
  // persisted state: poweroff, saved, aborted, aborted-saved
  std::string state = "poweroff";
  double state_change_time = 0;
  std::string state_file;  // relative; set while "saved" or "aborted-saved"
  std::string current_snapshot;
  std::vector<Snapshot> snapshots;
  std::optional<Session> session;
  double locked_until = 0;  // session stays locked after a power-off until then
  StartResult start_result;

  std::string Folder() const { return DirName(settings_file); }
  std::string LogFolder() const { return Folder() + "/Logs"; }
  std::string SnapshotFolder() const { return Folder() + "/Snapshots"; }
  std::string ControlSocket() const { return Folder() + "/.vboxsim-ctl"; }
  std::string Resolve(const std::string& relative) const { return JoinPath(Folder(), relative); }
  // "saved", or "aborted-saved" (its VM process died while restoring): a start resumes it.
  bool HasSavedState() const { return state == "saved" || state == "aborted-saved"; }
  Snapshot* FindSnapshot(std::string_view name_or_uuid);
  const Snapshot* FindSnapshot(std::string_view name_or_uuid) const;
};

struct MachineEntry {
  std::string uuid;
  std::string name;
  std::string settings_file;
};

struct Medium {
  std::string uuid;
  std::string location;  // absolute
  std::string device;    // "hdd", "dvd" or "floppy"
  std::string format;    // VDI, VMDK, VHD, RAW
  FileIdentity identity;  // of the file when it was registered
};

struct Registry {
  std::vector<MachineEntry> machines;
  std::vector<Medium> media;

  MachineEntry* FindMachineByUuid(std::string_view uuid);
  // By UUID, or by name among machines whose settings file is still there.
  const MachineEntry* FindMachine(std::string_view name_or_uuid) const;
  // By UUID or by (absolute) location; `device` empty matches any kind.
  Medium* FindMedium(std::string_view uuid_or_path, std::string_view device);
  void RemoveMedium(std::string_view uuid);
};

// Exclusive lock over every file of one home, held for the object's life.
class HomeLock {
 public:
  explicit HomeLock(const Home& home);
  ~HomeLock();
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A missing registry is an empty one; a damaged one is an error.
bool LoadRegistry(const Home& home, Registry* reg, std::string* error);
bool SaveRegistry(const Home& home, const Registry& reg);
bool LoadMachine(const std::string& settings_file, Machine* m, std::string* error);
bool SaveMachine(const Machine& m);
// The settings file in the stand-in's format, and back (for registervm and the tests).
std::string MachineToText(const Machine& m);
bool MachineFromText(std::string_view text, const std::string& settings_file, Machine* m,
                     std::string* error);

// ---- states ----
// Live states are those of a machine whose VM process holds its session.
bool IsLiveState(std::string_view state);
// True when the session's VM process exists (or is about to, right after `startvm`).
bool SessionAlive(const Machine& m);
// The state as showvminfo reports it: the session's state while its process lives,
// "aborted" when the process died without powering off, else the persisted state.
std::string EffectiveState(const Machine& m);
// Clears a session whose process is gone, making the machine "aborted". True when changed.
bool ReapDeadSession(Machine* m);
// Whether this process models VirtualBox 7.0 or later, where a VM process that dies while
// its saved state is still unused leaves the machine "aborted-saved" with that state kept
// (earlier: "aborted", the state discarded). Set once at start-up from the version.
void SetKeepsAbortedSavedState(bool keeps);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_STORE_H_
