/*
 * Runs one virtual machine as a process, from claiming its session in the settings file to leaving
 * it off, saved or aborted. VmProcessMain sets up descriptors and signals and calls Vm::Main,
 * which claims the machine, checks the host, prepares the guest, opens the sockets and enters
 * ServiceLoop. Signal handlers and back-end events set flags and poke an eventfd; the loop's
 * thread then makes the state changes. Other processes learn the state from the settings file,
 * which Update rewrites under the home lock while the session there still carries this pid.
 */
#include "standins/vboxsim/vm_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standins/vboxsim/config.h"
#include "standins/vboxsim/control.h"
#include "standins/vboxsim/faults.h"
#include "standins/vboxsim/guest_backend.h"
#include "standins/vboxsim/host_disk.h"
#include "standins/vboxsim/settings.h"
#include "standins/vboxsim/store.h"
#include "standins/vboxsim/util.h"
#include "standins/vboxsim/vm_log.h"

namespace vboxsim {

namespace {

int g_wake_fd = -1;  // eventfd that signal handlers and the guest thread poke
// Not cleared once set, so a signal that arrives during other work is still seen at the next wake.
volatile sig_atomic_t g_signalled = 0;

// Calls nothing but write(), which a signal handler may use. The eventfd adds the writes up, so
// three wakes before the loop looks make one readable event; the reasons travel separately in
// events_, g_signalled and check_disk_now_.
void Wake() {
  uint64_t one = 1;
  if (g_wake_fd >= 0) {
    // The result does not matter: a full counter means that a wake is already waiting to be read.
    ssize_t r = write(g_wake_fd, &one, sizeof one);
    (void)r;
  }
}

// The flag is set before the wake, so the loop finds it when it gets up.
void OnSignal(int) {
  g_signalled = 1;
  Wake();
}

// Gives the device name used in the log and the statistics, or an empty string when there is no
// adapter. An adapter type that is not recognised counts as E1k0.
std::string NicDeviceName(const Hardware& hw) {
  std::string nic = SettingValue(hw, "nic1");
  if (nic == "none") return "";
  std::string type = SettingValue(hw, "nictype1");
  if (type == "virtio") return "VNet0";
  // rfind with position 0 can match only at the start of the string, which makes this a prefix
  // test.
  if (type.rfind("Am79C", 0) == 0) return "PCNet0";
  return "E1k0";
}

// Turns a state of the settings file into the word that messages show. A state not listed here
// passes through unchanged.
std::string VmStateWord(const std::string& state) {
  if (state == "running") return "Running";
  if (state == "paused") return "Paused";
  if (state == "starting") return "Starting";
  if (state == "restoring") return "Restoring";
  if (state == "stopping") return "Stopping";
  if (state == "saving") return "Saving";
  if (state == "livesnapshotting") return "LiveSnapshotting";
  if (state == "onlinesnapshotting") return "OnlineSnapshotting";
  if (state == "gurumeditation") return "Stuck";
  return state;
}

// A non-blocking TCP listener on `ip` (empty: every address) and `port`, or -1.
int ListenTcp(const std::string& ip, int port, int backlog) {
  // Non-blocking, because a client can hang up between poll() and accept4(), and a blocking accept
  // would then stall the whole service thread.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  // Lets a restarted VM bind its port again while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!ip.empty()) inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      listen(fd, backlog) == 0) {
    return fd;
  }
  // The socket exists but could not be bound or listened on, for example because the port is in
  // use; closing it here keeps the descriptor from leaking.
  if (fd >= 0) close(fd);
  return -1;
}

// Each event has its own bit, so events_ can hold several at once: a power-off and an abort posted
// before the loop wakes add up to 3, and HandleEvents then picks the abort.
enum VmEvent : int { kEventPowerOff = 1, kEventAbort = 2, kEventGuru = 4, kEventAcpi = 8 };

// One machine and the host side of its guest back end. The service thread owns the settings copy
// and the live state; the callbacks, which may come from other threads, touch just the atomics and
// disk_watch_ and leave the rest to the loop.
class Vm : public GuestBackendHost {
 public:
  Vm(Home home, Config cfg) : home_(std::move(home)), cfg_(std::move(cfg)) {}
  int Main(const std::string& key);

 private:
  // ---- settings file ----
  bool Update(const std::function<void(Machine&)>& fn);
  void SetLiveState(const std::string& state);
  int Claim(const std::string& key);
  [[noreturn]] void FailStart(const std::string& message, bool driver_missing);
  void FinishStartup();
  void PowerOff(const std::string& why);
  bool SaveState(std::string* error);
  // The guest's state is in the file `rel` (relative to the machine folder): the VM process
  // ends with the machine saved. Always true.
  bool SavedTo(const std::string& rel);
  [[noreturn]] void Abort();
  [[noreturn]] void ExitQuietly(const std::string& why);
  void WriteBanner();
  // Fails the start on a host without usable VT-x/AMD-V; "--hwvirtex off" changes nothing.
  void CheckHardwareVirtualization();
  bool PrepareGuest(std::string* error);

  // ---- the back end's callbacks (any thread) ----
  void BackendEvent(Event event) override;
  void NoteWriteError(int err) override { disk_watch_.NoteWriteError(err); }
  void CheckDiskSoon() override;
  void StopGuest();
  void PostEvent(int event);

  // ---- service thread ----
  void ServiceLoop();
  void HandleEvents();
  void HandleControl(int fd);
  ControlReply Handle(const std::string& request);
  void OpenListeners();
  void CloseListeners();
  void Watchdog();
  // A full disk suspends a running VM, as VirtualBox's block cache does on VERR_DISK_FULL.
  void WatchDisk();
  void SuspendOnFullDisk(const std::string& where);

