// The guest back end over QEMU (qemu_machine.h): the same states and log lines, QEMU doing the
// guest's part. QEMU forwards the NAT ports itself; the remote desktop is its VNC server.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "standins/vboxsim/guest_backend.h"
#include "standins/vboxsim/qemu_machine.h"
#include "standins/vboxsim/settings.h"
#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

// Sits between two interfaces: calls of the VM process go down to qemu_, and QemuMachine's
// callbacks come back up to the log and the host. Stop alone copes with a null qemu_; the other
// calls that use it need a Prepare that got as far as creating it.
class QemuBackend : public GuestBackend, public QemuHost {
 public:
  QemuBackend(const Config& cfg, VmLog* log, GuestBackendHost* host)
      : cfg_(cfg), log_(log), host_(host) {}

  bool Prepare(const Machine& m, const GuestStart& start, std::string* error) override;
  void Run() override {
    std::string error;
    if (!qemu_->Run(&error)) log_->Line("vboxsim: " + error);
  }
  bool Pause(std::string* why) override { return qemu_->Pause(why); }
  bool Resume(std::string* why) override { return qemu_->Resume(why); }
  bool Reset(std::string* why) override { return qemu_->Reset(why); }
  // True means that the monitor took the command, not that the guest reacted; a guest that does
  // power off is reported later through QemuExited.
  bool PressPowerButton(std::string* why) override {
    std::string out;
    return qemu_->Human("system_powerdown", &out, why);
  }
  void SetCpuCap(int percent) override { qemu_->SetCpuCap(percent); }
  bool SetLink(bool up, std::string* why) override { return qemu_->SetLink(up, why); }
  // QEMU counts no bytes per adapter: the counters of an adapter without traffic.
  void Counters(uint64_t* received, uint64_t* sent) override {
    *received = 0;
    *sent = 0;
  }
  bool SaveState(const std::string& path, std::string* error) override;
  bool WriteSnapshot(const std::string& path, std::string* vrc) override;
  void Stop() override {
    if (qemu_) qemu_->Stop();
  }
  bool ServesNatForwards() const override { return false; }
  // Takes ownership of the descriptor, which is closed unused because QEMU listens on the
  // forwarded ports itself.
  void ServeForward(int fd, int) override { close(fd); }
  void RemoteDisplay(int fd) override { qemu_->ProxyVnc(fd); }

 private:
  // Deletes the internal snapshots no saved-state file in the snapshot folder names any more
  // (VirtualBox deletes a snapshot's state with the snapshot); a failure is logged only.
  void DeleteUnusedStates();
  void QemuLogLine(std::string_view line) override { log_->Line(line); }
  // Runs on QemuMachine's reader thread, so BackendEvent is called from there. Exit status 0
  // counts as a power-off, another status or a signal as an abort.
  void QemuExited(bool clean) override {
    host_->BackendEvent(clean ? GuestBackendHost::kPowerOff : GuestBackendHost::kAbort);
  }

  // Borrowed, as are the two pointers below: all three must outlive this object.
  const Config& cfg_;
  VmLog* const log_;
  GuestBackendHost* const host_;
  std::unique_ptr<QemuMachine> qemu_;
  std::string snapshot_folder_;
};

