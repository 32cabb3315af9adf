/*
 * Reads the clock, sleeps, loads files into memory, and trims, copies and limits small values.
 * keldo_sleep hands its call to an installed hook or else to keldo_sleep_plain, which repeats
 * waits until a deadline has passed. read_file_string goes through read_file_malloc and turns its
 * heap buffer into a string. The hook pointer is the only state kept between calls, and it is
 * atomic so that one thread can set it while others sleep.
 */
#include "support/util.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/error_numbers.h"

namespace {

bool is_ascii_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One uninterrupted-or-not wait: whole seconds when at least one is left, else microseconds.
void sleep_once(double left) {
  struct timespec ts;
  if (left >= 1) {
    ts.tv_sec = static_cast<time_t>(left);
    ts.tv_nsec = 0;
  } else {
    ts.tv_sec = 0;
    ts.tv_nsec = static_cast<long>(left * 1000000) * 1000;
  }
  // The result is not needed: a signal may end the wait early, and the loop in keldo_sleep_plain
  // then measures again what is left.
  nanosleep(&ts, nullptr);
}

std::atomic<void (*)(double)> sleep_hook{nullptr};

}  // namespace

double dtime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

void keldo_set_sleep_hook(void (*hook)(double)) { sleep_hook = hook; }

void keldo_sleep(double seconds) {
  if (void (*hook)(double) = sleep_hook.load(std::memory_order_relaxed)) {
    hook(seconds);
    return;
  }
  keldo_sleep_plain(seconds);
}

void keldo_sleep_plain(double seconds) {
  // Written as a negation so that NaN, for which the comparison is false, returns here too.
  if (!(seconds > 0)) return;
  // The deadline is kept on the monotonic clock, so setting the wall clock back cannot
  // stretch a sleep.
  using clock = std::chrono::steady_clock;
  // With 2.5 seconds the deadline is 2.49 s away: one wait of 2 s, then one of about 0.49 s. With
  // 0.005 it already lies in the past, but left starts at the full value, so one wait still takes
  // place.
  const auto finish = clock::now() + std::chrono::duration<double>(seconds - 0.01);
  double left = seconds;
  while (left > 0) {
    sleep_once(left);
    left = std::chrono::duration<double>(finish - clock::now()).count();
  }
}

int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
  struct stat st;
  if (stat(path, &st) != 0) return ERR_NOT_FOUND;
  FILE* f = fopen(path, "rb");
  if (!f) return ERR_FOPEN;
  size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (max_len && size > max_len) {
    if (tail) fseeko(f, -static_cast<off_t>(max_len), SEEK_END);
    size = max_len;
  }
  char* p = static_cast<char*>(malloc(size + 1));
  if (!p) {
    fclose(f);
    return ERR_MALLOC;
  }
  size_t n = fread(p, 1, size, f);
  // n can be less than size when the file shrank after stat, so the terminator goes after the
  // bytes really read.
  p[n] = '\0';
  fclose(f);
  buf = p;
  return 0;
}

int read_file_string(const char* path, std::string& text, size_t max_len, bool tail) {
  text.clear();
  char* buf = nullptr;
  int retval = read_file_malloc(path, buf, max_len, tail);
  if (retval) return retval;
  text = buf;
  free(buf);
  return 0;
}

int strip_whitespace(char* s) {
  size_t n = strlen(s);
  size_t start = 0;
  while (start < n && is_ascii_space(static_cast<unsigned char>(s[start]))) start++;
  size_t end = n;
  while (end > start && is_ascii_space(static_cast<unsigned char>(s[end - 1]))) end--;
  size_t len = end - start;
  if (start) memmove(s, s + start, len);
  s[len] = '\0';
  return static_cast<int>(len);
}

void strip_whitespace(std::string& s) {
  size_t start = 0;
  while (start < s.size() && is_ascii_space(static_cast<unsigned char>(s[start]))) start++;
  size_t end = s.size();
  while (end > start && is_ascii_space(static_cast<unsigned char>(s[end - 1]))) end--;
  s = s.substr(start, end - start);
}

void strcpy_overlap(char* dst, const char* src) {
  while ((*dst++ = *src++) != '\0') {
  }
}

bool keldo_is_finite(double x) { return std::isfinite(x); }

int clamp_to_int(double x, int lo, int hi, int if_nan) {
  if (std::isnan(x)) return if_nan;
  // Compared as doubles before the conversion, so the conversion only ever sees a value in range.
  if (x <= static_cast<double>(lo)) return lo;
  if (x >= static_cast<double>(hi)) return hi;
  return static_cast<int>(x);
}
