// The guest back end over the guest script (guest.h): the guest runs on a thread of the VM
// process, writes into the shared folder through it, and a NAT port forward is a small HTTP
// page the VM process serves as the guest's.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "standins/vboxsim/guest.h"
#include "standins/vboxsim/guest_backend.h"
#include "standins/vboxsim/guest_script.h"
#include "standins/vboxsim/host_disk.h"
#include "standins/vboxsim/settings.h"
#include "standins/vboxsim/shared_folder.h"
#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

// Adapter between the VM process and a Guest object: calls from the process are forwarded to
// guest_, and the guest's own events and log lines travel back through the GuestHost callbacks to
// host_ and log_. Prepare creates the guest, so it has to succeed before Run, Pause, SaveState or
// ServeForward is used. The config, log and host are borrowed and must outlive this object.
class ScriptBackend : public GuestBackend, public GuestHost {
 public:
  ScriptBackend(const Config& cfg, VmLog* log, GuestBackendHost* host)
      : cfg_(cfg), log_(log), host_(host) {}

  bool Prepare(const Machine& m, const GuestStart& start, std::string* error) override;
  void Run() override;
  bool Pause(std::string*) override {
    guest_->Pause();
    return true;
  }
  bool Resume(std::string*) override {
    guest_->Resume();
    return true;
  }
  bool Reset(std::string*) override {
    guest_->Reset();
    return true;
  }
  // The guest itself is not told about the button; only the host hears of it, as kAcpiShutdown.
  bool PressPowerButton(std::string*) override {
    host_->BackendEvent(GuestBackendHost::kAcpiShutdown);
    return true;
  }
  void SetCpuCap(int percent) override { guest_->SetCpuCap(percent); }
  bool SetLink(bool up, std::string*) override {
    guest_->SetLinkUp(up);
    return true;
  }
  void Counters(uint64_t* received, uint64_t* sent) override { guest_->Counters(received, sent); }
  bool SaveState(const std::string& path, std::string* error) override;
  bool WriteSnapshot(const std::string& path, std::string* vrc) override;
  // The null check lets Stop be called when Prepare has not created a guest.
  void Stop() override {
    if (guest_) guest_->Stop();
  }
  bool ServesNatForwards() const override { return true; }
  void ServeForward(int fd, int guest_port) override;
  // There is no display to join, but the descriptor is handed over with the call, so it is closed
  // here.
  void RemoteDisplay(int fd) override { close(fd); }

 private:
  // ---- the guest's callbacks (guest thread) ----
  void GuestLogLine(std::string_view line) override { log_->Line(line); }
  bool GuestWrite(const std::string& file, const std::string& text, bool append) override;
  void GuestEvent(Event event) override;

  void ServeHttp(int fd, int guest_port);

  const Config& cfg_;
  VmLog* const log_;
  GuestBackendHost* const host_;
  std::unique_ptr<Guest> guest_;
  GuestState initial_;  // where the guest starts: a fresh boot or the restored state
  std::string name_;    // the machine's name, for the page of the port forwards
  std::string snapshot_folder_;
  // Stays empty when the machine has no writable folder named "shared"; GuestWrite then fails
  // every write.
  std::string shared_root_;
  std::set<std::string> failed_writes_;  // guest thread only
  // Raised by ServeForward and lowered on the ServeHttp threads, hence atomic.
  std::atomic<int> http_active_{0};
};

// A missing script or a missing shared folder is only logged; the one failure is a saved state
// that cannot be read or parsed.
bool ScriptBackend::Prepare(const Machine& m, const GuestStart& start, std::string* error) {
  name_ = m.name;
  snapshot_folder_ = m.SnapshotFolder();
  const std::string& boot = start.boot;
  std::string text;
  GuestScript script;
  bool has_script = false;
  // Up to 4 MiB (4 << 20 bytes) of the medium are asked for, so a large disk image is not loaded
  // whole just to find out that it holds no script.
  if (!boot.empty() && ReadFileHead(boot, 4u << 20, &text) && IsGuestScript(text)) {
    script = ParseGuestScript(text);
    has_script = true;
    log_->Line("vboxsim: guest script '" + boot + "' with " +
               std::to_string(script.commands.size()) + " commands, " +
               FormatDouble(script.total_work, 3) + " s of work");
    for (const std::string& e : script.errors) log_->Line("vboxsim: guest script error " + e);
  } else {
    log_->Line("vboxsim: boot medium holds no guest script; the guest idles");
  }
  for (const SharedFolder& f : m.hw.shared_folders) {
    if (f.name == "shared" && f.writable) shared_root_ = f.host_path;
  }
  for (const SharedFolder& f : m.hw.shared_folders) {
    if (!IsDirectory(f.host_path)) {
      log_->Line("VMMDev: Shared folder '" + f.name + "': host path '" + f.host_path +
                 "' does not exist (VERR_FILE_NOT_FOUND)");
    }
  }
  // The script is moved away here, so everything that reads it, such as the log lines above, must
  // come earlier.
  guest_ = std::make_unique<Guest>(std::move(script), has_script, start.floppy, this);
  // Clamped while still 64 bits wide, so the cast cannot truncate: 250 becomes 100 and 0 becomes
  // 1.
  guest_->SetCpuCap(
      static_cast<int>(std::clamp<int64_t>(SettingInt(m.hw, "cpuexecutioncap"), 1, 100)));
  guest_->SetWorkLoad(cfg_.work_cpu_percent);
  guest_->SetLinkUp(SettingOn(m.hw, "cableconnected1"));
  guest_->SetNicPresent(!start.nic_device.empty());
  if (!start.restore_path.empty()) {
    std::string saved;
    const std::string& path = start.restore_path;
    if (!ReadFile(path, &saved, 1 << 20) || !ParseGuestState(saved, &initial_)) {
      *error = "Failed to load the saved state '" + path + "' (VERR_SSM_INTEGRITY)";
      return false;
    }
  }
  return true;
}

