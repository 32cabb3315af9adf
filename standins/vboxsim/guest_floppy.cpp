/*
 * Reads the host's half of the floppy channel straight from the image file, opened afresh on each
 * call. HasData polls the control byte; Receive copies the text and then clears that byte.
 */
#include "standins/vboxsim/guest_floppy.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace vboxsim {

bool GuestFloppy::HasData() const {
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c = 0;
  bool raised = pread(fd, &c, 1, kFloppyHostCtrl) == 1 && c == 1;
  close(fd);
  return raised;
}

bool GuestFloppy::Receive(std::string* text) const {
  int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> area(kFloppyAreaSize);
  ssize_t n = pread(fd, area.data(), area.size(), kFloppyHostToGuest);
  if (n < 0) {
    close(fd);
    return false;
  }
  // A text that fills the area has no NUL, so the bytes read bound the scan too.
  size_t len = 0;
  while (len < static_cast<size_t>(n) && area[len] != '\0') len++;
  text->assign(area.data(), len);
  const char zero = 0;
  // Cleared last: the host may overwrite the area once this byte is 0.
  bool ok = pwrite(fd, &zero, 1, kFloppyHostCtrl) == 1;
  close(fd);
  return ok;
}

}  // namespace vboxsim
