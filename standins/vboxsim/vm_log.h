// The VM process's release log, Logs/VBox.log, shaped like VirtualBox's: a banner line, then
// lines stamped with the time since the process started ("00:00:07.821793 text"). Opening
// rotates the older logs to VBox.log.1 .. VBox.log.3.
//
// Thread-safe: each line is one write() on an O_APPEND descriptor.
#ifndef STANDINS_VBOXSIM_VM_LOG_H_
#define STANDINS_VBOXSIM_VM_LOG_H_

#include <atomic>
#include <string>
#include <string_view>

namespace vboxsim {

class VmLog {
 public:
  VmLog() = default;
  ~VmLog();
  VmLog(const VmLog&) = delete;
  VmLog& operator=(const VmLog&) = delete;

  // Rotates and creates <log_dir>/VBox.log and writes the banner. False when it cannot.
  bool Open(const std::string& log_dir, std::string_view banner);
  void Line(std::string_view text);
  // "VMMDev: Guest Log: TEXT"
  void GuestLine(std::string_view text) { Line("VMMDev: Guest Log: " + std::string(text)); }
  // The errno of the last line that could not be written since the last call, or 0.
  int TakeWriteError();

 private:
  int fd_ = -1;
  std::atomic<int> write_error_{0};
  double start_ = 0;
};

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_VM_LOG_H_
