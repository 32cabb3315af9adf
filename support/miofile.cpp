/*
 * Formats text into, and reads lines from, whichever target is currently attached. An MFILE
 * measures the text first, grows its heap buffer if needed and then formats again at the end. In a
 * MIOFILE each init_ call resets the whole object before setting its target, and later calls pick
 * their path by testing which pointer is set. Until a target is set, printf returns -1 and fgets
 * returns null.
 */
#include "support/miofile.h"

#include <cstdlib>
#include <cstring>

namespace {

// Longest text one call may add, less one.
constexpr int kMfileLimit = 100000;
constexpr int kMfileFirstBuffer = 65536;

}  // namespace

MFILE::MFILE() : buf(nullptr), len(0), f(nullptr), cap(0) {}

MFILE::~MFILE() { free(buf); }

int MFILE::vprintf(const char* format, va_list args) {
  // Formatted straight into the buffer, grown to the text's length first: no scratch buffer,
  // so a thread on a small stack (the runtime's timer thread) can write here too.
  va_list again;
  // The measuring call uses up args, so the second pass needs its own copy, ended on every path
  // that returns.
  va_copy(again, args);
  char probe[1];
  // vsnprintf returns the full length even when the output is cut, so one byte is enough to
  // measure.
  int k = vsnprintf(probe, sizeof(probe), format, args);
  if (k < 0) {
    va_end(again);
    return -1;
  }
  if (k >= kMfileLimit) {
    va_end(again);
    fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
    fprintf(stderr, "ERROR: format: %s\n", format);
    fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, kMfileLimit);
    return -1;
  }
  // The extra byte is for the NUL. With len 65530 and k 10, need is 65541, so a capacity of 65536
  // doubles to 131072.
  int need = len + k + 1;
  if (need > cap) {
    int new_cap = cap ? cap : kMfileFirstBuffer;
    while (new_cap < need) new_cap *= 2;
    // Growing may move the buffer, so a pointer obtained earlier from text() must not be used
    // after an append.
    char* p = static_cast<char*>(realloc(buf, new_cap));
    if (!p) {
      fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", len, k);
      exit(1);
    }
    buf = p;
    cap = new_cap;
  }
  vsnprintf(buf + len, k + 1, format, again);
  va_end(again);
  len += k;
  return k;
}

int MFILE::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vprintf(format, args);
  va_end(args);
  return n;
}

MIOFILE::MIOFILE()
    : mfile(nullptr), write_buf(nullptr), write_buf_size(0), read_buf(nullptr), file(nullptr) {}

void MIOFILE::init_file(FILE* f) {
  *this = MIOFILE();
  file = f;
}

void MIOFILE::init_buf_read(const char* text) {
  *this = MIOFILE();
  read_buf = text;
}

void MIOFILE::init_buf_write(char* buf, int size) {
  *this = MIOFILE();
  write_buf = buf;
  write_buf_size = size;
  if (buf && size > 0) buf[0] = '\0';
}

void MIOFILE::init_mfile(MFILE* mf) {
  *this = MIOFILE();
  mfile = mf;
}

int MIOFILE::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n;
  if (mfile) {
    n = mfile->vprintf(format, args);
  } else if (file) {
    n = vfprintf(file, format, args);
  } else if (write_buf && write_buf_size > 0) {
    // Capping the scan at write_buf_size - 1 leaves at least one byte for the NUL, even when the
    // buffer is full.
    size_t used = strnlen(write_buf, write_buf_size - 1);
    // vsnprintf cuts the text so that it and its NUL fit into what is left.
    n = vsnprintf(write_buf + used, write_buf_size - used, format, args);
  } else {
    n = -1;
  }
  va_end(args);
  return n;
}

char* MIOFILE::fgets(char* buf, int size) {
  if (file) return ::fgets(buf, size, file);
  if (!read_buf || size <= 0) return nullptr;
  const char* eol = strchr(read_buf, '\n');
  // read_buf stays put here, so _getc can still read the unfinished last line.
  if (!eol) return nullptr;
  size_t line = eol - read_buf + 1;
  // With size 5 and the line "abcdefg\n", n is 4: the caller gets "abcd" and reading resumes after
  // the line feed.
  size_t n = line < static_cast<size_t>(size - 1) ? line : static_cast<size_t>(size - 1);
  memcpy(buf, read_buf, n);
  buf[n] = '\0';
  read_buf = eol + 1;
  return buf;
}

int MIOFILE::_ungetc(int c) {
  if (file) return ungetc(c, file);
  // c is not stored, so a character must have been read from the text before stepping back.
  if (read_buf) read_buf--;
  return c;
}
