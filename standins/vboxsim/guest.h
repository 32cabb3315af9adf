// The guest of a running VM: interprets its guest script on a thread of its own, burning real
// CPU for `work` (within the CPU cap), letting guest time pass for `sleep` and `floppy`, and
// stopping dead while paused or frozen for a snapshot.
//
// Thread-safety: every public method may be called from any thread except the guest's own;
// the host's callbacks run on the guest thread.
#ifndef STANDINS_VBOXSIM_GUEST_H_
#define STANDINS_VBOXSIM_GUEST_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "standins/vboxsim/guest_script.h"

namespace vboxsim {

// What the guest needs from its VM.
class GuestHost {
 public:
  enum Event { kPowerOff, kAbort, kGuru };
  virtual ~GuestHost() = default;
  virtual void GuestLogLine(std::string_view line) = 0;  // a raw VBox.log line
  // Writes into the shared folder; false when the guest may not.
  virtual bool GuestWrite(const std::string& file, const std::string& text, bool append) = 0;
  // The script reached poweroff, abort or guru; the guest thread then waits for Stop().
  virtual void GuestEvent(Event event) = 0;
};

class Guest {
 public:
  // `script` may be empty (a medium without a script: the guest idles). `floppy_path` is the
  // image in the floppy drive, or empty.
  Guest(GuestScript script, bool has_script, std::string floppy_path, GuestHost* host);
  ~Guest();
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  // Starts the guest thread at `state` (a fresh boot or a restored saved state).
  void Start(const GuestState& state);
  // Returns once the guest computes nothing any more / runs again.
  void Pause();
  void Resume();
  // A consistent copy of the guest's state; a running guest is frozen while it is taken.
  GuestState Save();
  // A hard reset: the script starts again (the adapter's counters stay).
  void Reset();
  // Ends the guest thread. Idempotent.
  void Stop();

  void SetCpuCap(int percent) {
    cap_ = percent;
    cv_.notify_all();
  }
  // The share of `work` burnt on the host's CPU (1..100); the guest's time runs as at 100.
  void SetWorkLoad(int percent) { work_load_ = percent; }
  void SetLinkUp(bool up) { link_up_ = up; }
  bool LinkUp() const { return link_up_; }
  void SetNicPresent(bool present) { nic_present_ = present; }
  // Traffic of the NAT port forwards.
  void AddTraffic(uint64_t received, uint64_t sent);
  void Counters(uint64_t* received, uint64_t* sent);

  const GuestScript& script() const { return script_; }

 private:
  enum class Mode { kRunning, kPaused, kFrozen, kStopping };

  void Main();
  bool WaitRunnable(std::unique_lock<std::mutex>& lk);
  void SetMode(Mode mode);
  void Report(const GuestCommand& c);
  void StepWork(std::unique_lock<std::mutex>& lk, const GuestCommand& c);
  void StepWait(std::unique_lock<std::mutex>& lk, const GuestCommand& c);

  const GuestScript script_;
  const bool has_script_;
  const std::string floppy_path_;
  GuestHost* const host_;

  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kPaused;
  bool busy_ = false;  // the guest thread computes outside the lock
  GuestState state_;
  double period_start_ = 0;  // CPU cap accounting: current period and CPU used in it
  double period_used_ = 0;
  std::atomic<int> cap_{100};
  std::atomic<int> work_load_{100};
  std::atomic<bool> link_up_{true};
  std::atomic<bool> nic_present_{true};
  std::thread thread_;
};

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_GUEST_H_
