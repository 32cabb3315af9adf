/*
 * Reads XML-like input one item at a time, and also searches, converts, escapes and copies
 * elements in whole texts. In the parser, get_aux is the centre: it skips white space, sends what
 * follows a '<' to scan_tag, which branches into comments and CDATA, and collects text itself.
 * get_next stores an item in item_text and item_is_tag, and the typed readers check these two
 * before they read the value and end tag that follow, so get_next has to come first. The free
 * helpers use none of this state and work on plain strings or, in dup_element, on a FILE.
 */
#include "support/xml.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "support/error_numbers.h"
#include "support/util.h"

namespace {

constexpr int kValueBufSize = 256;
constexpr int kStringBufSize = 256 * 1024;

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when s is "/" followed by name.
bool is_end_tag(const char* s, const char* name) {
  return s[0] == '/' && strcmp(s + 1, name) == 0;
}

// True when s is name followed by "/".
bool is_self_closing(const char* s, const char* name) {
  size_t n = strlen(name);
  return strncmp(s, name, n) == 0 && s[n] == '/' && s[n + 1] == '\0';
}

// Converts the whole of s with automatic base; errno is left as the conversion set it.
bool convert_long(const char* s, long& v) {
  char* end;
  // strtol sets errno on a range error but does not clear it on success, so an old value would
  // otherwise look like a failure of this call.
  errno = 0;
  v = strtol(s, &end, 0);
  return end != s && *end == '\0';
}

}  // namespace

XML_PARSER::XML_PARSER(MIOFILE* in) : item_is_tag(false), input(in) {
  item_text[0] = '\0';
  value_text[0] = '\0';
}

// A NUL byte ends the input like the end of the file.
static inline int next_char(MIOFILE* in) {
  int c = in->_getc();
  return c == 0 ? EOF : c;
}

int XML_PARSER::scan_comment() {
  char window[33];
  int n = 0;
  while (true) {
    int c = next_char(input);
    if (c == EOF) return SCAN_EOF;
    if (n >= 32) {
      // The last 16 characters move to the front and n drops from 32 to 16, so the two before the
      // new one are still there and an end mark that straddles the move is found.
      memmove(window, window + 16, n - 16);
      n -= 16;
    }
    window[n++] = static_cast<char>(c);
    if (n >= 3 && window[n - 3] == '-' && window[n - 2] == '-' && window[n - 1] == '>') {
      return SCAN_COMMENT;
    }
  }
}

int XML_PARSER::scan_cdata(char* buf, int len) {
  int stored = 0;
  long total = 0;
  char last[3] = {0, 0, 0};
  while (true) {
    int c = next_char(input);
    if (c == EOF) {
      if (len > 0) buf[stored] = '\0';
      return SCAN_EOF;
    }
    if (stored < len - 1) buf[stored++] = static_cast<char>(c);
    total++;
    last[0] = last[1];
    last[1] = last[2];
    last[2] = static_cast<char>(c);
    // The end is looked for in what was read, not only in what was stored, so a section
    // longer than the buffer still ends at its "]]>" (its content is cut).
    if (c == '>' && last[0] == ']' && last[1] == ']') {
      // total includes the three characters of the end mark. For "ab]]>" with len 4, stored is 3
      // ("ab]") and content is 2, so the stray ']' is cut off; when the section was too long,
      // stored is the smaller and the terminator goes there.
      long content = total - 3;
      if (len > 0) buf[content < stored ? content : stored] = '\0';
      return SCAN_CDATA;
    }
  }
}

int XML_PARSER::scan_tag(char* buf, int len, char* attr_buf, int attr_len) {
  int n = 0;          // characters of the tag name stored
  int attr_n = 0;     // characters of the attribute text stored
  int read = 0;       // characters read
  bool found_space = false;
  auto end_strings = [&]() {
    if (len > 0) buf[n] = '\0';
    if (attr_buf && attr_len > 0) attr_buf[attr_n] = '\0';
  };
  auto to_attr = [&](int c) {
    if (attr_buf && attr_n < attr_len - 1) attr_buf[attr_n++] = static_cast<char>(c);
  };
  while (true) {
    int c = next_char(input);
    if (c == EOF) {
      end_strings();
      return SCAN_EOF;
    }
    read++;
    if (c == '>') {
      end_strings();
      return SCAN_TAG;
    }
    if (is_space(c)) {
      if (found_space) {
        to_attr(c);
      } else {
        found_space = true;
      }
    } else if (c == '/' || !found_space) {
      // A '/' goes to the name wherever it stands, so a tag written as a x='1' / is stored as
      // "a/", with "x='1' " as its attribute text.
      if (n >= len - 1) {
        end_strings();
        return SCAN_OVERFLOW;
      }
      buf[n++] = static_cast<char>(c);
    } else {
      to_attr(c);
    }
    // read equal to n means that nothing but name characters has come since the '<', so the same
    // mark later in a tag does not start a comment.
    if (read == 3 && n == 3 && memcmp(buf, "!--", 3) == 0) return scan_comment();
    // The content overwrites the mark from the start of buf. Storing eight characters needs a len
    // of at least 9, so the length passed on is at least 1.
    if (read == 8 && n == 8 && memcmp(buf, "![CDATA[", 8) == 0) return scan_cdata(buf, len - 8);
  }
}