// Translates the machine's settings into a QemuSetup and starts QEMU with it. On success the guest
// is loaded but still stopped until Run.
bool QemuBackend::Prepare(const Machine& m, const GuestStart& start, std::string* error) {
  snapshot_folder_ = m.SnapshotFolder();
  const std::string& boot = start.boot;
  QemuSetup s;
  s.name = m.name;
  s.work_dir = m.Folder() + "/qemu";
  // Clamping before the cast keeps the value inside int: a setting of 0 becomes 4 MiB, and nothing
  // exceeds 1048576 MiB.
  s.memory_mb = static_cast<int>(std::clamp<int64_t>(SettingInt(m.hw, "memory"), 4, 1 << 20));
  s.cpus = static_cast<int>(std::clamp<int64_t>(SettingInt(m.hw, "cpus"), 1, 64));
  s.boot_path = boot;
  for (const StorageController& c : m.hw.controllers) {
    for (const Attachment& a : c.attachments) {
      // A boot medium counts as a DVD only if it is attached as one; otherwise it becomes a hard
      // disk with a working copy.
      if (!boot.empty() && a.location == boot && a.type == "dvddrive") s.boot_is_dvd = true;
    }
  }
  s.floppy_path = start.floppy;
  for (const SharedFolder& f : m.hw.shared_folders) {
    // A missing host folder costs the guest that one share, not the start.
    if (!IsDirectory(f.host_path)) {
      log_->Line("VMMDev: Shared folder '" + f.name + "': host path '" + f.host_path +
                 "' does not exist (VERR_FILE_NOT_FOUND)");
      continue;
    }
    s.shares.push_back({f.name, f.host_path, f.writable});
  }
  s.nat = SettingValue(m.hw, "nic1") == "nat";
  if (!s.nat && SettingValue(m.hw, "nic1") != "none") {
    log_->Line("vboxsim: the QEMU back end gives the guest no network for nic1 '" +
               SettingValue(m.hw, "nic1") + "' (user-mode NAT only)");
  }
  std::string type = SettingValue(m.hw, "nictype1");
  // For example "virtio" gives virtio-net-pci, "Am79C973" gives pcnet, and "82540EM" falls through
  // to e1000.
  s.nic_model = type == "virtio"              ? "virtio-net-pci"
                : type.rfind("Am79C", 0) == 0 ? "pcnet"
                                              : "e1000";
  s.link_up = SettingOn(m.hw, "cableconnected1");
  s.forwards = m.hw.nat_rules;
  s.vnc = SettingOn(m.hw, "vrde") && cfg_.extpack_installed;
  s.cpu_cap = static_cast<int>(std::clamp<int64_t>(SettingInt(m.hw, "cpuexecutioncap"), 1, 100));
  if (!start.restore_path.empty()) {
    std::string saved;
    const std::string& path = start.restore_path;
    // The file holds just a tag; the state itself lies in the qcow2 images under that tag. A
    // failure here returns before qemu_ exists.
    if (!ReadFile(path, &saved, 1 << 20) || !ParseQemuState(saved, &s.restore_tag)) {
      *error = "Failed to load the saved state '" + path + "' (VERR_SSM_INTEGRITY)";
      return false;
    }
  }
  qemu_ = std::make_unique<QemuMachine>(cfg_, this);
  return qemu_->Start(s, error);
}

bool QemuBackend::SaveState(const std::string& path, std::string* error) {
  std::string why;
  // The result is ignored, and the guest is not resumed if the save fails later.
  qemu_->Pause(&why);
  std::string tag = NewUuid();
  MakeDirs(snapshot_folder_, 0755);
  // The order matters: the file is written after QEMU has saved, so it does not name a state that
  // was not made.
  if (!qemu_->Save(tag, &why) || !WriteFileAtomic(path, QemuStateText(tag), 0600)) {
    *error = "Failed to save the machine state to '" + path + "' (VERR_WRITE_ERROR)" +
             (why.empty() ? "" : ": " + why);
    return false;
  }
  // Must follow the write, since the new tag is kept because a .sav file names it.
  DeleteUnusedStates();
  return true;
}

// Saves without pausing the guest itself. *vrc is set on success too, so it means something only
// when the result is false.
bool QemuBackend::WriteSnapshot(const std::string& path, std::string* vrc) {
  std::string why;
  std::string tag = NewUuid();
  bool saved = qemu_->Save(tag, &why);
  if (cfg_.snapshot_s > 0) SleepSeconds(cfg_.snapshot_s);
  MakeDirs(snapshot_folder_, 0755);
  saved = saved && WriteFileAtomic(path, QemuStateText(tag), 0600);
  log_->Line(saved ? "SSM: Successfully saved the VM state to '" + path + "'"
                   : "SSM: Failed to save the VM state to '" + path + "': " + why);
  *vrc = "VERR_WRITE_ERROR";
  if (saved) DeleteUnusedStates();
  return saved;
}

void QemuBackend::DeleteUnusedStates() {
  std::set<std::string> keep;
  DIR* dir = opendir(snapshot_folder_.c_str());
  if (dir == nullptr) return;  // nothing can be told apart: keep everything
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // The name needs something before the suffix: ".sav" itself has 4 characters and is passed
    // over, "a.sav" has 5 and is read.
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".sav") != 0) continue;
    std::string text, tag;
    if (ReadFile(JoinPath(snapshot_folder_, name), &text, 1 << 20) && ParseQemuState(text, &tag)) {
      keep.insert(tag);
    }
  }
  closedir(dir);
  std::string why;
  if (!qemu_->DeleteSnapshotsExcept(keep, &why)) {
    log_->Line("vboxsim: QEMU could not delete an unused saved state (" + why + ")");
  }
}

}  // namespace

// The caller owns the result and must keep cfg, log and host alive as long as it.
std::unique_ptr<GuestBackend> NewQemuBackend(const Config& cfg, VmLog* log,
                                             GuestBackendHost* host) {
  return std::make_unique<QemuBackend>(cfg, log, host);
}

}  // namespace vboxsim
