#include "dravik/vm/floppyio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "dravik/host.h"
#include "support/portable.h"
#include "support/unique_fd.h"
#include "support/util.h"

namespace {

// Creates the image file (if missing) with owner-only permissions before the stream opens it,
// and narrows an existing one: the image carries the task's data, the user's credential
// included.
void prepare_private_file(const char* filename) {
  UNIQUE_FD fd(keldo_open(filename, O_WRONLY | O_CREAT, 0600));
  if (fd.get() < 0) return;
  keldo_set_mode(fd.get(), 0600);
}

constexpr std::ios_base::openmode kReadWrite =
    std::ios_base::in | std::ios_base::out | std::ios_base::binary;

}  // namespace

// The message is built here so that what can return a pointer without allocating. Code -4 with
// text "Stream is not ready!" gives "Stream is not ready!. Error code = -4".
FloppyIOException::FloppyIOException(int code, const std::string& text)
    : code(code), text(text), message_(text + ". Error code = " + std::to_string(code)) {}

FloppyIOException::~FloppyIOException() = default;

const char* FloppyIOException::what() const noexcept { return message_.c_str(); }

FloppyIO::FloppyIO(const char* filename, int flags) : filename_(filename) {
  error_code = 0;
  error_text.clear();
  stream = std::make_unique<std::fstream>();
  // The mask is set before the first open so that a failed open raises too.
  if (flags & F_THROW) {
    throw_errors = true;
    stream->exceptions(std::ios_base::badbit | std::ios_base::failbit);
  }

  bool keep_contents = (flags & F_KEEP_CONTENTS) != 0;
  if (flags & F_NOCREATE) {
    stream->open(filename, kReadWrite);
    if (!stream->is_open() || !stream->good()) {
      stream->clear();
      prepare_private_file(filename);
      stream->open(filename, kReadWrite | std::ios_base::trunc);
      if (!stream->is_open() || !stream->good()) {
        setError(-3,
                 "Error while creating floppy I/O file, because it wasn't found even though "
                 "F_NOCREATE was specified!");
        return;
      }
      keep_contents = false;  // a new image is always cleared
    }
  } else {
    prepare_private_file(filename);
    stream->open(filename, kReadWrite | std::ios_base::trunc);
    if (!stream->is_open() || !stream->good()) {
      setError(-3, "Error while creating floppy I/O file!");
      return;
    }
  }

  // A control byte goes with the area it announces: the host side writes bytes 0 to 14334 and
  // raises 28670, and the guest side reads that range and lowers 28670.
  if (flags & F_GUEST_SIDE) {
    in_offset = 0;
    in_size = FLOPPY_AREA_SIZE;
    out_offset = FLOPPY_AREA_SIZE;
    out_size = FLOPPY_AREA_SIZE;
    in_ctrl_offset = FLOPPY_HOST_CTRL_OFFSET;
    out_ctrl_offset = FLOPPY_GUEST_CTRL_OFFSET;
  } else {
    in_offset = FLOPPY_AREA_SIZE;
    in_size = FLOPPY_AREA_SIZE;
    out_offset = 0;
    out_size = FLOPPY_AREA_SIZE;
    in_ctrl_offset = FLOPPY_GUEST_CTRL_OFFSET;
    out_ctrl_offset = FLOPPY_HOST_CTRL_OFFSET;
  }
  wait_ack = (flags & F_WAIT_ACK) != 0;
  ack_timeout = 5;

  // The zeros also give the file its full length. A freshly truncated image has no control bytes,
  // and polling one would hit end of file.
  if (!keep_contents) reset();
}

FloppyIO::~FloppyIO() {
  if (!stream) return;
  // A destructor must not throw, whatever the stream's exception mask says.
  stream->exceptions(std::ios_base::goodbit);
  stream->close();
}

bool FloppyIO::usable() { return error_code == 0 && stream && stream->good(); }

bool FloppyIO::ready() { return usable(); }

void FloppyIO::reset() {
  if (!usable()) {
    setError(-4, "Stream is not ready!");
    return;
  }
  std::vector<char> zeros(static_cast<size_t>(image_size), '\0');
  stream->seekp(0);
  stream->write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  stream->flush();
}