int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
  if (len <= 0) return SCAN_OVERFLOW;
  while (true) {
    int c = next_char(input);
    if (c == EOF) return SCAN_EOF;
    if (is_space(c)) continue;
    if (c == '<') {
      int r = scan_tag(buf, len, attr_buf, attr_len);
      if (r == SCAN_COMMENT) continue;
      if (r == SCAN_EOF || r == SCAN_OVERFLOW) return r;
      strip_whitespace(buf);
      return r;
    }
    int n = 0;
    while (true) {
      // With len 4 and the text "abcdef", buf gets "abc" and 'd' goes back, so the next call
      // continues at "def".
      if (n >= len - 1) {
        // The character that did not fit stays in the input with the rest of the text.
        input->_ungetc(c);
        buf[n] = '\0';
        return SCAN_OVERFLOW;
      }
      buf[n++] = static_cast<char>(c);
      c = next_char(input);
      if (c == EOF) {
        buf[n] = '\0';
        return SCAN_EOF;
      }
      if (c == '<') {
        input->_ungetc(c);
        buf[n] = '\0';
        strip_whitespace(buf);
        return SCAN_TEXT;
      }
    }
  }
}

bool XML_PARSER::get_next(char* attr_buf, int attr_len) {
  int r = get_aux(item_text, XML_ITEM_SIZE, attr_buf, attr_len);
  item_is_tag = (r == SCAN_TAG);
  if (r == SCAN_EOF || r == SCAN_OVERFLOW) return true;
  // Texts of 247 to 4095 characters are shortened here; from 4096 on, get_aux has already reported
  // an overflow and the method has returned.
  if (strlen(item_text) > XML_MAX_ITEM_LEN) item_text[XML_MAX_ITEM_LEN] = '\0';
  return false;
}

bool XML_PARSER::match_tag(const char* name) const {
  return item_is_tag && strcmp(item_text, name) == 0;
}

bool XML_PARSER::parse_start(const char* name) {
  char buf[kValueBufSize];
  if (get_aux(buf, sizeof(buf), nullptr, 0) != SCAN_TAG) return false;
  if (strstr(buf, "?xml")) {
    if (get_aux(buf, sizeof(buf), nullptr, 0) != SCAN_TAG) return false;
  }
  return strcmp(buf, name) == 0;
}

bool XML_PARSER::read_end_tag(const char* name) {
  char buf[kValueBufSize];
  int r = get_aux(buf, sizeof(buf), nullptr, 0);
  // item_text is left alone, so after a successful read it still names the start tag although the
  // input is already past the end tag.
  item_is_tag = (r == SCAN_TAG);
  return r == SCAN_TAG && is_end_tag(buf, name);
}

bool XML_PARSER::parse_str_aux(const char* name, char* buf, int len) {
  int r = get_aux(buf, len, nullptr, 0);
  if (r == SCAN_EOF || r == SCAN_OVERFLOW) return false;
  if (r == SCAN_TAG) {
    item_is_tag = true;
    if (!is_end_tag(buf, name)) return false;
    buf[0] = '\0';
    return true;
  }
  if (!read_end_tag(name)) return false;
  // Entities are replaced only after the end tag has matched. CDATA is literal, so an "&lt;"
  // inside it stays as it is.
  if (r != SCAN_CDATA) xml_unescape(buf);
  return true;
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
  if (!item_is_tag || len <= 0) return false;
  if (is_self_closing(item_text, name)) {
    buf[0] = '\0';
    return true;
  }
  if (strcmp(item_text, name) != 0) return false;
  return parse_str_aux(name, buf, len);
}