  Home home_;
  Config cfg_;
  Machine m_;         // the settings as last read or written by this process; service thread only
  std::string name_;  // the machine's name, for the other threads
  // Kept apart from m_, because FailStart drops the session that holds the token before it writes
  // the token into the start result.
  std::string token_;
  VmLog log_;
  std::string state_;  // live state; service thread only
  // The state SaveState goes back to when the back end cannot save.
  std::string state_before_saving_;
  // True until FinishStartup has run. Meanwhile most control requests are refused and the disk is
  // not checked.
  bool startup_pending_ = true;
  double startup_deadline_ = 0;
  // Set by Claim when the session names a state file to restore from.
  bool restoring_ = false;
  // Ends ServiceLoop. PowerOff and SavedTo set it last, after the settings file no longer holds
  // the session.
  bool exit_ = false;
  double started_at_ = 0;    // wall clock
  double started_mono_ = 0;  // steady clock
  // What the registry and the settings file looked like when last accepted. Watchdog parses a file
  // again only when its identity differs from these.
  FileIdentity registry_id_;
  FileIdentity settings_id_;

  std::unique_ptr<GuestBackend> backend_;  // the script guest or QEMU, chosen at the start
  std::string nic_device_;
  std::atomic<int> events_{0};

  DiskWatch disk_watch_;
  SpaceReserve reserve_;     // lets the state reach the settings file on a full disk
  std::string disk_medium_;  // the hard disk a full disk's error names
  double next_disk_check_ = 0;
  // Set by CheckDiskSoon on other threads; the loop turns it into a check that is due at once.
  std::atomic<bool> check_disk_now_{false};

