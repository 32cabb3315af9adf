// The QEMU back end of the VM process (`backend = qemu`): a real guest in qemu-system-x86_64
// instead of the guest script, with VBoxHeadless as its supervisor.
//
// VBoxHeadless keeps its session, its VBox.log and its control socket; this class starts QEMU
// as its child and drives it over QMP (a Unix socket in the machine's "qemu" folder). The disk
// at port 0 of "Hard Disk Controller" runs through a qcow2 file of its own in that folder (an
// overlay over a raw or qcow2 medium, a converted copy of a VDI), so the task's image is never
// written; the guest's saved states are internal snapshots of that file and of a state disk
// beside it. The serial console comes back as guest log lines, QEMU's own messages as "QEMU:"
// lines.
//
// Thread-safety: the public methods are for the VM process's service thread; the host's
// callbacks come from a reader thread.
#ifndef STANDINS_VBOXSIM_QEMU_MACHINE_H_
#define STANDINS_VBOXSIM_QEMU_MACHINE_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "standins/vboxsim/config.h"
#include "standins/vboxsim/store.h"

namespace vboxsim {

class QemuHost {
 public:
  virtual ~QemuHost() = default;
  virtual void QemuLogLine(std::string_view line) = 0;  // a raw VBox.log line
  // QEMU ended by itself: the guest powered off (clean) or QEMU died (not clean).
  virtual void QemuExited(bool clean) = 0;
};

// What the machine's settings ask of QEMU.
struct QemuSetup {
  std::string name;
  std::string work_dir;  // <machine folder>/qemu
  int memory_mb = 128;
  int cpus = 1;
  std::string boot_path;  // medium at port 0 of "Hard Disk Controller", or empty
  std::string boot_uuid;
  bool boot_is_dvd = false;
  std::string floppy_path;
  struct Share {
    std::string name, host_path;
    bool writable = true;
  };
  std::vector<Share> shares;
  bool nat = false;       // nic1 is NAT: user-mode networking
  std::string nic_model;  // QEMU device: e1000, virtio-net-pci, pcnet
  bool link_up = true;
  std::vector<NatRule> forwards;
  bool vnc = false;  // the remote desktop: VNC on a socket VBoxHeadless proxies
  int cpu_cap = 100;
  std::string restore_tag;  // the internal snapshot to resume, or empty for a fresh boot
};

// A value inside a QEMU option list ("file=VALUE,..."): commas are doubled, so a path or name
// cannot add options of its own.
std::string QemuOptionValue(std::string_view v);

// The contents of a saved-state file of this back end, and back.
std::string QemuStateText(const std::string& tag);
bool ParseQemuState(const std::string& text, std::string* tag);

// The tags of the snapshots that the monitor's "info snapshots" lists, each once: those present
// on all disks, and those only some disks hold (QEMU counts every disk of the machine, the
// floppy's raw image too, so a state on the disks that take one is listed as such).
std::vector<std::string> SnapshotTags(std::string_view info_snapshots);

// Removes the machine's QEMU folder (its disk copies and states); for unregistervm --delete.
void RemoveQemuFiles(const std::string& machine_folder);

class QemuMachine {
 public:
  QemuMachine(const Config& cfg, QemuHost* host) : cfg_(cfg), host_(host) {}
  ~QemuMachine();
  QemuMachine(const QemuMachine&) = delete;
  QemuMachine& operator=(const QemuMachine&) = delete;

  // Prepares the disks, starts QEMU stopped and, when restoring, loads the saved state.
  bool Start(const QemuSetup& setup, std::string* error);
  // Lets the guest run (after Start), stops and continues it.
  bool Run(std::string* error);
  bool Pause(std::string* error);
  bool Resume(std::string* error);
  bool Reset(std::string* error);
  // Saves the guest's state as internal snapshot `tag`; the guest keeps its run state.
  bool Save(const std::string& tag, std::string* error);
  // Deletes every internal snapshot whose tag `keep` does not hold, so the disks do not grow by
  // a guest's memory with each saved state. False when listing or a deletion failed.
  bool DeleteSnapshotsExcept(const std::set<std::string>& keep, std::string* error);
  bool SetLink(bool up, std::string* error);
  // A monitor command (e.g. "system_powerdown"); *output is what it printed.
  bool Human(const std::string& command, std::string* output, std::string* error);
  void SetCpuCap(int percent);
  // Ends QEMU (quit, then SIGKILL) without reporting it as the guest's doing. Idempotent.
  void Stop();
  // Joins a remote desktop connection to QEMU's VNC server; takes the descriptor.
  void ProxyVnc(int fd);
  pid_t pid() const { return pid_; }

 private:
  bool PrepareDisks(std::string* error);
  bool Spawn(std::string* error);
  bool Connect(std::string* error);
  bool Execute(const std::string& json, std::string* reply, std::string* error);
  bool RunJob(const std::string& command, const std::string& job, std::string* error);
  void AddForwards();
  void ReaderMain(int out_fd, int err_fd);
  void ThrottleMain();

  const Config& cfg_;
  QemuHost* const host_;
  QemuSetup setup_;
  std::string disk_file_;   // in work_dir
  std::string state_file_;  // in work_dir
  std::string accel_;
  pid_t pid_ = -1;
  int qmp_fd_ = -1;
  std::string qmp_buffer_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  int jobs_ = 0;

  // The CPU cap: SIGSTOP/SIGCONT in periods of 100 ms. A QMP call holds call_mu_, so QEMU is
  // never stopped while it should answer.
  std::mutex call_mu_;
  std::mutex cap_mu_;
  std::condition_variable cap_cv_;
  int cap_ = 100;
  bool cap_exit_ = false;
  std::thread throttle_;
};

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_QEMU_MACHINE_H_