bool XML_PARSER::parse_string(const char* name, std::string& s) {
  if (!item_is_tag) return false;
  if (is_self_closing(item_text, name)) {
    s.clear();
    return true;
  }
  if (strcmp(item_text, name) != 0) return false;
  auto buf = std::make_unique_for_overwrite<char[]>(kStringBufSize);
  if (!parse_str_aux(name, buf.get(), kStringBufSize)) return false;
  s = buf.get();
  return true;
}

int XML_PARSER::scan_number_text(const char* name, char* buf, int len) {
  value_text[0] = '\0';
  int r = get_aux(buf, len, nullptr, 0);
  if (r == SCAN_TEXT || r == SCAN_CDATA || r == SCAN_OVERFLOW) {
    // Saved before any verdict, so a text that later fails to convert, or the first 255 characters
    // of one that is too long, is still there for a message.
    snprintf(value_text, sizeof(value_text), "%s", buf);
  }
  if (r == SCAN_TAG) {
    item_is_tag = true;
    return is_end_tag(buf, name) ? 0 : -1;
  }
  return (r == SCAN_TEXT || r == SCAN_CDATA) ? 1 : -1;
}

template <class T, class CONVERT>
bool XML_PARSER::parse_number(const char* name, T& x, CONVERT convert) {
  if (!match_tag(name)) return false;
  char buf[kValueBufSize];
  int r = scan_number_text(name, buf, sizeof(buf));
  if (r < 0) return false;
  if (r == 0) {
    x = 0;
    return true;
  }
  // A separate v keeps x unchanged on failure. Conversion comes first: for "12x" it fails, the end
  // tag is not read, and the next get_next returns it.
  T v;
  if (!convert(buf, v) || !read_end_tag(name)) return false;
  x = v;
  return true;
}

bool XML_PARSER::parse_int(const char* name, int& i) {
  return parse_number(name, i, [](const char* text, int& v) {
    long l;
    if (!convert_long(text, l) || errno || l < INT_MIN || l > INT_MAX) return false;
    v = static_cast<int>(l);
    return true;
  });
}

bool XML_PARSER::parse_double(const char* name, double& x) {
  return parse_number(name, x, [](const char* text, double& v) {
    char* end;
    errno = 0;
    v = strtod(text, &end);
    return end != text && *end == '\0' && !errno;
  });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& x) {
  return parse_number(name, x, [](const char* text, unsigned long long& v) {
    char* end;
    errno = 0;
    v = strtoull(text, &end, 0);
    return end != text && *end == '\0' && !errno;
  });
}

bool XML_PARSER::parse_bool(const char* name, bool& b) {
  if (!item_is_tag) return false;
  if (is_self_closing(item_text, name)) {
    b = true;
    return true;
  }
  if (strcmp(item_text, name) != 0) return false;
  char buf[kValueBufSize];
  int r = scan_number_text(name, buf, sizeof(buf));
  // Unlike parse_number, which takes an empty element as 0, this refuses it, and b keeps its
  // value.
  if (r <= 0) return false;
  long v;
  // errno is not looked at: a number beyond long comes back as the nearest limit, which is nonzero
  // and so gives true.
  if (!convert_long(buf, v)) return false;
  if (!read_end_tag(name)) return false;
  b = (v != 0);
  return true;
}

void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
  if (verbose) fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", tag, where);
  if (strchr(tag, '/')) return;
  // Open elements, innermost last, as (name, how many times nested in a row). An explicit
  // stack instead of recursion, so deep nesting in the input cannot exhaust the call stack.
  std::vector<std::pair<std::string, long>> open;
  // Example: after the start tag x come x, /x, y, /y and /x. The count for x goes 1, 2, 1, then y
  // is pushed and popped, and the last /x brings x to 0 and empties the stack.
  open.emplace_back(tag, 1);
  char buf[kValueBufSize];
  while (!open.empty()) {
    int c = next_char(input);
    if (c == EOF) return;
    if (c != '<') continue;
    int r = scan_tag(buf, sizeof(buf), nullptr, 0);
    if (r == SCAN_EOF) return;
    if (r != SCAN_TAG) continue;
    // An end tag that does not match the innermost open element falls through both branches, since
    // it contains a '/', and leaves the stack as it is.
    if (is_end_tag(buf, open.back().first.c_str())) {
      if (--open.back().second == 0) open.pop_back();
    } else if (!strchr(buf, '/')) {
      if (open.back().first == buf) {
        open.back().second++;
      } else {
        open.emplace_back(buf, 1);
      }
    }
  }
}

