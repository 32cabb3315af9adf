// A small JSON writer for clientsim's machine-readable result (--json FILE).
//
// Values are appended in document order; commas, quoting and indentation are handled here.
// Strings are written as valid UTF-8: control characters are escaped and bytes that do not
// form UTF-8 become U+FFFD, so a guest-written trickle body can never break the document.
// Not thread-safe; one writer per document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class JSON_WRITER {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Inside an object: the name of the next member. REQUIRES: an object is open.
  void key(std::string_view name);
  void string(std::string_view s);
  // Whole numbers print without a fraction; NaN and infinities print as null.
  void number(double d);
  void integer(long long i);
  void boolean(bool b);
  void null();

  // The document so far, ending in a line feed once the outermost value is closed.
  const std::string& text() const { return out_; }

  // s as a quoted JSON string.
  static std::string quote(std::string_view s);

 private:
  void before_value();
  void close(char c);

  struct LEVEL {
    bool is_object;
    int count;
  };
  std::string out_;
  std::vector<LEVEL> stack_;
  bool after_key_ = false;
};
