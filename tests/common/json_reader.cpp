#include "tests/common/json_reader.h"

#include <cstdlib>
#include <utility>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct READER {
  const std::string& t;
  size_t p = 0;
  std::string error;

  void ws() {
    while (p < t.size() && (t[p] == ' ' || t[p] == '\n' || t[p] == '\t' || t[p] == '\r')) p++;
  }
  bool fail(const char* what) {
    if (error.empty()) error = std::string(what) + " at offset " + std::to_string(p);
    return false;
  }
  bool literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (t.compare(p, n, word) != 0) return fail("bad literal");
    p += n;
    return true;
  }
  // The four hex digits of a \u escape (p is just after the 'u').
  bool hex4(unsigned& cp) {
    if (p + 4 > t.size()) return fail("cut \\u escape");
    cp = 0;
    for (size_t k = 0; k < 4; k++) {
      char c = t[p + k];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fail("bad \\u escape");
      }
      cp = cp << 4 | d;
    }
    p += 4;
    return true;
  }
  bool string(std::string& out) {
    if (p >= t.size() || t[p] != '"') return fail("string expected");
    p++;
    while (p < t.size() && t[p] != '"') {
      unsigned char c = static_cast<unsigned char>(t[p]);
      if (c < 0x20) return fail("raw control character in string");
      if (c != '\\') {
        out += t[p++];
        continue;
      }
      if (++p >= t.size()) return fail("cut escape");
      char e = t[p++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (t.compare(p, 2, "\\u") != 0) return fail("lone high surrogate");
            p += 2;
            unsigned low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: p--; return fail("bad escape");
      }
    }
    if (p >= t.size()) return fail("unterminated string");
    p++;
    return true;
  }
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(double& n) {
    size_t start = p;
    size_t q = p;
    if (q < t.size() && t[q] == '-') q++;
    if (q < t.size() && t[q] == '0') {
      q++;
    } else if (q < t.size() && is_digit(t[q])) {
      while (q < t.size() && is_digit(t[q])) q++;
    } else {
      return fail("value expected");
    }
    if (q < t.size() && t[q] == '.') {
      q++;
      if (q >= t.size() || !is_digit(t[q])) { p = q; return fail("digit expected"); }
      while (q < t.size() && is_digit(t[q])) q++;
    }
    if (q < t.size() && (t[q] == 'e' || t[q] == 'E')) {
      q++;
      if (q < t.size() && (t[q] == '+' || t[q] == '-')) q++;
      if (q >= t.size() || !is_digit(t[q])) { p = q; return fail("digit expected"); }
      while (q < t.size() && is_digit(t[q])) q++;
    }
    n = std::strtod(t.substr(start, q - start).c_str(), nullptr);
    p = q;
    return true;
  }
  bool value(JSON_VALUE& v) {
    ws();
    if (p >= t.size()) return fail("value expected");
    char c = t[p];
    if (c == '{') {
      v.kind = JSON_VALUE::OBJECT;
      p++;
      ws();
      if (p < t.size() && t[p] == '}') { p++; return true; }
      while (true) {
        ws();
        std::string key;
        if (!string(key)) return false;
        ws();
        if (p >= t.size() || t[p] != ':') return fail("':' expected");
        p++;
        JSON_VALUE member;
        if (!value(member)) return false;
        v.members[key] = std::move(member);
        ws();
        if (p < t.size() && t[p] == ',') { p++; continue; }
        if (p < t.size() && t[p] == '}') { p++; return true; }
        return fail("',' or '}' expected");
      }
    }
    if (c == '[') {
      v.kind = JSON_VALUE::ARRAY;
      p++;
      ws();
      if (p < t.size() && t[p] == ']') { p++; return true; }
      while (true) {
        v.items.emplace_back();
        if (!value(v.items.back())) return false;
        ws();
        if (p < t.size() && t[p] == ',') { p++; continue; }
        if (p < t.size() && t[p] == ']') { p++; return true; }
        return fail("',' or ']' expected");
      }
    }
    if (c == '"') {
      v.kind = JSON_VALUE::STRING;
      return string(v.s);
    }
    if (c == 't') { v.kind = JSON_VALUE::BOOL; v.b = true; return literal("true"); }
    if (c == 'f') { v.kind = JSON_VALUE::BOOL; return literal("false"); }
    if (c == 'n') { v.kind = JSON_VALUE::NUL; return literal("null"); }
    v.kind = JSON_VALUE::NUMBER;
    return number(v.n);
  }
};

}  // namespace

bool parse_json(const std::string& text, JSON_VALUE& out, std::string& error) {
  READER r{text, 0, {}};
  out = JSON_VALUE();
  if (!r.value(out)) {
    error = r.error;
    return false;
  }
  r.ws();
  if (r.p != text.size()) {
    error = "text after the value at offset " + std::to_string(r.p);
    return false;
  }
  return true;
}
