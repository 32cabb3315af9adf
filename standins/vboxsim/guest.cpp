/*
 * Runs a guest's script on its own thread, one command at a time, while other threads pause, save,
 * reset or stop it. mu_ guards the state and the mode, and cv_ carries mode changes to the thread
 * and the end of a computation back. The thread gives up mu_ only while it waits or burns CPU, so
 * host callbacks run with it held and must not call methods here that lock it. Position and time
 * left live in state_, so a saved copy passed to Start goes on in the middle of a command.
 */
#include "standins/vboxsim/guest.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "standins/vboxsim/guest_floppy.h"
#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

constexpr double kCapPeriod = 0.05;  // the CPU cap is kept within each 50 ms
constexpr double kChunk = 0.002;     // longest computation between two looks at the mode

double ThreadCpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Computes for `seconds` of this thread's CPU time (less when the thread gets no CPU for
// a long while). Returns the CPU time used.
double BurnCpu(double seconds) {
  double start = ThreadCpuSeconds();
  // A starved thread gives up on wall time: for 2 ms of work, after 60 ms.
  double wall_limit = MonotonicSeconds() + seconds * 20 + 0.02;
  static thread_local uint64_t x = 0x9E3779B97F4A7C15ull;
  for (;;) {
    for (int i = 0; i < 20000; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    double used = ThreadCpuSeconds() - start;
    if (used >= seconds || MonotonicSeconds() > wall_limit) return used;
  }
}

}  // namespace

Guest::Guest(GuestScript script, bool has_script, std::string floppy_path, GuestHost* host)
    : script_(std::move(script)),
      has_script_(has_script),
      floppy_path_(std::move(floppy_path)),
      host_(host) {}

Guest::~Guest() { Stop(); }

void Guest::Start(const GuestState& state) {
  std::lock_guard<std::mutex> lk(mu_);
  state_ = state;
  // A state from a longer script lands at the end, which counts as finished.
  if (has_script_ && state_.pc > script_.commands.size()) state_.pc = script_.commands.size();
  mode_ = Mode::kRunning;
  thread_ = std::thread(&Guest::Main, this);
}

void Guest::SetMode(Mode mode) {
  std::unique_lock<std::mutex> lk(mu_);
  // Stopping holds until Reset or Start makes a new thread; a late Resume must not undo it.
  if (mode_ == Mode::kStopping) return;
  mode_ = mode;
  cv_.notify_all();
  // Waits until no computation runs outside the lock, but at most 5 seconds.
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return !busy_; });
}

void Guest::Pause() { SetMode(Mode::kPaused); }

void Guest::Resume() { SetMode(Mode::kRunning); }

GuestState Guest::Save() {
  Mode before;
  {
    std::lock_guard<std::mutex> lk(mu_);
    before = mode_;
  }
  // A paused guest stays as it is; only a running one is frozen and later let go again.
  if (before == Mode::kRunning) SetMode(Mode::kFrozen);
  GuestState copy;
  {
    std::lock_guard<std::mutex> lk(mu_);
    copy = state_;
  }
  if (before == Mode::kRunning) SetMode(Mode::kRunning);
  return copy;
}

void Guest::Reset() {
  // Read before Stop, which overwrites the mode.
  Mode before;
  {
    std::lock_guard<std::mutex> lk(mu_);
    before = mode_;
  }
  Stop();
  std::lock_guard<std::mutex> lk(mu_);
  GuestState fresh;
  // Traffic counters go on across a reset; the script starts over.
  fresh.tx_bytes = state_.tx_bytes;
  fresh.rx_bytes = state_.rx_bytes;
  state_ = fresh;
  mode_ = before == Mode::kPaused ? Mode::kPaused : Mode::kRunning;
  thread_ = std::thread(&Guest::Main, this);
}

void Guest::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    mode_ = Mode::kStopping;
  }
  cv_.notify_all();
  // Joined without mu_, which the thread needs to see the new mode and leave.
  if (thread_.joinable()) thread_.join();
}

void Guest::AddTraffic(uint64_t received, uint64_t sent) {
  std::lock_guard<std::mutex> lk(mu_);
  state_.rx_bytes += received;
  state_.tx_bytes += sent;
}

void Guest::Counters(uint64_t* received, uint64_t* sent) {
  std::lock_guard<std::mutex> lk(mu_);
  *received = state_.rx_bytes;
  *sent = state_.tx_bytes;
}

bool Guest::WaitRunnable(std::unique_lock<std::mutex>& lk) {
  while (mode_ == Mode::kPaused || mode_ == Mode::kFrozen) cv_.wait(lk);
  return mode_ != Mode::kStopping;
}

void Guest::Report(const GuestCommand& c) {
  if (c.file.empty() || script_.total_work <= 0) return;
  // With 40 s of work in the script, 10 s done gives 0.25.
  double fraction = std::min(1.0, state_.work_done / script_.total_work);
  host_->GuestWrite(c.file, FormatDouble(fraction, 6) + "\n", true);
}