void XML_PARSER::skip_unexpected(bool verbose, const char* where) {
  std::string tag(item_text);
  skip_unexpected(tag.c_str(), verbose, where);
}

// --- Free helpers ---

namespace {

// [begin, end) := the text between the '>' after the first tag and the next '<'. False when
// tag or either bracket is missing.
bool element_text(const char* text, const char* tag, const char*& begin, const char*& end) {
  const char* p = strstr(text, tag);
  if (!p) return false;
  // The search starts at the tag itself, so for a tag given with its brackets this is the tag's
  // own '>'. In an element holding "Bob", begin is then at 'B' and end at the '<' after the last
  // 'b'.
  const char* gt = strchr(p, '>');
  if (!gt) return false;
  const char* lt = strchr(gt + 1, '<');
  if (!lt) return false;
  begin = gt + 1;
  end = lt;
  return true;
}

// out := convert(the text right after the first tag); false (out unchanged) when the tag is
// missing, nothing converts or the conversion reports a range error.
template <class T, class CONVERT>
bool number_after_tag(const char* text, const char* tag, T& out, CONVERT convert) {
  const char* p = strstr(text, tag);
  if (!p) return false;
  p += strlen(tag);
  char* end;
  errno = 0;
  T v = convert(p, &end);
  if (end == p || errno) return false;
  out = v;
  return true;
}

}  // namespace

bool parse_str(const char* text, const char* tag, char* buf, int len) {
  const char *begin, *end;
  if (len <= 0 || !element_text(text, tag, begin, end)) return false;
  size_t n = end - begin;
  // The cut comes before trimming and entity replacement, so an entity can be split: with len 5,
  // "&amp;" becomes "&amp" and stays that way.
  if (n > static_cast<size_t>(len - 1)) n = len - 1;
  memcpy(buf, begin, n);
  buf[n] = '\0';
  strip_whitespace(buf);
  xml_unescape(buf);
  return true;
}

bool parse_str(const char* text, const char* tag, std::string& out) {
  const char *begin, *end;
  if (!element_text(text, tag, begin, end)) return false;
  std::string value(begin, end);
  strip_whitespace(value);
  xml_unescape(value);
  out = std::move(value);
  return true;
}

bool parse_int(const char* text, const char* tag, int& i) {
  long v;
  auto to_long = [](const char* p, char** end) { return strtol(p, end, 0); };
  if (!number_after_tag(text, tag, v, to_long) || v < INT_MIN || v > INT_MAX) return false;
  i = static_cast<int>(v);
  return true;
}

bool parse_double(const char* text, const char* tag, double& x) {
  return number_after_tag(text, tag, x, [](const char* p, char** end) { return strtod(p, end); });
}

bool parse_bool(const char* text, const char* name, bool& b) {
  if (!strstr(text, name)) return false;
  std::string n(name);
  if (strstr(text, ("<" + n + "/>").c_str()) || strstr(text, ("<" + n + " />").c_str())) {
    b = true;
    return true;
  }
  std::string start = "<" + n + ">";
  const char* p = strstr(text, start.c_str());
  if (!p) return false;
  errno = 0;
  long v = strtol(p + start.size(), nullptr, 0);
  if (errno) return false;
  b = (v != 0);
  return true;
}

void parse_attr(const char* text, const char* name, char* buf, int len) {
  if (len <= 0) return;
  buf[0] = '\0';
  const char* p = strstr(text, name);
  if (!p) return;
  const char* q1 = strchr(p, '"');
  if (!q1) return;
  const char* q2 = strchr(q1 + 1, '"');
  if (!q2) return;
  size_t n = q2 - q1 - 1;
  if (n > static_cast<size_t>(len - 1)) n = len - 1;
  memcpy(buf, q1 + 1, n);
  buf[n] = '\0';
}

