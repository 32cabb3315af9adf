// FloppyIO: one side of the floppy data channel.
//
// Host and guest share a 28672-byte image file: two data areas of 14335 bytes (host-to-guest at
// offset 0, guest-to-host at 14335) and two control bytes (host-to-guest at 28670,
// guest-to-host at 28671). A writer writes its whole area, raises its control byte to 1 and
// flushes; the reader, seeing 1, reads the area and sets the byte back to 0. The same class
// serves both sides; F_GUEST_SIDE swaps the areas and control bytes.
//
// Errors are recorded in `error_code` and `error_text` (newest first) and returned as negative
// codes; once recorded, `send`, `receive` and `reset` fail with -4 until `clear`. With F_THROW
// they raise FloppyIOException instead, and the file stream raises std::ios_base::failure on any
// failed operation of its own.
//
// The image is created readable and writable by its owner only: it carries the task's data.
//
// Not thread-safe: one thread per object.

#ifndef DRAVIK_VM_FLOPPYIO_H_
#define DRAVIK_VM_FLOPPYIO_H_

#include <exception>
#include <fstream>
#include <memory>
#include <string>

class HOST;

// Constructor flags, combinable.
constexpr int F_KEEP_CONTENTS = 1;  // do not clear the image after opening it
constexpr int F_NOCREATE = 2;       // open an existing image without truncating it
constexpr int F_WAIT_ACK = 4;       // send waits for the acknowledgement, receive for data
constexpr int F_THROW = 8;          // errors raise FloppyIOException
constexpr int F_GUEST_SIDE = 16;    // the guest's view of the image

// Size of the image and of its parts.
constexpr int FLOPPY_IMAGE_SIZE = 28672;
constexpr int FLOPPY_AREA_SIZE = 14335;
constexpr int FLOPPY_HOST_CTRL_OFFSET = 28670;   // raised by the host
constexpr int FLOPPY_GUEST_CTRL_OFFSET = 28671;  // raised by the guest

// An error the channel detected itself, raised when F_THROW is set.
class FloppyIOException : public std::exception {
 public:
  FloppyIOException(int code, const std::string& text);
  ~FloppyIOException() override;
  // The text, ". Error code = " and the code in decimal; valid as long as the exception.
  const char* what() const noexcept override;

  int code;
  std::string text;

 private:
  std::string message_;
};

class FloppyIO {
 public:
  // Opens (and, unless F_KEEP_CONTENTS or F_NOCREATE on an existing image, clears) the image
  // at `filename`. Check `ready` afterwards. With F_THROW a failed open raises the stream's
  // std::ios_base::failure.
  FloppyIO(const char* filename, int flags = 0);
  // Closes the stream.
  virtual ~FloppyIO();

  FloppyIO(const FloppyIO&) = delete;
  FloppyIO& operator=(const FloppyIO&) = delete;

  // True when no error is recorded and the stream is good.
  bool ready();
  // Writes `text` (at most the area's size less one byte) into this side's area, zeros over the
  // rest, raises the control byte and flushes; with wait_ack waits for the acknowledgement.
  // Returns the number of text bytes written, or a negative error code.
  int send(const std::string& text);
  // Reads the other side's area up to its first NUL into `text` and acknowledges; with
  // wait_ack first waits for data. Returns the text's length, or a negative error code.
  int receive(std::string& text);
  // The same, returning the text ("" on error); keeps a copy of the last text received.
  std::string receive();
  // Writes image_size zero bytes from offset 0.
  void reset();
  // Polls the byte at `offset` four times a second until it equals `value`. 0, -2 past
  // `timeout` seconds (0 = wait forever), or -1 when the stream fails.
  int waitForSync(int offset, char value, int timeout);
  // Records an error: error_code := code; error_text := text, followed by " (" + the previous
  // text + ")" when there was one. Returns the code, or raises FloppyIOException(code, text)
  // when throw_errors.
  int setError(int code, const std::string& text);
  // Forgets the recorded error and resets the stream's state.
  void clear();

  int in_offset = 0;
  int in_size = 0;
  int out_offset = 0;
  int out_size = 0;
  int in_ctrl_offset = 0;
  int out_ctrl_offset = 0;
  bool wait_ack = false;
  int ack_timeout = 5;  // seconds
  int error_code = 0;
  std::string error_text;
  bool throw_errors = false;
  std::unique_ptr<std::fstream> stream;
  int image_size = FLOPPY_IMAGE_SIZE;
  // When set, `send` writes this side's area and then its control byte through this host
  // (`HOST::write_file_data`, on a descriptor of its own) instead of the stream, so a write
  // that fails is seen with its errno and the byte is never raised over a torn area; a wait
  // for the other side sleeps on its clock. Not owned.
  HOST* host = nullptr;
  int write_errno = 0;  // errno of the last write through `host` that failed; 0 if none

 private:
  std::string filename_;
  bool usable();
  std::string last_received_;
};

#endif  // DRAVIK_VM_FLOPPYIO_H_