void Guest::StepWork(std::unique_lock<std::mutex>& lk, const GuestCommand& c) {
  // Below zero means the command has not begun. A restored state with time left skips this and
  // goes on where it was.
  if (state_.remaining < 0) {
    state_.remaining = c.seconds;
    state_.next_progress = state_.work_done + c.every;
  }
  if (state_.remaining > 0) {
    double now = MonotonicSeconds();
    if (now - period_start_ >= kCapPeriod) {
      period_start_ = now;
      period_used_ = 0;
    }
    // A cap of 40 allows 20 ms in each 50 ms; what is not used does not carry over.
    double allowed = kCapPeriod * cap_.load() / 100.0 - period_used_;
    if (allowed <= 1e-6) {
      cv_.wait_for(lk, std::chrono::duration<double>(period_start_ + kCapPeriod - now));
      return;
    }
    const double load = work_load_.load() / 100.0;
    // The chunk and the time remaining are guest time. At a load of 0.25 a full chunk is 8 ms: 2
    // ms burnt and 6 ms waited. load divides here, so it must be above 0.
    double chunk = std::min({allowed, kChunk / load, state_.remaining});
    busy_ = true;
    lk.unlock();
    double used = BurnCpu(chunk * load);
    lk.lock();
    busy_ = false;
    cv_.notify_all();
    // A light guest (work_cpu_percent) waits out the rest of the chunk: guest time passes at
    // the same pace, the host's CPU is spared. A pause or a snapshot ends the wait early.
    if (load < 1) {
      double t0 = MonotonicSeconds();
      double rest = used / load - used;
      cv_.wait_for(lk, std::chrono::duration<double>(rest));
      used += std::min(rest, MonotonicSeconds() - t0);
    }
    period_used_ += used;
    state_.remaining -= used;
    state_.work_done += used;
    // One chunk can pass several marks. c.every must be above 0 for the loop to end, and the last
    // report is left to the block below so it is not written twice.
    while (!c.file.empty() && state_.work_done >= state_.next_progress && state_.remaining > 0) {
      Report(c);
      state_.next_progress += c.every;
    }
  }
  if (state_.remaining <= 0) {
    Report(c);
    state_.remaining = -1;
    state_.pc++;
  }
}

// sleep and floppy: guest time passes only while the VM runs.
void Guest::StepWait(std::unique_lock<std::mutex>& lk, const GuestCommand& c) {
  if (state_.remaining < 0) state_.remaining = c.seconds;
  // Looked at before the time-out, so data that is there at the last look still counts.
  if (c.kind == GuestCommand::kFloppy && !floppy_path_.empty()) {
    GuestFloppy floppy(floppy_path_);
    std::string text;
    if (floppy.HasData() && floppy.Receive(&text)) {
      host_->GuestLogLine("VMMDev: Guest Log: " + text.substr(0, text.find('\n')));
      state_.remaining = -1;
      state_.pc++;
      return;
    }
  }
  if (state_.remaining <= 0) {
    if (c.kind == GuestCommand::kFloppy) {
      host_->GuestLogLine(floppy_path_.empty()
                              ? "VMMDev: Guest Log: vboxsim: floppy: no floppy drive"
                              : "VMMDev: Guest Log: vboxsim: floppy: no data from the host");
    }
    state_.remaining = -1;
    state_.pc++;
    return;
  }
  double step = std::min(state_.remaining, c.kind == GuestCommand::kFloppy ? 0.25 : 0.5);
  double t0 = MonotonicSeconds();
  cv_.wait_for(lk, std::chrono::duration<double>(step));
  // A step that ends with the guest paused or frozen is not deducted, so it is waited again.
  if (mode_ == Mode::kRunning) state_.remaining -= std::min(step, MonotonicSeconds() - t0);
}

void Guest::Main() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (!WaitRunnable(lk)) return;
    // With no script, one with errors or one at its end, the thread idles until it is stopped.
    if (!has_script_ || !script_.errors.empty() || state_.pc >= script_.commands.size()) {
      if (has_script_ && state_.pc >= script_.commands.size()) state_.finished = true;
      cv_.wait_for(lk, std::chrono::seconds(1));
      continue;
    }
    const GuestCommand& c = script_.commands[state_.pc];
    switch (c.kind) {
      case GuestCommand::kLog:
        host_->GuestLogLine("VMMDev: Guest Log: " + c.text);
        state_.pc++;
        break;
      case GuestCommand::kVmLog:
        host_->GuestLogLine(c.text);
        state_.pc++;
        break;
      case GuestCommand::kWork:
        StepWork(lk, c);
        break;
      case GuestCommand::kSleep:
      case GuestCommand::kFloppy:
        StepWait(lk, c);
        break;
      case GuestCommand::kWrite:
      case GuestCommand::kAppend:
        host_->GuestWrite(c.file, c.text + "\n", c.kind == GuestCommand::kAppend);
        state_.pc++;
        break;
      case GuestCommand::kNet:
        if (link_up_ && nic_present_) {
          state_.tx_bytes += c.sent;
          state_.rx_bytes += c.received;
        }
        state_.pc++;
        break;
      case GuestCommand::kPowerOff:
      case GuestCommand::kAbort:
      case GuestCommand::kGuru:
        // The guest stops here; what becomes of the VM is its host's business.
        state_.pc++;
        // pc is already past this command, so a state saved from now on does not repeat it.
        host_->GuestEvent(c.kind == GuestCommand::kPowerOff ? GuestHost::kPowerOff
                          : c.kind == GuestCommand::kAbort  ? GuestHost::kAbort
                                                            : GuestHost::kGuru);
        while (mode_ != Mode::kStopping) cv_.wait(lk);
        return;
      case GuestCommand::kIdle:
        // pc stays, so the guest idles here until it is stopped or reset.
        cv_.wait_for(lk, std::chrono::seconds(1));
        break;
    }
  }
}

}  // namespace vboxsim
