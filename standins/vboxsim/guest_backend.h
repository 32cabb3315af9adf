// The guest side of a running VM, as VBoxHeadless drives it: the guest script (script back end,
// guest.h) or a real guest in QEMU (`backend = qemu`, qemu_machine.h). The VM process keeps the
// session, the machine's states, the log lines of VirtualBox's state changes and the control
// socket; a back end does what the guest does and reports what the guest did.
//
// Thread-safety: the methods are for the VM process's service thread; the host's callbacks may
// come from any thread.
#ifndef STANDINS_VBOXSIM_GUEST_BACKEND_H_
#define STANDINS_VBOXSIM_GUEST_BACKEND_H_

#include <cstdint>
#include <memory>
#include <string>

#include "standins/vboxsim/config.h"
#include "standins/vboxsim/store.h"
#include "standins/vboxsim/vm_log.h"

namespace vboxsim {

// What a back end needs from its VM process.
class GuestBackendHost {
 public:
  // The guest powered off, crashed the VM process, hit a guru meditation, or shuts down on the
  // ACPI power button.
  enum Event { kPowerOff, kAbort, kGuru, kAcpiShutdown };
  virtual ~GuestBackendHost() = default;
  virtual void BackendEvent(Event event) = 0;
  // A write of the VM's own files failed with `err` (service thread).
  virtual void NoteWriteError(int err) = 0;
  // The guest met a full disk: the VM process looks at its disks at once.
  virtual void CheckDiskSoon() = 0;
};

// Where the VM process found the guest at its start.
struct GuestStart {
  std::string boot;          // the boot medium, or empty
  std::string floppy;        // the image in the floppy drive, or empty
  std::string restore_path;  // the saved state to resume (absolute), or empty for a fresh boot
  std::string nic_device;    // the first adapter's device ("E1k0", ...), or empty without one
};

class GuestBackend {
 public:
  virtual ~GuestBackend() = default;

  // Makes the guest ready to run from the machine's settings, stopped; loads the saved state
  // when `start.restore_path` is set. On failure *error is the start's error message.
  virtual bool Prepare(const Machine& m, const GuestStart& start, std::string* error) = 0;
  // Lets the prepared guest run (the end of the start-up).
  virtual void Run() = 0;
  // On failure *why says what went wrong; the guest is then as it was.
  virtual bool Pause(std::string* why) = 0;
  virtual bool Resume(std::string* why) = 0;
  virtual bool Reset(std::string* why) = 0;
  // The ACPI power button of a machine with ACPI on.
  virtual bool PressPowerButton(std::string* why) = 0;
  virtual void SetCpuCap(int percent) = 0;
  virtual bool SetLink(bool up, std::string* why) = 0;
  // The bytes the first adapter received and sent.
  virtual void Counters(uint64_t* received, uint64_t* sent) = 0;
  // savestate: stops the guest and writes its state to `path`. On failure *error is the
  // command's error message; the guest is left paused.
  virtual bool SaveState(const std::string& path, std::string* error) = 0;
  // A live snapshot's state file at `path`; the guest keeps its run state. Logs the outcome;
  // on failure *vrc is the status the reply names.
  virtual bool WriteSnapshot(const std::string& path, std::string* vrc) = 0;
  // Ends the guest without reporting it as the guest's doing. Idempotent.
  virtual void Stop() = 0;

  // Whether the VM process listens on the NAT port forwards and hands each connection to
  // ServeForward(); false when the back end forwards them in its own network stack.
  virtual bool ServesNatForwards() const = 0;
  // A connection to a NAT port forward of a running VM, for guest port `guest_port`. Takes the
  // descriptor.
  virtual void ServeForward(int fd, int guest_port) = 0;
  // A connection to the remote desktop port. Takes the descriptor.
  virtual void RemoteDisplay(int fd) = 0;
};

// The back end over the guest script. `cfg`, `log` and `host` must outlive it.
std::unique_ptr<GuestBackend> NewScriptBackend(const Config& cfg, VmLog* log,
                                               GuestBackendHost* host);
// The back end over QEMU. `cfg`, `log` and `host` must outlive it.
std::unique_ptr<GuestBackend> NewQemuBackend(const Config& cfg, VmLog* log, GuestBackendHost* host);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_GUEST_BACKEND_H_
