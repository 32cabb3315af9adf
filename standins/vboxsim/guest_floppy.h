// The guest's side of the floppy data channel: the raw image as the guest's floppy drive
// sees it. Layout (28672 bytes): host-to-guest text at 0 (14335 bytes), guest-to-host text at
// 14335 (14335 bytes), host-to-guest control byte at 28670, guest-to-host control byte at
// 28671. A control byte of 1 means "new data"; the reader sets it back to 0.
#ifndef STANDINS_VBOXSIM_GUEST_FLOPPY_H_
#define STANDINS_VBOXSIM_GUEST_FLOPPY_H_

#include <string>

namespace vboxsim {

constexpr long kFloppyImageSize = 28672;
constexpr long kFloppyAreaSize = 14335;
constexpr long kFloppyHostToGuest = 0;
constexpr long kFloppyGuestToHost = 14335;
constexpr long kFloppyHostCtrl = 28670;   // raised by the host
constexpr long kFloppyGuestCtrl = 28671;  // raised by the guest

class GuestFloppy {
 public:
  explicit GuestFloppy(std::string image_path) : path_(std::move(image_path)) {}

  // True when the host has raised its control byte.
  bool HasData() const;
  // Reads the host's text (up to the first NUL of its area) and acknowledges it by setting
  // the host's control byte back to 0. False when the image cannot be read or written.
  bool Receive(std::string* text) const;

 private:
  std::string path_;
};

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_GUEST_FLOPPY_H_
