// The XML reader: the pull parser's items and typed readers, the whole-text helpers, and the
// escape/unescape pair, over any bytes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "support/miofile.h"
#include "support/xml.h"

namespace {

// Walks the document with the pull parser, trying the typed reader that the byte at the
// item's position selects on every tag, as the record parsers do.
void walk(const std::string& text) {
  MIOFILE mf;
  mf.init_buf_read(text.c_str());
  XML_PARSER xp(&mf);
  xp.parse_start("root");
  char buf[64];
  std::string s;
  int i = 0;
  double d = 0;
  unsigned long long u = 0;
  bool b = false;
  char attr[32];
  for (int n = 0; n < 100000; ++n) {
    if (xp.get_next(attr, sizeof(attr))) break;
    if (strlen(xp.item_text) > XML_MAX_ITEM_LEN) abort();
    if (!xp.item_is_tag) continue;
    char name[XML_ITEM_SIZE];
    snprintf(name, sizeof(name), "%s", xp.item_text);
    size_t len = strlen(name);
    if (len > 0 && name[len - 1] == '/') name[len - 1] = '\0';
    switch ((len + static_cast<size_t>(n)) % 8) {
      case 0: xp.parse_str(name, buf, sizeof(buf)); if (strlen(buf) >= sizeof(buf)) abort(); break;
      case 1: xp.parse_string(name, s); break;
      case 2: xp.parse_int(name, i); break;
      case 3: xp.parse_double(name, d); break;
      case 4: xp.parse_ulonglong(name, u); break;
      case 5: xp.parse_bool(name, b); break;
      case 6: xp.skip_unexpected(false, "fuzz"); break;
      default: xp.match_tag(name); break;
    }
  }
}

// The low-level scan with tiny buffers, where overflows would show first.
void scan_small(const std::string& text) {
  MIOFILE mf;
  mf.init_buf_read(text.c_str());
  XML_PARSER xp(&mf);
  char buf[8];
  char attr[4];
  for (int n = 0; n < 100000; ++n) {
    int r = xp.get_aux(buf, sizeof(buf), attr, sizeof(attr));
    if (strnlen(buf, sizeof(buf)) == sizeof(buf)) abort();
    if (r == SCAN_EOF) break;
  }
}

void free_helpers(const std::string& text) {
  const char* t = text.c_str();
  char buf[32];
  std::string s;
  int i = 0;
  double d = 0;
  bool b = false;
  parse_str(t, "<a>", buf, sizeof(buf));
  parse_str(t, "<a>", s);
  parse_int(t, "<a>", i);
  parse_double(t, "<a>", d);
  parse_bool(t, "a", b);
  parse_attr(t, "a", buf, sizeof(buf));
  if (strnlen(buf, sizeof(buf)) == sizeof(buf)) abort();

  std::string u(t);
  xml_unescape(u);
  std::vector<char> c(t, t + strlen(t) + 1);
  xml_unescape(c.data());
  if (std::string(c.data()) != u.substr(0, strlen(c.data()))) abort();

  // Escaping then unescaping gives the text back (entities are never cut with room to spare).
  std::string escaped = xml_escape(t);
  std::string back = escaped;
  xml_unescape(back);
  if (back != std::string(t)) abort();
  char small[16];
  xml_escape(t, small, sizeof(small));
  if (strnlen(small, sizeof(small)) == sizeof(small)) abort();

  char* dup = nullptr;
  if (strcatdup(dup, t) == 0) free(dup);
}

void element_copy(const std::string& text) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (!f) return;
  char* out = nullptr;
  if (dup_element(f, "a", &out) == 0) free(out);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzz::as_text(data, size);
  std::string c_text(text.c_str());  // what the NUL-terminated readers see
  walk(c_text);
  scan_small(c_text);
  free_helpers(c_text);
  if (!text.empty()) element_copy(text);
  return 0;
}
