/*
 * Parses JSON by recursive descent. parse_json() starts a READER at offset 0, and value() picks a
 * branch from the first character, calling itself for members and items and string() for keys and
 * text. The methods share one cursor, p, which only moves forward. The first failure stores its
 * message and offset, and the false result then passes up through each level.
 */
#include "json_reader.h"

#include <cstdlib>

namespace {

struct READER {
  // A reference, not a copy, so the text has to outlive the reader.
  const std::string& t;
  size_t p = 0;
  std::string error;

  void ws() {
    while (p < t.size() && (t[p] == ' ' || t[p] == '\n' || t[p] == '\t' || t[p] == '\r')) p++;
  }
  // Returns false in each case, so a caller can report and leave in one statement. An error
  // already stored is kept.
  bool fail(const char* what) {
    if (error.empty()) error = std::string(what) + " at offset " + std::to_string(p);
    return false;
  }
  bool literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    // compare() stops at the end of the text, so a cut word such as "tru" is a mismatch and not a
    // read past the end.
    if (t.compare(p, n, word) != 0) return fail("bad literal");
    p += n;
    return true;
  }
  bool string(std::string& out) {
    if (p >= t.size() || t[p] != '"') return fail("string expected");
    p++;
    while (p < t.size() && t[p] != '"') {
      // As unsigned, the bytes of UTF-8 sequences are 0x80 and up and pass the control character
      // test; a signed char would make them negative and fail it.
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
          if (p + 4 > t.size()) return fail("cut \\u escape");
          unsigned cp = static_cast<unsigned>(std::strtoul(t.substr(p, 4).c_str(), nullptr, 16));
          p += 4;
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default: return fail("bad escape");
      }
    }
    // The loop ends at a closing quote or at the end of the text; only the first is a complete
    // string.
    if (p >= t.size()) return fail("unterminated string");
    p++;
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
      // The empty object is handled before the loop, so after a comma the loop insists on another
      // key and {"a":1,} is refused.
      if (p < t.size() && t[p] == '}') { p++; return true; }
      while (true) {
        ws();
        std::string key;
        if (!string(key)) return false;
        ws();
        if (p >= t.size() || t[p] != ':') return fail("':' expected");
        p++;
        if (!value(v.members[key])) return false;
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
        // The item is added first and then parsed in place. Nested values grow their own vectors,
        // so the reference to this one stays valid.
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
    // Relies on b being false by default, so the value must arrive freshly constructed.
    if (c == 'f') { v.kind = JSON_VALUE::BOOL; return literal("false"); }
    if (c == 'n') { v.kind = JSON_VALUE::NUL; return literal("null"); }
    char* end = nullptr;
    v.kind = JSON_VALUE::NUMBER;
    v.n = std::strtod(t.c_str() + p, &end);
    // strtod() consumed nothing. Any character that starts no other kind of value ends up here
    // too, so [1,] reports a missing number.
    if (end == t.c_str() + p) return fail("number expected");
    p = static_cast<size_t>(end - t.c_str());
    return true;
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
  // Only white space may follow the value: "1 2" fails at offset 2, with out already holding the
  // 1.
  if (r.p != text.size()) {
    error = "text after the value at offset " + std::to_string(r.p);
    return false;
  }
  return true;
}