  // Negative when there is no control socket; CloseListeners goes by this to decide whether the
  // socket file is its own to remove.
  int ctl_fd_ = -1;
  // A TCP port the loop polls: either a NAT forward to guest_port, or the remote desktop server,
  // for which guest_port is 0 and not used.
  struct Listener {
    int fd;
    int guest_port;
    bool rdp;
  };
  std::vector<Listener> listeners_;
};

// ---------------------------------------------------------------------------------------
// Settings file

bool Vm::Update(const std::function<void(Machine&)>& fn) {
  // Reads the file afresh under the lock instead of writing m_ back, so that changes other
  // processes made since the last read are kept. The lock covers both the read and the write.
  HomeLock lock(home_);
  Machine m;
  std::string error;
  if (!LoadMachine(m_.settings_file, &m, &error)) return false;
  // Another process may have ended or taken over the session. The change is then dropped, because
  // the file no longer belongs to this process; fn can in turn rely on m.session being there.
  if (!m.session || m.session->pid != getpid()) return false;
  fn(m);
  if (!SaveMachine(m)) {
    // Copied at once, since later calls may overwrite errno.
    int err = errno;
    if (!IsDiskFullError(err)) return false;
    // VirtualBox keeps a VM's live state in memory; ours is in the settings file, so a full
    // disk gets the space held back for it.
    disk_watch_.NoteWriteError(err);
    reserve_.Release();
    // The second try has the released space to use. The space is claimed again whether or not the
    // write worked.
    bool saved = SaveMachine(m);
    reserve_.Retake();
    if (!saved) return false;
  }
  // m_ moves on only after a successful save. Taking the new identity keeps Watchdog from
  // mistaking this write for one by another process.
  m_ = m;
  GetFileIdentity(m_.settings_file, &settings_id_);
  return true;
}

// state_ changes first and stays changed even if Update fails, so the loop acts on the new state
// although other processes cannot see it yet.
void Vm::SetLiveState(const std::string& state) {
  state_ = state;
  double now = WallSeconds();
  Update([&](Machine& m) {
    m.session->state = state;
    m.state_change_time = now;
  });
}

// Makes this process the owner of the machine's session; returns 0, or 1 as the exit code. Check
// and write happen under one lock, so two processes starting the same machine cannot both find it
// free. Errors go to stderr because the log is not open yet.
int Vm::Claim(const std::string& key) {
  HomeLock lock(home_);
  Registry reg;
  std::string error;
  if (!LoadRegistry(home_, &reg, &error)) {
    std::fprintf(stderr, "VBoxHeadless: %s\n", error.c_str());
    return 1;
  }
  const MachineEntry* e = reg.FindMachine(key);
  if (e == nullptr) {
    std::fprintf(stderr, "VBoxHeadless: Could not find a registered machine named '%s'\n",
                 key.c_str());
    return 1;
  }
  Machine m;
  if (!LoadMachine(e->settings_file, &m, &error)) {
    std::fprintf(stderr, "VBoxHeadless: %s\n", error.c_str());
    return 1;
  }
  // Must come before the test below, which refuses a session that still carries another process's
  // pid.
  ReapDeadSession(&m);
  // Started by the Windows stand-in (under Wine), startvm recorded the stand-in's pid.
  bool by_stand_in = std::getenv("VBOXSIM_INTERNAL_PROCESS_ID") != nullptr;
  // A pid of 0 marks a session that no process has taken yet, so it may be claimed here.
  if (m.session && m.session->pid != 0 && m.session->pid != getpid() &&
      !(by_stand_in && m.session->pid == getppid())) {
    std::fprintf(stderr, "VBoxHeadless: The machine '%s' is already locked for a session\n",
                 m.name.c_str());
    return 1;
  }
  if (!m.session) {
    // Started by hand rather than by startvm: open the session ourselves.
    if (m.locked_until > WallSeconds()) {
      std::fprintf(stderr, "VBoxHeadless: The machine '%s' is already locked for a session\n",
                   m.name.c_str());
      return 1;
    }
    Session s;
    s.token = NewUuid();
    s.spawn_time = WallSeconds();
    // The state and restore_from belong together: restoring_ is derived from restore_from below,
    // and PrepareGuest hands that file to the back end.
    s.state = m.HasSavedState() ? "restoring" : "starting";
    if (m.HasSavedState()) s.restore_from = m.state_file;
    m.session = s;
  }
  m.session->pid = getpid();
  // A pid alone does not identify a process, since the system reuses the numbers; the start time
  // tells this one from a later process with the same pid.
  m.session->start_ticks = ProcessStartTicks(getpid());
  if (!SaveMachine(m)) return 1;
  m_ = m;
  name_ = m.name;
  token_ = m.session->token;
  state_ = m.session->state;
  restoring_ = !m.session->restore_from.empty();
  GetFileIdentity(home_.Registry(), &registry_id_);
  GetFileIdentity(m_.settings_file, &settings_id_);
  return 0;
}

// Ends the process after a start that failed, leaving the reason in start_result under this
// start's token. It needs a successful Claim, because Update writes nothing without this process's
// session. A machine with a saved state keeps its state, so the start can be tried again.
void Vm::FailStart(const std::string& message, bool driver_missing) {
  // vrc is the status the message names last ("... (VERR_FILE_NOT_FOUND)").
  std::string vrc = message;
  // Takes the text from the last "VERR_" up to the first character that cannot belong to such a
  // name: "VT-x is not available (VERR_VMX_NO_VMX)" gives VERR_VMX_NO_VMX. A message without one
  // is used whole.
  size_t at = message.rfind("VERR_");
  if (at != std::string::npos) {
    size_t end = message.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", at);
    vrc = message.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  log_.Line("Power up failed (vrc=" + vrc + ", rc=NS_ERROR_FAILURE (0X80004005))");
  double now = WallSeconds();
  Update([&](Machine& m) {
    m.session.reset();
    if (!m.HasSavedState()) m.state = "poweroff";
    m.state_change_time = now;
    m.start_result = {token_, true, false, message, driver_missing};
  });
  CloseListeners();
  _exit(1);
}

void Vm::WriteBanner() {
  struct utsname u;
  uname(&u);
  log_.Line("Log opened " + IsoTime(WallSeconds(), true));
  log_.Line("Build Type: release");
  log_.Line(std::string("OS Product: ") + u.sysname);
  log_.Line(std::string("OS Release: ") + u.release);
  log_.Line("Executable: " + ExecutableDir() + "/VBoxHeadless");
  // The Windows stand-in's process id when it started this process: the id a Windows wrapper
  // can open.
  const char* stand_in = std::getenv("VBOXSIM_INTERNAL_PROCESS_ID");
  log_.Line("Process ID: " + (stand_in ? std::string(stand_in) : std::to_string(getpid())));
  log_.Line("Package type: LINUX_64BITS_GENERIC (vboxsim)");
  log_.Line("VBoxHeadless: comment " + m_.name);
  log_.Line("Session type: headless");
  log_.Line("Machine: '" + m_.name + "' {" + m_.uuid + "}");
  log_.Line("Guest OS type: '" + m_.os_type + "'");
  log_.Line("RAM size: " + SettingValue(m_.hw, "memory") + "MB");
  log_.Line("CPU count: " + SettingValue(m_.hw, "cpus"));
}

// Returns only when the configuration says the hardware support is available; the other cases end
// the process in FailStart. Each message closes with its status name, which FailStart cuts out for
// the log.
void Vm::CheckHardwareVirtualization() {
  if (!SettingOn(m_.hw, "hwvirtex")) {
    log_.Line("vboxsim: hwvirtex off is ignored, hardware virtualization is mandatory");
  }
  const char* message = nullptr;
  switch (cfg_.hwvirt) {
    case HwVirt::kAvailable:
      return;
    case HwVirt::kNone:
      message = "VT-x is not available (VERR_VMX_NO_VMX)";
      break;
    case HwVirt::kNoneAmd:
      message = "AMD-V is not available (VERR_SVM_NO_SVM)";
      break;
    case HwVirt::kDisabled:
      message = "VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)";
      break;
    case HwVirt::kDisabledAmd:
      message = "AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)";
      break;
  }
  log_.Line(std::string("HM: HMR3Init: ") + message);
  log_.Line(std::string("VMSetError: ") + message);
  FailStart(message, false);
}

// Checks the media and the network adapter, chooses what to boot and passes it to the back end.
// The first problem stops it with *error set, which Main turns into a failed start.
bool Vm::PrepareGuest(std::string* error) {
  // Every attached medium must be there and open as VirtualBox opens it (a hard disk for
  // reading and writing). The mediumerr fault fails the first hard disk.
  const char* forced = std::getenv("VBOXSIM_INTERNAL_MEDIUMERR");
  // Both folders are watched even when the machine has no hard disk, because the VM process itself
  // writes the settings and the log.
  std::vector<std::string> watched = {m_.Folder(), m_.LogFolder()};
  for (const StorageController& c : m_.hw.controllers) {
    for (const Attachment& a : c.attachments) {
      // An empty drive has nothing to open.
      if (a.medium_uuid.empty()) continue;
      std::string vrc = IsRegularFile(a.location) ? MediumOpenError(a.location, a.type == "hdd")
                                                  : "VERR_FILE_NOT_FOUND";
      // disk_medium_ stays empty until a hard disk has passed, so the forced error can hit only
      // the first one. A real error found above takes precedence, because vrc is then already set.
      if (vrc.empty() && a.type == "hdd" && disk_medium_.empty() && forced != nullptr &&
          *forced != '\0') {
        vrc = forced;
      }
      if (!vrc.empty()) {
        log_.Line("VD: error " + vrc + " opening image file '" + a.location + "' (" + vrc + ")");
        *error = MediumOpenMessage(a.location, vrc);
        return false;
      }
      if (a.type == "hdd") {
        if (disk_medium_.empty()) disk_medium_ = a.location;
        watched.push_back(a.location);
      }
    }
  }
  disk_watch_.SetPaths(watched);
  if (SettingValue(m_.hw, "nic1") == "bridged") {
    std::string iface = SettingValue(m_.hw, "bridgeadapter1");
    if (std::find(cfg_.bridged.begin(), cfg_.bridged.end(), iface) == cfg_.bridged.end()) {
      *error = "Failed to open/create the internal network 'HostInterfaceNetworking-" + iface +
               "' (VERR_INTNET_FLT_IF_NOT_FOUND)";
      return false;
    }
  }
  // The boot medium: port 0 of "Hard Disk Controller", else the first disk or DVD anywhere.
  std::string boot, floppy_path;
  if (const StorageController* c = m_.hw.FindController("Hard Disk Controller")) {
    const Attachment* a = c->Find(0, 0);
    if (a != nullptr && !a->medium_uuid.empty()) boot = a->location;
  }
  for (const StorageController& c : m_.hw.controllers) {
    for (const Attachment& a : c.attachments) {
      // Fills boot only while it is empty, so the choice made above wins over controller order.
      // Floppies are left out here and reach the back end through their own field.
      if (boot.empty() && !a.medium_uuid.empty() && a.type != "fdd") boot = a.location;
      if (c.bus == "floppy" && a.port == 0 && a.device == 0 && !a.medium_uuid.empty()) {
        floppy_path = a.location;
      }
    }
  }
  GuestStart start;
  start.boot = boot;
  start.floppy = floppy_path;
  // Left empty for a normal start. The session names the file relative to the machine folder, so
  // it has to be resolved first.
  if (restoring_) start.restore_path = m_.Resolve(m_.session->restore_from);
  nic_device_ = NicDeviceName(m_.hw);
  start.nic_device = nic_device_;
  if (!backend_->Prepare(m_, start, error)) return false;
  if (restoring_) {
    log_.Line("SSM: File header: Format 2.0, VirtualBox Version " + cfg_.VersionNumber());
    log_.Line("Changing the VM state from 'LOADING' to 'SUSPENDED'");
  }
  return true;
}

// Called by the loop once startup_deadline_ has passed. It publishes the running state and the
// successful start result, and only then lets the guest run.
void Vm::FinishStartup() {
  startup_pending_ = false;
  // Copied beforehand, because the callback clears restore_from before it compares the two names.
  std::string consumed = restoring_ ? m_.session->restore_from : "";
  double now = WallSeconds();
  Update([&](Machine& m) {
    m.session->state = "running";
    m.session->restore_from.clear();
    // The state file is used up only if it is the machine's own saved state; a restore from
    // another file leaves that file alone. The stored state must change with it, since there is no
    // longer a file to restore.
    if (!consumed.empty() && m.state_file == consumed) {
      RemoveFile(m.Resolve(consumed));
      m.state_file.clear();
      m.state = "poweroff";
    }
    m.state_change_time = now;
    m.start_result = {token_, true, true, "", false};
  });
  state_ = "running";
  if (restoring_) {
    log_.Line("Changing the VM state from 'SUSPENDED' to 'RESUMING'");
    log_.Line("Changing the VM state from 'RESUMING' to 'RUNNING'");
  } else {
    log_.Line("Changing the VM state from 'CREATED' to 'POWERING_ON'");
    log_.Line("Changing the VM state from 'POWERING_ON' to 'RUNNING'");
  }
  log_.Line("Console: Machine state changed to 'Running'");
  // Makes the first disk check due right away.
  next_disk_check_ = MonotonicSeconds();
  backend_->Run();
}

// Ends the VM from whatever state it is in; before startup has finished the log names CREATED. The
// guest is stopped and the sockets are closed before the session is dropped, so whoever sees the
// machine powered off finds its ports released.
void Vm::PowerOff(const std::string& why) {
  const char* from = state_ == "paused"           ? "SUSPENDED"
                     : state_ == "gurumeditation" ? "GURU_MEDITATION"
                     : state_ == "running"        ? "RUNNING"
                                                  : "CREATED";
  log_.Line(std::string("Changing the VM state from '") + from + "' to 'POWERING_OFF'" +
            (why.empty() ? "" : " (" + why + ")"));
  SetLiveState("stopping");
  StopGuest();
  CloseListeners();
  double now = WallSeconds();
  double lock_for = cfg_.lock_after_poweroff_s;
  Update([&](Machine& m) {
    m.session.reset();
    m.state = "poweroff";
    // Still set when a restoring machine is powered off before FinishStartup. Powering off throws
    // that saved state away.
    if (!m.state_file.empty()) {
      RemoveFile(m.Resolve(m.state_file));
      m.state_file.clear();
    }
    m.state_change_time = now;
    // Claim refuses to open a new session until this time. With lock_after_poweroff_s at 2, the
    // machine stays locked for two seconds after the power-off; 0 means no lock.
    m.locked_until = lock_for > 0 ? now + lock_for : 0;
  });
  log_.Line("Changing the VM state from 'POWERING_OFF' to 'OFF'");
  log_.Line("Console: Machine state changed to 'PoweredOff'");
  exit_ = true;
}

// Saves into a new file and, if that works, ends the VM through SavedTo. On failure the earlier
// state comes back: a guest that was running is resumed, a paused one stays paused, and the VM
// process carries on.
bool Vm::SaveState(std::string* error) {
  state_before_saving_ = state_;
  log_.Line(std::string("Changing the VM state from '") +
            (state_ == "paused" ? "SUSPENDED" : "RUNNING") + "' to 'SAVING'");
  SetLiveState("saving");
  // A fresh name for each save, so a failed attempt cannot damage an earlier state file.
  std::string rel = "Snapshots/" + NewUuid() + ".sav";
  if (!backend_->SaveState(m_.Resolve(rel), error)) {
    std::string why;
    // A failed resume is not reported, because the caller needs the error of the save itself.
    if (state_before_saving_ == "running") backend_->Resume(&why);
    SetLiveState(state_before_saving_);
    return false;
  }
  return SavedTo(rel);
}

bool Vm::SavedTo(const std::string& rel) {
  // The state file is complete by now, so the settings never name a file that was not written. As
  // in PowerOff, the session goes last.
  StopGuest();
  CloseListeners();
  double now = WallSeconds();
  Update([&](Machine& m) {
    m.session.reset();
    m.state = "saved";
    m.state_file = rel;
    m.state_change_time = now;
  });
  log_.Line("SSM: Successfully saved the VM state to '" + m_.Resolve(rel) + "'");
  log_.Line("Changing the VM state from 'SAVING' to 'SUSPENDED'");
  log_.Line("Console: Machine state changed to 'Saved'");
  exit_ = true;
  return true;
}

// Records the crash and leaves at once through _exit, which takes the remaining threads down with
// the process, so the guest is not stopped in an orderly way first.
void Vm::Abort() {
  log_.Line("!!! The guest has crashed the VM process: VM aborted");
  double now = WallSeconds();
  Update([&](Machine& m) {
    m.session.reset();
    m.state = "aborted";
    m.state_change_time = now;
  });
  CloseListeners();
  _exit(1);
}

// For the cases where the machine is gone or no longer belongs to this process. It therefore
// writes nothing to the settings file, only a log line, and closes its sockets.
void Vm::ExitQuietly(const std::string& why) {
  log_.Line("vboxsim: " + why + "; the VM process ends");
  CloseListeners();
  _exit(0);
}

// ---------------------------------------------------------------------------------------
// The guest back end

void Vm::StopGuest() {
  // Can run twice in one life, from PowerOff or SavedTo and again at the end of Main, so a back
  // end's Stop() must put up with a second call.
  if (backend_) backend_->Stop();
}

// The bit goes in before the wake; the other way round the loop could wake, find no event and go
// back to sleep.
void Vm::PostEvent(int event) {
  events_.fetch_or(event);
  Wake();
}

// An event that is none of the three named here is treated as a guru meditation.
void Vm::BackendEvent(Event event) {
  PostEvent(event == kPowerOff       ? kEventPowerOff
            : event == kAbort        ? kEventAbort
            : event == kAcpiShutdown ? kEventAcpi
                                     : kEventGuru);
}

// Leaves the check itself to the service thread, which owns the state the check may change.
void Vm::CheckDiskSoon() {
  check_disk_now_ = true;
  Wake();
}

// ---------------------------------------------------------------------------------------
// Service thread

void Vm::OpenListeners() {
  // A failure shows as a negative descriptor, and Main then fails the start. A NAT or remote
  // desktop port that cannot be opened is merely logged, and the VM runs without it.
  ctl_fd_ = ControlListen(m_.ControlSocket());
  if (SettingValue(m_.hw, "nic1") == "nat" && backend_->ServesNatForwards()) {
    for (const NatRule& r : m_.hw.nat_rules) {
      if (r.nic != 1) continue;
      if (r.proto != "tcp") {
        log_.Line("NAT: UDP redirect " + std::to_string(r.host_port) + " ignored by vboxsim");
        continue;
      }
      int fd = ListenTcp(r.host_ip, r.host_port, 16);
      std::string where =
          (r.host_ip.empty() ? "0.0.0.0" : r.host_ip) + ":" + std::to_string(r.host_port);
      if (fd < 0) {
        log_.Line("NAT#0: configuration error: failed to set up redirection of " +
                  std::to_string(r.host_port) + " to " + std::to_string(r.guest_port) +
                  ". Probably a conflict with existing services or other rules "
                  "(VERR_NAT_REDIR_SETUP)");
        continue;
      }
      log_.Line("NAT: set redirect TCP " + where + " -> guest port " +
                std::to_string(r.guest_port));
      listeners_.push_back({fd, r.guest_port, false});
    }
  }
  if (SettingOn(m_.hw, "vrde")) {
    if (!cfg_.extpack_installed) {
      log_.Line("VRDE: no extension pack installed, the remote desktop server is not started");
      return;
    }
    std::string ports = SettingValue(m_.hw, "vrdeport");
    if (ports == "default" || ports == "0") ports = "3389";
    std::string addr = SettingValue(m_.hw, "vrdeaddress");
    // Tries ports in the order given and keeps the first that can be bound: "5000,5010-5012" tries
    // 5000, 5010, 5011 and 5012. A part that is not a number is skipped.
    for (const std::string& part : Split(ports, ',')) {
      std::vector<std::string> range = Split(part, '-');
      int64_t lo = 0, hi = 0;
      if (!ParseInt64(Trim(range[0]), &lo)) continue;
      hi = lo;
      if (range.size() == 2 && !ParseInt64(Trim(range[1]), &hi)) continue;
      // Ports stay within 1 to 65535. A range that starts at 0 or ends before it starts tries
      // nothing.
      for (int64_t p = lo; p <= hi && p > 0 && p < 65536; p++) {
        int fd = ListenTcp(addr, static_cast<int>(p), 4);
        if (fd >= 0) {
          log_.Line("VRDE: TCP server listening on port " + std::to_string(p) + ".");
          listeners_.push_back({fd, 0, true});
          return;
        }
      }
    }
    log_.Line("VRDE: Failed to bind the TCP server on port(s) " + ports +
              " (VERR_NET_ADDRESS_IN_USE)");
  }
}

// May be called repeatedly: the list is emptied and ctl_fd_ goes back to -1, so a second call
// finds nothing to close. The socket file is removed only if this process was listening on it.
void Vm::CloseListeners() {
  for (const Listener& l : listeners_) close(l.fd);
  listeners_.clear();
  if (ctl_fd_ >= 0) {
    close(ctl_fd_);
    ctl_fd_ = -1;
    unlink(m_.ControlSocket().c_str());
  }
}

// Carries out one request on the service thread. The reply starts as a success and the branches
// turn it into a failure. A request with the wrong number of words, such as "cpuexecutioncap"
// alone, ends up as an unknown request.
ControlReply Vm::Handle(const std::string& request) {
  ControlReply r;
  r.ok = true;
  std::vector<std::string> w = SplitWhitespace(request);
  if (w.empty()) {
    r.ok = false;
    r.code = 0x80070057;
    r.message = "empty request";
    return r;
  }
  auto invalid = [&]() {
    r.ok = false;
    r.code = 0x80bb0002;
    r.message = "Invalid machine state: " + VmStateWord(state_);
    return r;
  };
  auto failed = [&](const std::string& why) {
    r.ok = false;
    r.code = 0x80004005;
    r.message = why;
    return r;
  };
  const std::string& op = w[0];
  std::string why;
  if (op == "state") {
    r.data = state_ + "\n";
  } else if (op == "pause") {
    if (state_ != "running") return invalid();
    // The back end goes first, so a refused pause leaves the live state and the log as they were.
    if (!backend_->Pause(&why)) return failed(why);
    SetLiveState("paused");
    log_.Line("Changing the VM state from 'RUNNING' to 'SUSPENDING'");
    log_.Line("Changing the VM state from 'SUSPENDING' to 'SUSPENDED'");
    log_.Line("Console: Machine state changed to 'Paused'");
  } else if (op == "resume") {
    if (state_ != "paused") return invalid();
    if (!backend_->Resume(&why)) return failed(why);
    SetLiveState("running");
    log_.Line("Changing the VM state from 'SUSPENDED' to 'RESUMING'");
    log_.Line("Changing the VM state from 'RESUMING' to 'RUNNING'");
    log_.Line("Console: Machine state changed to 'Running'");
    // A disk that is still full suspends it again at the guest's next write.
    next_disk_check_ = MonotonicSeconds();
  } else if (op == "poweroff") {
    // Sets exit_, but HandleControl still sends the reply, so the caller hears of success after
    // the session has been dropped.
    PowerOff("");
  } else if (op == "savestate") {
    if (state_ != "running" && state_ != "paused") return invalid();
    std::string error;
    if (!SaveState(&error)) {
      r.ok = false;
      r.code = 0x80bb0004;
      r.message = error;
    }
  } else if (op == "acpipowerbutton") {
    if (state_ != "running" && state_ != "paused") return invalid();
    log_.Line("ACPI: power button pressed");
    // With ACPI switched off the press is logged but not passed on, and the request still
    // succeeds.
    if (SettingOn(m_.hw, "acpi") && !backend_->PressPowerButton(&why)) return failed(why);
  } else if (op == "reset") {
    if (state_ != "running" && state_ != "paused" && state_ != "gurumeditation") return invalid();
    bool guru = state_ == "gurumeditation";
    if (!backend_->Reset(&why)) return failed(why);
    log_.Line("Changing the VM state from 'RUNNING' to 'RESETTING'");
    log_.Line("Changing the VM state from 'RESETTING' to 'RUNNING'");
    // A reset ends a guru meditation; in the other states the live state stays as it was.
    if (guru) SetLiveState("running");
  } else if (op == "cpuexecutioncap" && w.size() == 2) {
    int64_t n;
    if (!ParseInt64(w[1], &n) || n < 1 || n > 100) {
      r.ok = false;
      r.code = 0x80070057;
      r.message = "Invalid CPU execution cap value: " + w[1] + " (must be in range [1, 100])";
      return r;
    }
    backend_->SetCpuCap(static_cast<int>(n));
    log_.Line("CPUM: CPU execution cap changed to " + w[1] + "%");
  } else if (op == "setlinkstate1" && w.size() == 2) {
    if (!backend_->SetLink(w[1] == "on", &why)) return failed(why);
    std::string dev = nic_device_.empty() ? "E1k0" : nic_device_;
    // Puts the instance number behind a hash sign: "E1k0" loses its last character and becomes
    // "E1k#0".
    log_.Line(dev.substr(0, dev.size() - 1) + "#0: Link is " + (w[1] == "on" ? "up" : "down"));
  } else if (op == "stats") {
    uint64_t tx, rx;
    backend_->Counters(&rx, &tx);
    // A machine without an adapter reports no byte counters, just the time below.
    if (!nic_device_.empty()) {
      r.data += "/Devices/" + nic_device_ + "/ReceiveBytes bytes " + std::to_string(rx) + "\n";
      r.data += "/Devices/" + nic_device_ + "/TransmitBytes bytes " + std::to_string(tx) + "\n";
      r.data += "/Public/NetAdapter/0/BytesReceived bytes " + std::to_string(rx) + "\n";
      r.data += "/Public/NetAdapter/0/BytesTransmitted bytes " + std::to_string(tx) + "\n";
    }
    // Counts from the start of this process on the steady clock, so 2.5 seconds give 2500000000.
    r.data += "/TM/CPU/00/cNsTotal ns " +
              std::to_string(static_cast<uint64_t>((MonotonicSeconds() - started_mono_) * 1e9)) +
              "\n";
  } else if (op == "snapshot" && w.size() == 2) {
    if (state_ != "running" && state_ != "paused") return invalid();
    const std::string& rel = w[1];
    // The name is taken relative to the machine folder; a leading slash or ".." could point
    // outside it.
    if (rel.empty() || rel[0] == '/' || rel.find("..") != std::string::npos) {
      r.ok = false;
      r.code = 0x80070057;
      r.message = "bad state file name";
      return r;
    }
    std::string previous = state_;
    SetLiveState(cfg_.LiveSnapshotState());
    std::string vrc;
    bool saved = backend_->WriteSnapshot(m_.Resolve(rel), &vrc);
    // Restored before the result is examined, so a failed snapshot does not leave the machine in
    // the snapshotting state.
    SetLiveState(previous);
    if (!saved) {
      r.ok = false;
      r.code = 0x80bb0004;
      r.message = "Failed to save the VM state (" + vrc + ")";
    }
  } else {
    r.ok = false;
    r.code = 0x80070057;
    r.message = "unknown request '" + op + "'";
  }
  return r;
}

// Serves one request per connection and owns fd, which is closed on both paths. A request that
// cannot be read gets no reply.
void Vm::HandleControl(int fd) {
  std::string request;
  if (!ControlReadRequest(fd, &request)) {
    close(fd);
    return;
  }
  ControlReply reply;
  // Until the guest runs, these four requests are let through and the others are refused with the
  // current state named. The two that take arguments are matched by their beginning.
  if (startup_pending_ && request != "poweroff" && request.rfind("cpuexecutioncap", 0) != 0 &&
      request.rfind("setlinkstate1", 0) != 0 && request != "state") {
    reply.code = 0x80bb0002;
    reply.message = "Invalid machine state: " + VmStateWord(state_);
  } else {
    reply = Handle(request);
  }
  ControlWriteReply(fd, reply);
  close(fd);
}

void Vm::HandleEvents() {
  uint64_t v;
  // The eventfd is emptied before events_ is taken. An event posted in between is either picked up
  // now or leaves the eventfd readable for the next pass; the reverse order could swallow the wake
  // and leave its bit behind.
  ssize_t r = read(g_wake_fd, &v, sizeof v);
  (void)r;
  int ev = events_.exchange(0);
  // An abort outranks the other events and does not return. A power-off comes next and makes those
  // after it pointless.
  if (ev & kEventAbort) Abort();
  if (ev & kEventPowerOff) {
    log_.Line("ACPI: The guest powered off");
    PowerOff("guest shutdown");
    return;
  }
  if (ev & kEventAcpi) {
    PowerOff("ACPI power button");
    return;
  }
  if (ev & kEventGuru) {
    // The log tells of the meditation before the state shows it, as the real VM process does.
    log_.Line("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    log_.Line("!!");
    log_.Line("!!         VCPU0: Guru Meditation -2701 (VERR_TRPM_DONT_PANIC)");
    log_.Line("!!");
    log_.Line("Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'");
    log_.Line("Console: Machine state changed to 'Stuck'");
    SetLiveState("gurumeditation");
  }
  if (g_signalled && !exit_) {
    // SIGTERM and friends power the VM off, as VBoxHeadless does.
    PowerOff("signal");
  }
}

// Runs about once a second and ends the process when the files it depends on have gone or no
// longer name it. Identities are compared first, so an unchanged file is not parsed again.
void Vm::Watchdog() {
  if (!IsDirectory(home_.dir)) ExitQuietly("the VirtualBox home is gone");
  FileIdentity id;
  if (!GetFileIdentity(m_.settings_file, &id)) ExitQuietly("the settings file is gone");
  if (!(id == settings_id_)) {
    Machine m;
    std::string error;
    if (LoadMachine(m_.settings_file, &m, &error)) {
      if (!m.session || m.session->pid != getpid()) {
        ExitQuietly("the machine's session was taken away");
      }
      // Accepted only once the file could be read; one that does not load is tried again at the
      // next look. m_ is left alone, since Update reads the file afresh anyway.
      settings_id_ = id;
    }
  }
  FileIdentity reg_id;
  if (!GetFileIdentity(home_.Registry(), &reg_id)) ExitQuietly("the machine is unregistered");
  if (!(reg_id == registry_id_)) {
    Registry reg;
    std::string error;
    if (LoadRegistry(home_, &reg, &error)) {
      if (reg.FindMachineByUuid(m_.uuid) == nullptr) ExitQuietly("the machine is unregistered");
      registry_id_ = reg_id;
    }
  }
  // The idle time counts from the later of process start and the last change to the calls log, so
  // an old log cannot end a VM that has just started. With a timeout of 600 and a last call at
  // 1000, the VM is powered off once the clock passes 1600. Zero turns this off.
  if (cfg_.orphan_timeout_s > 0) {
    FileIdentity calls;
    double last = started_at_;
    if (GetFileIdentity(home_.CallsLog(), &calls)) {
      last = std::max(last, static_cast<double>(calls.mtime_ns) / 1e9);
    }
    if (WallSeconds() - last > cfg_.orphan_timeout_s) {
      PowerOff("no VBoxManage call for " + FormatDouble(cfg_.orphan_timeout_s, 0) + " s");
    }
  }
}

// Brings together failed log writes, the watched paths and the fault rules, which are consulted
// only if the first two found room. A full disk suspends the VM; otherwise a reserve that was lost
// is taken back.
void Vm::WatchDisk() {
  if (int err = log_.TakeWriteError()) disk_watch_.NoteWriteError(err);
  std::string where;
  bool full = disk_watch_.Full(&where);
  if (!full) {
    // The fault rule: the disk is full at this look.
    std::optional<FaultRule> f = TakeFault(home_, kVmProcessCommand, {name_, m_.uuid});
    if (f && f->action == FaultAction::kDiskFull) {
      full = true;
      where = "the diskfull fault rule";
    }
  }
  if (full) {
    SuspendOnFullDisk(where);
  } else if (!reserve_.held()) {
    reserve_.Retake();  // room again: hold back the space for the next full disk
  }
}

void Vm::SuspendOnFullDisk(const std::string& where) {
  std::string why;
  if (!backend_->Pause(&why)) log_.Line("vboxsim: " + why);
  // The lines and the state must get out although the disk is full.
  reserve_.Release();
  // A machine without a hard disk still needs a file to name in the message.
  std::string medium = disk_medium_.empty() ? m_.settings_file : disk_medium_;
  std::string message = "The I/O cache encountered an error while updating data in medium \"" +
                        medium +
                        "\" (rc=VERR_DISK_FULL). Make sure there is enough free space "
                        "on the disk and that the disk is working properly. Operation can be "
                        "resumed afterwards.";
  log_.Line("vboxsim: the disk is full (" + where + ")");
  log_.Line("AIOMgr: I/O error writing medium '" + medium + "' (rc=VERR_DISK_FULL)");
  log_.Line("VM: Raising runtime error 'BLKCACHE_IOERR' (fFlags=0x6)");
  log_.Line("Changing the VM state from 'RUNNING' to 'SUSPENDING'");
  log_.Line("Changing the VM state from 'SUSPENDING' to 'SUSPENDED'");
  log_.Line("Console: VM runtime error: fatal=false, errorID=BLKCACHE_IOERR message=\"" + message +
            "\"");
  log_.Line("Console: Machine state changed to 'Paused'");
  SetLiveState("paused");
  // If the space cannot be held again yet, WatchDisk tries once more when it finds room.
  reserve_.Retake();
  // Discards the error, so that it does not suspend the VM a second time after a resume.
  log_.TakeWriteError();  // these lines tell of the full disk already
}

// Waits on the eventfd, the control socket and the TCP listeners, and does the timed work in
// between: ending the startup, the watchdog and the disk check. Each wait lasts until the earliest
// of these is due.
void Vm::ServiceLoop() {
  double next_watch = MonotonicSeconds() + 1.0;
  while (!exit_) {
    // Rebuilt on each pass, because handling a request can close sockets. The order of eventfd,
    // control socket and listeners must match the way k walks through the list below.
    std::vector<pollfd> fds;
    fds.push_back({g_wake_fd, POLLIN, 0});
    if (ctl_fd_ >= 0) fds.push_back({ctl_fd_, POLLIN, 0});
    for (const Listener& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
    double now = MonotonicSeconds();
    double until = next_watch;
    if (startup_pending_) until = std::min(until, startup_deadline_);
    if (!startup_pending_ && state_ == "running") until = std::min(until, next_disk_check_);
    // The cast cuts off fractions, so one millisecond is added: with 0.4 ms left the timeout is 1,
    // where 0 would keep the loop spinning until the time comes. An overdue time gives 0.
    int timeout = std::max(0, static_cast<int>((until - now) * 1000) + 1);
    int n = poll(fds.data(), fds.size(), timeout);
    // A signal interrupts poll() with EINTR; the next pass then finds the eventfd that OnSignal
    // wrote to.
    if (n < 0 && errno != EINTR) break;
    now = MonotonicSeconds();
    // Done before requests are handled, so one that arrives just at the deadline already finds the
    // VM running.
    if (startup_pending_ && now >= startup_deadline_) FinishStartup();
    if (n > 0) {
      if (fds[0].revents & POLLIN) HandleEvents();
      if (exit_) break;
      size_t k = 1;
      if (ctl_fd_ >= 0) {
        if (fds[k].revents & POLLIN) {
          int c;
          // Takes clients until none is waiting, which relies on accept4 failing rather than
          // blocking. exit_ and ctl_fd_ are tested each time because the request just handled may
          // have closed the socket.
          while (!exit_ && ctl_fd_ >= 0 &&
                 (c = accept4(ctl_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
            HandleControl(c);
          }
        }
        k++;
      }
      if (exit_) break;
      for (size_t i = 0; k < fds.size() && i < listeners_.size(); i++, k++) {
        if (!(fds[k].revents & POLLIN)) continue;
        // On Linux the accepted socket does not inherit the listener's non-blocking mode, so the
        // back end receives a blocking one.
        int c = accept4(listeners_[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (listeners_[i].rdp) {
          backend_->RemoteDisplay(c);
        } else if (state_ != "running") {
          // With the guest not running there is nobody to answer a forwarded connection, so it is
          // dropped at once.
          close(c);
        } else {
          backend_->ServeForward(c, listeners_[i].guest_port);
        }
      }
    }
    if (!exit_ && now >= next_watch) {
      Watchdog();
      next_watch = now + 1.0;
    }
    // Moves the check up to this pass. If the VM is not running, the check stays due until it is.
    if (check_disk_now_.exchange(false)) next_disk_check_ = now;
    // A paused VM is not checked, so one suspended by a full disk stays quiet until it is resumed.
    if (!exit_ && !startup_pending_ && state_ == "running" && now >= next_disk_check_) {
      WatchDisk();
      next_disk_check_ = now + 1.0;
    }
  }
}

// The order matters: FailStart reports through the session, so Claim comes first, and the log
// opens after it because its folder comes from the claimed machine. A failed claim returns its
// code; later start failures end the process and do not return.
int Vm::Main(const std::string& key) {
  started_at_ = WallSeconds();
  started_mono_ = MonotonicSeconds();
  int rc = Claim(key);
  if (rc != 0) return rc;
  // A distribution's VM process fails to open the driver before it has a log.
  if (!cfg_.vboxdrv_loaded && cfg_.IsDistributionBuild())
    FailStart("VERR_VM_DRIVER_NOT_INSTALLED", true);
  std::string rev = cfg_.revision.empty() ? "" : " r" + cfg_.revision;
  log_.Open(m_.LogFolder(), "VirtualBox VM " + cfg_.BannerVersion() + rev + " linux.amd64 (" +
                                cfg_.Profile().build_date + ") release log");
  WriteBanner();
  if (!cfg_.vboxdrv_loaded) {
    log_.Line(
        "VERR_VM_DRIVER_NOT_INSTALLED: The support driver is not installed. On linux, "
        "open returned ENOENT.");
    FailStart("VERR_VM_DRIVER_NOT_INSTALLED", true);
  }
  CheckHardwareVirtualization();
  const char* starterr = std::getenv("VBOXSIM_INTERNAL_STARTERR");
  if (starterr != nullptr && *starterr != '\0') {
    log_.Line(std::string("VMSetError: ") + starterr);
    FailStart(starterr, false);
  }
  // Created only after the host checks have passed; the back end keeps reporting to this object
  // through its callbacks.
  backend_ =
      cfg_.backend_qemu ? NewQemuBackend(cfg_, &log_, this) : NewScriptBackend(cfg_, &log_, this);
  std::string error;
  if (!PrepareGuest(&error)) {
    log_.Line("VMSetError: " + error);
    FailStart(error, false);
  }
  OpenListeners();
  if (ctl_fd_ < 0)
    FailStart("Failed to create the control socket (VERR_NET_ADDRESS_IN_USE)", false);
  // Space that Update and SuspendOnFullDisk give up when the state must be written to a full disk.
  // 256 << 10 is 262144.
  reserve_.Hold(m_.Folder(), 256 << 10);
  // Startup is a wait inside the loop, so requests such as poweroff are answered meanwhile. With
  // startup_s at 2, FinishStartup runs about two seconds from here.
  startup_deadline_ = MonotonicSeconds() + cfg_.startup_s;
  ServiceLoop();
  // Needed when the loop ended on a poll() error; after a power-off or a save this repeats work
  // already done.
  StopGuest();
  CloseListeners();
  return 0;
}

}  // namespace

// Returns 2 when no machine is named and 1 when the home cannot be resolved; once the VM object
// exists, the process leaves through _exit. Arguments it does not know are ignored.
int VmProcessMain(int argc, char** argv) {
  std::string key, comment;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--startvm" || a == "-s") && i + 1 < argc) {
      key = argv[++i];
    } else if ((a == "--comment" || a == "-c") && i + 1 < argc) {
      comment = argv[++i];
    } else if (a == "--vrde" && i + 1 < argc) {
      // Steps over the option's value, so that it is not read as an option itself.
      ++i;
    }
  }
  if (key.empty()) {
    std::fprintf(stderr, "Usage: VBoxHeadless --startvm <name|uuid> [--comment <text>]\n");
    return 2;
  }
  Home home;
  std::string error;
  if (!ResolveHome(&home, &error)) {
    std::fprintf(stderr, "VBoxHeadless: %s\n", error.c_str());
    return 1;
  }
  // Whoever started us may be waiting on a pipe: hold no inherited descriptor.
  CloseDescriptorsFrom(3);
  // A long-running process that stayed in its caller's directory would keep that file system from
  // being unmounted.
  if (chdir("/") != 0) return 1;
  // Created after the inherited descriptors are closed, which would have closed this one too, and
  // before the handlers are installed, so that a signal can wake the loop from the start.
  g_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // A client that hangs up before its reply is written then causes a write error instead of
  // killing the VM process.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  Config cfg = LoadConfig(home);
  SetKeepsAbortedSavedState(cfg.HasAbortedSaved());
  Vm vm(home, cfg);
  int rc = vm.Main(key);
  // _exit does not flush stdio, so that is done here. It also skips the destructors, so vm is not
  // torn down while back-end threads may still refer to it.
  std::fflush(nullptr);
  _exit(rc);
}

}  // namespace vboxsim
