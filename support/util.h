// Time, text-file and string helpers. Free of shared state; any thread may call them.

#ifndef SUPPORT_UTIL_H_
#define SUPPORT_UTIL_H_

#include <cstddef>
#include <string>

// Current wall-clock time in seconds since the epoch, microsecond resolution.
double dtime();

// Returns after at least seconds - 0.01 seconds, although signals (the runtime's SIGALRM, ten
// times a second, in its timer-thread mode) interrupt the underlying sleeps. 0 or less returns
// at once. While a sleep hook is installed, the call is handed to it instead.
void keldo_sleep(double seconds);
// The sleep itself, never handed to the hook.
void keldo_sleep_plain(double seconds);
// Installs (or, with null, removes) the function keldo_sleep hands its calls to: the runtime's
// single-loop mode runs its ticks inside the application's sleeps. The hook must itself fall
// back to keldo_sleep_plain on threads it does not serve.
void keldo_set_sleep_hook(void (*hook)(double seconds));

// buf := a new heap text (malloc; the caller frees it) with the file's bytes, NUL-terminated.
// With max_len not 0 and a larger file, only max_len bytes: the last ones with tail, else the
// first ones. 0; -161 (ERR_NOT_FOUND) when the path cannot be examined; -108 (ERR_FOPEN) when
// it cannot be opened; -101 (ERR_MALLOC). buf is untouched on failure.
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0, bool tail = false);

// The same into text, which is emptied first (also on failure). An embedded zero byte ends
// the text.
int read_file_string(const char* path, std::string& text, size_t max_len = 0,
                     bool tail = false);

// Removes leading and trailing ASCII white space in place (bytes above 127 are not white
// space). Returns the new length.
int strip_whitespace(char* s);
void strip_whitespace(std::string& s);

// Copies src with its terminator to dst, byte by byte from the first; correct when dst lies
// before src in the same buffer.
void strcpy_overlap(char* dst, const char* src);

// True unless x is infinite or not a number.
bool keldo_is_finite(double x);

// x truncated toward zero and limited to [lo, hi]; if_nan when x is not a number. Defined for
// every double, the infinities included, where a plain conversion to int of a value outside
// int's range is undefined. REQUIRES: lo <= hi.
int clamp_to_int(double x, int lo, int hi, int if_nan);

#endif  // SUPPORT_UTIL_H_
