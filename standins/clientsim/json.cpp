#include "standins/clientsim/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// Length of the UTF-8 sequence that starts at s[i], or 0 when the bytes there are not one.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  unsigned min;
  unsigned cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; cp = c & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string JSON_WRITER::quote(std::string_view s) {
  std::string r = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': r += "\\\""; i++; continue;
      case '\\': r += "\\\\"; i++; continue;
      case '\n': r += "\\n"; i++; continue;
      case '\r': r += "\\r"; i++; continue;
      case '\t': r += "\\t"; i++; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      r += buf;
      i++;
      continue;
    }
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      r += "\xEF\xBF\xBD";
      i++;
    } else {
      r.append(s.substr(i, len));
      i += len;
    }
  }
  r += '"';
  return r;
}

void JSON_WRITER::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  LEVEL& top = stack_.back();
  if (top.count++ > 0) out_ += ',';
  out_ += '\n';
  out_.append(2 * stack_.size(), ' ');
}

void JSON_WRITER::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, 0});
}

void JSON_WRITER::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, 0});
}

void JSON_WRITER::close(char c) {
  bool had_members = !stack_.empty() && stack_.back().count > 0;
  if (!stack_.empty()) stack_.pop_back();
  if (had_members) {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
  }
  out_ += c;
  if (stack_.empty()) out_ += '\n';
}

void JSON_WRITER::end_object() { close('}'); }
void JSON_WRITER::end_array() { close(']'); }

void JSON_WRITER::key(std::string_view name) {
  before_value();
  out_ += quote(name);
  out_ += ": ";
  after_key_ = true;
}

void JSON_WRITER::string(std::string_view s) {
  before_value();
  out_ += quote(s);
}

void JSON_WRITER::number(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, res.ptr);
}

void JSON_WRITER::integer(long long i) {
  before_value();
  out_ += std::to_string(i);
}

void JSON_WRITER::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JSON_WRITER::null() {
  before_value();
  out_ += "null";
}
