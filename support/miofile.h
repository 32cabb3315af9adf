// Streams for the XML reader and writers.
//
// MIOFILE reads from and writes to one of three targets chosen with an init_ call: a standard
// file stream, a NUL-terminated text in memory (reading) or a caller's fixed buffer (writing),
// or an in-memory output file (MFILE). It does not own what it points to: the caller opens and
// closes the stream and keeps the memory alive for as long as the MIOFILE is used.
//
// Not thread-safe; one thread uses one MIOFILE.

#ifndef SUPPORT_MIOFILE_H_
#define SUPPORT_MIOFILE_H_

#include <cstdarg>
#include <cstdio>

// Output collected on the heap. Only the append operation is provided.
class MFILE {
 public:
  MFILE();
  ~MFILE();
  MFILE(const MFILE&) = delete;
  MFILE& operator=(const MFILE&) = delete;

  // Appends the formatted text. Returns its length, or -1 (after three "ERROR:" lines on
  // standard error) when it needs more than 100000 bytes. Ends the process with status 1 when
  // the heap cannot grow.
  int vprintf(const char* format, va_list args);
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The collected text (NUL-terminated; null before the first append) and its length.
  const char* text() const { return buf; }
  int length() const { return len; }

  char* buf;   // heap buffer, owned
  int len;     // bytes used, without the terminating NUL
  FILE* f;     // not used by this system; kept null
 private:
  int cap;     // bytes allocated in buf
};

class MIOFILE {
 public:
  MIOFILE();
  ~MIOFILE() = default;

  // Each init_ selects one target and clears the others.
  void init_file(FILE* f);                  // read from and write to f
  void init_buf_read(const char* text);     // read from text (NUL-terminated)
  void init_buf_write(char* buf, int size); // write into buf, at most size bytes with the NUL;
                                            // buf is emptied
  void init_mfile(MFILE* mf);               // write into mf

  // Formatted output to the chosen target. In bounded-buffer mode the text is appended and cut
  // so that the whole buffer content including its NUL fits into write_buf_size bytes. Returns
  // the length of the formatted text, or a negative value on an error.
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Reads one line into buf, at most size - 1 characters plus NUL, the line feed kept. Returns
  // buf, or null at the end. In memory, a last line without a line feed is never returned and
  // the rest of an overlong line is skipped.
  char* fgets(char* buf, int size);

  // Pushes back the character just read (in memory: steps back one position).
  int _ungetc(int c);

  // The next byte as 0..255, or EOF at the end of input. In memory the terminating NUL is
  // end of input and is not passed.
  inline int _getc() {
    if (file) return getc(file);
    if (!read_buf || *read_buf == '\0') return EOF;
    return static_cast<unsigned char>(*read_buf++);
  }

  MFILE* mfile;          // not owned
  char* write_buf;       // not owned
  int write_buf_size;
  const char* read_buf;  // not owned; current read position
  FILE* file;            // not owned
};

#endif  // SUPPORT_MIOFILE_H_