void xml_unescape(char* s) {
  static const struct {
    const char* entity;
    size_t len;
    char c;
  } kEntities[] = {{"&lt;", 4, '<'},
                   {"&gt;", 4, '>'},
                   {"&quot;", 6, '"'},
                   {"&apos;", 6, '\''},
                   {"&amp;", 5, '&'}};
  // Writing into the string being read works because each replacement is shorter than its source,
  // so out never passes in. The output is not scanned again: "&amp;lt;" becomes "&lt;".
  char* out = s;
  const char* in = s;
  while (*in) {
    if (*in != '&') {
      *out++ = *in++;
      continue;
    }
    bool done = false;
    for (const auto& e : kEntities) {
      if (strncmp(in, e.entity, e.len) == 0) {
        *out++ = e.c;
        in += e.len;
        done = true;
        break;
      }
    }
    if (done) continue;
    if (in[1] != '#') {
      *out++ = *in++;
      continue;
    }
    in += 2;
    // The modulo at every digit keeps v below 256 and free of overflow: 321 runs through 3 and 32
    // and ends as 65, an 'A'.
    unsigned v = 0;
    const char* digits = in;
    while (*digits >= '0' && *digits <= '9') v = (v * 10 + (*digits++ - '0')) % 256;
    // A value of 0 (also a form that does not start with a digit) ends the string.
    *out++ = static_cast<char>(v);
    if (v == 0) return;
    const char* semi = strchr(in, ';');
    in = semi ? semi + 1 : digits;
  }
  *out = '\0';
}

void xml_unescape(std::string& s) {
  // The work is done on a NUL-terminated copy; assigning from a char pointer then stops at the
  // first NUL, so a "&#0;" shortens the string.
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  xml_unescape(buf.data());
  s = buf.data();
}

namespace {

// The escaped form of c, or null when c stands for itself.
const char* escape_of(unsigned char c, char* scratch) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: break;
  }
  // c is unsigned so that bytes from 128 up are not taken for negative values below 32. The
  // longest result, such as "&#31;", needs 6 of the 8 bytes in scratch.
  if (c < 32 && c != '\t' && c != '\n' && c != '\r') {
    snprintf(scratch, 8, "&#%d;", c);
    return scratch;
  }
  return nullptr;
}

}  // namespace

void xml_escape(const char* in, char* out, int len) {
  if (len <= 0) return;
  int n = 0;
  char scratch[8];
  for (const char* p = in; *p; p++) {
    const char* e = escape_of(static_cast<unsigned char>(*p), scratch);
    int need = e ? static_cast<int>(strlen(e)) : 1;
    // One place is kept for the terminator. With len 6, "a<b" gives "a&lt;": 1 + 4 fills the five
    // places, and 'b' ends the loop.
    if (n + need > len - 1) break;
    if (e) {
      memcpy(out + n, e, need);
    } else {
      out[n] = *p;
    }
    n += need;
  }
  out[n] = '\0';
}

std::string xml_escape(const char* in) {
  std::string out;
  char scratch[8];
  for (const char* p = in; *p; p++) {
    const char* e = escape_of(static_cast<unsigned char>(*p), scratch);
    if (e) {
      out += e;
    } else {
      out += *p;
    }
  }
  return out;
}

int strcatdup(char*& s, const char* t) {
  size_t ls = s ? strlen(s) : 0;
  size_t lt = strlen(t);
  // realloc on null allocates anew, which lets callers begin with a null pointer. The block may
  // move, so t must not point into s, and older copies of the pointer are not valid afterwards.
  char* p = static_cast<char*>(realloc(s, ls + lt + 1));
  if (!p) return ERR_MALLOC;
  memcpy(p + ls, t, lt + 1);
  s = p;
  return 0;
}

int dup_element(FILE* f, const char* tag, char** out) {
  std::string t(tag);
  std::string end_tag = "</" + t + ">";
  char* copy = nullptr;
  int retval = strcatdup(copy, ("<" + t + ">\n").c_str());
  if (retval) return retval;
  // Lines come in pieces of at most 255 characters; the end tag is looked for in the whole
  // line, so it is found also where it spans two pieces.
  char piece[256];
  std::string line;
  while (true) {
    line.clear();
    // got tells the end of the file from an empty line: a blank line still delivers its line feed,
    // while at the end nothing is read.
    bool got = false;
    while (fgets(piece, sizeof(piece), f)) {
      got = true;
      line += piece;
      if (!line.empty() && line.back() == '\n') break;
    }
    if (!got) break;
    if (line.find(end_tag) != std::string::npos) {
      retval = strcatdup(copy, (end_tag + "\n").c_str());
      if (retval) {
        free(copy);
        return retval;
      }
      *out = copy;
      return 0;
    }
    retval = strcatdup(copy, line.c_str());
    if (retval) {
      free(copy);
      return retval;
    }
  }
  free(copy);
  *out = nullptr;
  return ERR_XML_PARSE;
}