void ScriptBackend::Run() {
  // A broken script is a guest that crashes at once.
  if (!guest_->script().errors.empty()) host_->BackendEvent(GuestBackendHost::kGuru);
  guest_->Start(initial_);
}

// The guest is paused first so that the state does not move on while it is saved. Nothing here
// resumes it, so it stays paused after a failure too.
bool ScriptBackend::SaveState(const std::string& path, std::string* error) {
  guest_->Pause();
  std::string text = SerializeGuestState(guest_->Save());
  MakeDirs(snapshot_folder_, 0755);
  if (!WriteFileAtomic(path, text, 0600)) {
    std::string vrc = IsDiskFullError(errno) ? "VERR_DISK_FULL" : "VERR_WRITE_ERROR";
    host_->NoteWriteError(errno);
    *error = "Failed to save the machine state to '" + path + "' (" + vrc + ")";
    return false;
  }
  return true;
}

// Unlike SaveState, this does not pause the guest. The state is captured before the configured
// delay, so what the guest does during the delay is not in the file.
bool ScriptBackend::WriteSnapshot(const std::string& path, std::string* vrc) {
  std::string text = SerializeGuestState(guest_->Save());
  if (cfg_.snapshot_s > 0) SleepSeconds(cfg_.snapshot_s);
  MakeDirs(snapshot_folder_, 0755);
  bool saved = WriteFileAtomic(path, text, 0600);
  *vrc = !saved && IsDiskFullError(errno) ? "VERR_DISK_FULL" : "VERR_WRITE_ERROR";
  if (!saved) host_->NoteWriteError(errno);
  log_->Line(saved ? "SSM: Successfully saved the VM state to '" + path + "'"
                   : "SSM: Failed to save the VM state to '" + path + "' (" + *vrc + ")");
  return saved;
}

// Anything other than a power-off or an abort is reported as kGuru.
void ScriptBackend::GuestEvent(Event event) {
  host_->BackendEvent(event == kPowerOff ? GuestBackendHost::kPowerOff
                      : event == kAbort  ? GuestBackendHost::kAbort
                                         : GuestBackendHost::kGuru);
}

bool ScriptBackend::GuestWrite(const std::string& file, const std::string& text, bool append) {
  // With no shared root the write is skipped and errno is not set, so an old "disk full" value
  // would otherwise trigger the disk check below.
  errno = 0;
  bool ok = !shared_root_.empty() && SharedFolderWrite(shared_root_, file, text, append);
  if (!ok && IsDiskFullError(errno)) {
    // The guest sees the error; the VM is suspended only if its own disks are full too.
    host_->CheckDiskSoon();
  }
  // insert().second is true only the first time a name fails, so a guest that retries the same
  // file does not flood the log.
  if (!ok && failed_writes_.insert(file).second) {
    log_->Line("VMMDev: Guest Log: vboxsim: cannot write '" + file + "' to the shared folder" +
               (shared_root_.empty() ? " (no writable shared folder named 'shared')" : ""));
  }
  return ok;
}

// Takes over fd: it is closed here when the cable is unplugged or 16 replies are already running,
// otherwise by ServeHttp.
void ScriptBackend::ServeForward(int fd, int guest_port) {
  if (!guest_->LinkUp() || http_active_ >= 16) {
    close(fd);
    return;
  }
  // Counted before the thread starts, so the next call already sees this connection.
  http_active_++;
  std::thread(&ScriptBackend::ServeHttp, this, fd, guest_port).detach();
}

// The request is never interpreted; whatever arrives, even nothing, is answered with the same
// page.
void ScriptBackend::ServeHttp(int fd, int guest_port) {
  std::string request;
  char buf[2048];
  // One deadline for the whole request, so a client sending a byte per second is still answered
  // after about 2 seconds.
  double deadline = MonotonicSeconds() + 2.0;
  // The size is tested before each read, so the request can reach at most 16383 + 2048 = 18431
  // bytes.
  while (request.find("\r\n\r\n") == std::string::npos &&
         request.find("\n\n") == std::string::npos && request.size() < 16384) {
    double left = deadline - MonotonicSeconds();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // The added millisecond keeps a remainder such as 0.0004 s from becoming a zero timeout.
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string body = "<html><head><title>vboxsim guest " + name_ + "</title></head><body><h1>" +
                     name_ + "</h1><p>guest port " + std::to_string(guest_port) +
                     "</p></body></html>\n";
  std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // Counted before the reply leaves, so whoever got the page also sees the bytes.
  guest_->AddTraffic(request.size(), reply.size());
  std::string_view rest = reply;
  int flags = fcntl(fd, F_GETFL);
  // Back to blocking mode, so send waits for a slow client instead of failing with EAGAIN and
  // cutting the page short.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a vanished client into an error return; a SIGPIPE could end the whole VM
    // process.
    ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
  http_active_--;
}

}  // namespace

// ScriptBackend is local to this file, so other code gets one only through this function and sees
// just the GuestBackend interface.
std::unique_ptr<GuestBackend> NewScriptBackend(const Config& cfg, VmLog* log,
                                               GuestBackendHost* host) {
  return std::make_unique<ScriptBackend>(cfg, log, host);
}

}  // namespace vboxsim
