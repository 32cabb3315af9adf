/*
 * Translates a result code into text in two steps: a switch over fixed strings, then a formatted
 * number for codes the switch lacks. Most of the switch is generated from the header's error
 * table, so a row added there gets its text here without an edit, while zero and the HTTP statuses
 * are written by hand. A null from the switch selects the second step and goes no further, so
 * callers receive a usable string for whatever int they pass.
 */
#include "support/error_numbers.h"

#include <cstdio>

namespace {

// The texts are string literals, valid for the whole run and shared by all threads. Because the
// lookup is a switch, two table rows with the same code stop the build here as duplicate case
// labels, even though their constants compile in the header.
const char* known_text(int code) {
  switch (code) {
// The value argument goes unused: name is already the constant the header made from the same row,
// so label and constant cannot drift apart.
#define KELDO_ERROR_CASE(name, value, text) \
  case name: return text;
    KELDO_ERROR_TABLE(KELDO_ERROR_CASE)
#undef KELDO_ERROR_CASE
    case KELDO_SUCCESS: return "Success";
    // HTTP statuses are positive and the table's codes negative, so the two ranges share one
    // switch without clashing. A status not listed, such as 403, takes the default and comes out
    // as "Error 403".
    case 404: return "HTTP file not found";
    case 407: return "HTTP proxy authentication failure";
    case 416: return "HTTP range request error";
    case 500: return "HTTP internal server error";
    case 501: return "HTTP not implemented";
    case 502: return "HTTP bad gateway";
    case 503: return "HTTP service unavailable";
    case 504: return "HTTP gateway timeout";
    // Null means "no fixed text" and sends keldoerror to its numeric form. ERR_DUP_NAME takes this
    // path, as it has a constant but no table row.
    default: return nullptr;
  }
}

}  // namespace

// The result belongs to this function and must not be freed. Its lifetime depends on the code: a
// fixed text lasts for the whole run, a formatted one only until the buffer is reused or the
// thread ends, so a caller that keeps the text should copy it.
const char* keldoerror(int code) {
  if (const char* text = known_text(code)) return text;
  // Per thread, so a translation on the timer thread never garbles one on the worker thread.
  thread_local char buf[128];
  // The longest text for a 32-bit int is "Error -2147483648", 17 characters and the terminator, so
  // nothing is cut off.
  snprintf(buf, sizeof(buf), "Error %d", code);
  // Two unlisted codes translated by one thread share this pointer: after keldoerror(-135) and
  // then keldoerror(-141), both results read "Error -141". Passing both calls to a single printf
  // would therefore print the same text twice.
  return buf;
}