int FloppyIO::send(const std::string& text) {
  if (!usable()) return setError(-4, "Stream is not ready!");

  std::vector<char> area(static_cast<size_t>(out_size), '\0');
  size_t count = std::min(text.size(), static_cast<size_t>(out_size - 1));
  text.copy(area.data(), count);

  if (!stream->good()) return setError(-1, "I/O Stream reported no-good state while sending!");
  if (host) {
    UNIQUE_FD fd(host->open_file(filename_, O_WRONLY, 0));
    char raised = 1;
    write_errno = fd.get() < 0 ? errno
                               : host->write_file_data(filename_, fd.get(), area.data(),
                                                       area.size(), out_offset);
    if (!write_errno) {
      write_errno = host->write_file_data(filename_, fd.get(), &raised, 1, out_ctrl_offset);
    }
    if (write_errno) return setError(-1, "Error while writing to the floppy I/O file!");
  } else {
    stream->seekp(out_offset);
    stream->write(area.data(), static_cast<std::streamsize>(area.size()));
    if (!stream->good()) {
      return setError(-1, "I/O Stream reported no-good state while sending!");
    }
    stream->seekp(out_ctrl_offset);
    stream->put(1);
    stream->flush();
  }

  if (wait_ack) {
    int r = waitForSync(out_ctrl_offset, 0, ack_timeout);
    if (r < 0) return r;
  }
  return static_cast<int>(count);
}

int FloppyIO::receive(std::string& text) {
  if (!usable()) return setError(-4, "Stream is not ready!");
  if (wait_ack) {
    int r = waitForSync(in_ctrl_offset, 1, ack_timeout);
    if (r < 0) return r;
  }
  if (!stream->good()) {
    return setError(-1, "I/O Stream reported no-good state while receiving!");
  }

  std::vector<char> area(static_cast<size_t>(in_size), '\0');
  stream->seekg(in_offset);
  stream->read(area.data(), static_cast<std::streamsize>(area.size()));
  // Lowering the byte lets a waiting sender return and overwrite the area, so this must follow the
  // read.
  stream->seekp(in_ctrl_offset);
  stream->put(0);
  stream->flush();

  size_t length = 0;
  while (length < area.size() && area[length] != '\0') ++length;
  text.assign(area.data(), length);
  return static_cast<int>(length);
}

std::string FloppyIO::receive() {
  std::string text;
  // An empty result can also be an empty message; error_code tells them apart.
  if (receive(text) < 0) return "";
  last_received_ = text;
  return last_received_;
}

int FloppyIO::waitForSync(int offset, char value, int timeout) {
  // The host's clock and sleeps (the real host's when none is set): its sleeps are the ones
  // that pass the time.
  HOST& os = host ? *host : real_host();
  double deadline = os.monotonic() + timeout;
  for (;;) {
    if (timeout != 0 && os.monotonic() > deadline) {
      return setError(-2, "Timed-out while waiting for sync!");
    }
    if (!stream->good()) {
      return setError(-1, "I/O Stream reported no-good state while waiting for sync!");
    }
    // Seeking drops the stream's buffer, so the byte is read from the file afresh.
    stream->seekg(offset);
    int c = stream->get();
    if (c != std::char_traits<char>::eof() && static_cast<char>(c) == value) return 0;
    os.sleep(0.25);
  }
}

int FloppyIO::setError(int code, const std::string& text) {
  // Recorded before any throw, so the fields stay readable after a catch. A refused call after a
  // timeout leaves code -4 and "Stream is not ready! (Timed-out while waiting for sync!)".
  error_code = code;
  if (error_text.empty()) {
    error_text = text;
  } else {
    error_text = text + " (" + error_text + ")";
  }
  if (throw_errors) throw FloppyIOException(code, text);
  return code;
}

// The image is untouched: a control byte left at 1 by an unacknowledged send stays raised.
void FloppyIO::clear() {
  error_code = 0;
  error_text.clear();
  if (stream) stream->clear();
}
