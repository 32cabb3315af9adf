/*
 * Builds a log line in memory, prefix then message, and hands it to stderr in one piece;
 * dravik_log escapes nothing itself, so outside text has to pass through log_value first.
 */
#include "dravik/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/diagnostics.h"

namespace {

void copy_truncated(char* buffer, int size, const char* text) {
  snprintf(buffer, static_cast<size_t>(size), "%s", text);
}

}  // namespace

char* dravik_msg_prefix(char* buffer, int size) {
  // Also keeps the index size - 1 below in range.
  if (!buffer || size <= 0) return buffer;
  char time_text[256];
  time_t now = time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) {
    copy_truncated(buffer, size, "localtime() failed");
  } else if (strftime(time_text, sizeof(time_text), "%Y-%m-%d %H:%M:%S", &local) == 0) {
    copy_truncated(buffer, size, "strftime() failed");
  } else if (snprintf(buffer, static_cast<size_t>(size), "%s (%d):", time_text,
                      static_cast<int>(getpid())) < 0) {
    copy_truncated(buffer, size, "sprintf() failed");
  }
  buffer[size - 1] = '\0';
  return buffer;
}

void dravik_log(const char* format, ...) {
  char prefix[256];
  dravik_msg_prefix(prefix, sizeof(prefix));
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so it runs on a copy and leaves args for the
  // real formatting.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line = prefix;
  line += ' ';
  if (n > 0) {
    size_t start = line.size();
    // One byte more for vsnprintf's NUL, cut off again below: a 5-byte message grows the line by
    // 6, then shrinks it by 1.
    line.resize(start + static_cast<size_t>(n) + 1);
    vsnprintf(&line[start], static_cast<size_t>(n) + 1, format, args);
    line.resize(start + static_cast<size_t>(n));
  }
  va_end(args);
  fwrite(line.data(), 1, line.size(), stderr);
  diagnostics_bound_stderr();
}

std::string log_value(std::string_view value) {
  constexpr size_t kShown = 64;
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // Reached only when a 65th byte exists, so a value of exactly 64 bytes gets no dots.
    if (i == kShown) {
      out += "...";
      break;
    }
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}
