// A small pull parser for the XML-like documents of the system, and free helpers that search a
// whole text in memory.
//
// XML_PARSER reads one character at a time from an MIOFILE and hands out one item at a time:
// a tag name or the text between tags. No document tree, no namespaces, no validation, no
// character sets (bytes are characters), attributes only as raw text. Every input, of any
// bytes, is read without reading past a buffer and to an end.
//
// Tag names as stored: everything after "<" up to the first white space, plus every "/" in the
// tag. So "</a>" is "/a", "<a/>" and "<a x='1' />" are "a/".
//
// Not thread-safe; one parser per thread.

#ifndef SUPPORT_XML_H_
#define SUPPORT_XML_H_

#include <cstdio>
#include <string>

#include "support/miofile.h"

// Results of the low-level scan.
constexpr int SCAN_COMMENT = 1;   // a comment was skipped (never returned by get_aux)
constexpr int SCAN_EOF = 2;       // the input ended, or a NUL character was read
constexpr int SCAN_CDATA = 3;     // a CDATA section; the buffer holds its content
constexpr int SCAN_TAG = 4;       // a tag; the buffer holds its name
constexpr int SCAN_TEXT = 5;      // text up to (not including) the next "<"
constexpr int SCAN_OVERFLOW = 6;  // the destination buffer was too small

// Size of XML_PARSER::item_text; get_next cuts stored items to this many characters.
constexpr int XML_ITEM_SIZE = 4096;
constexpr int XML_MAX_ITEM_LEN = 246;

class XML_PARSER {
 public:
  // REQUIRES: in outlives the parser.
  explicit XML_PARSER(MIOFILE* in);

  // Skips white space and comments, then reads one tag, CDATA section or text into buf (at most
  // len - 1 characters plus NUL) and, for a tag, its attribute text into attr_buf when not null
  // (at most attr_len - 1 characters; the rest is dropped). Returns SCAN_EOF, SCAN_CDATA,
  // SCAN_TAG, SCAN_TEXT or SCAN_OVERFLOW. Text, tag names and CDATA come back trimmed.
  // Text not followed by a "<" is lost (SCAN_EOF). On a text overflow buf holds the first
  // len - 1 characters (untrimmed) and the rest of the text is still in the input; a CDATA
  // section longer than the buffer is cut.
  int get_aux(char* buf, int len, char* attr_buf, int attr_len);

  // The pieces of get_aux, called after "<" has been read.
  int scan_tag(char* buf, int len, char* attr_buf = nullptr, int attr_len = 0);
  int scan_comment();
  int scan_cdata(char* buf, int len);

  // Reads the next item into item_text. Returns true when there is nothing more to read
  // (SCAN_EOF or SCAN_OVERFLOW), false otherwise. Sets item_is_tag exactly for a tag. Items
  // longer than 246 characters are cut to 246.
  bool get_next(char* attr_buf = nullptr, int attr_len = 0);

  // True when item_text holds the tag name (e.g. match_tag("vbox_job"), match_tag("/vbox_job")).
  bool match_tag(const char* name) const;

  // Typed readers, called when item_text holds a tag; name is without "<", ">" and "/". Each
  // returns true when the tag is its own and a value was read (the output is then set), false
  // otherwise (output unchanged, except that parse_str may have overwritten buf). On a failure
  // the input stays after what was consumed.
  //
  // parse_str/parse_string: a self-closing tag or an empty element gives ""; entities are
  // replaced unless the value was CDATA. parse_str takes at most len - 1 characters,
  // parse_string up to 256 KiB less one; a longer text fails, parse_str's buf then holding
  // its first len - 1 characters and the rest of the element left in the input.
  bool parse_str(const char* name, char* buf, int len);
  bool parse_string(const char* name, std::string& s);
  // Numbers: the self-closing form is not recognised; an empty element gives 0; the whole text
  // (at most 255 characters) must convert (automatic base for integers: "0x" hexadecimal,
  // leading 0 octal) without a range error. parse_int rejects values outside int.
  bool parse_int(const char* name, int& i);
  bool parse_double(const char* name, double& x);
  bool parse_ulonglong(const char* name, unsigned long long& x);
  // The self-closing form gives true; otherwise the text converts as an integer, nonzero being
  // true. An empty element is not recognised.
  bool parse_bool(const char* name, bool& b);

  // Reads the first tag; an XML declaration ("?xml") is skipped once. True when that tag is
  // exactly name. Text before the first tag gives false.
  bool parse_start(const char* name);

  // Skips the rest of the element whose start tag `tag` was just read, nested elements
  // included; nothing to skip when tag contains "/". With verbose, first prints
  // "Unrecognized XML tag '<%s>' in %s; skipping\n" to standard error. Stops at end of input.
  void skip_unexpected(const char* tag, bool verbose, const char* where);
  // The same for the tag in item_text.
  void skip_unexpected(bool verbose, const char* where);

  char item_text[XML_ITEM_SIZE];  // last tag name or text read by get_next
  // The text of the value the last numeric or bool reader found in its element, accepted or
  // not ("" for an empty element or none), so that a caller can say which value it refused.
  char value_text[256];
  bool item_is_tag;
  MIOFILE* input;                 // not owned

 private:
  bool parse_str_aux(const char* name, char* buf, int len);
  // Reads the value of a numeric element into buf (256 bytes). Returns 1 for a value, 0 for an
  // empty element (the end tag was read), -1 for a failure.
  int scan_number_text(const char* name, char* buf, int len);
  bool read_end_tag(const char* name);
  // The shared body of the numeric readers: `convert(text, value)` turns the element's text
  // into a value, returning false when the text is not one.
  template <class T, class CONVERT>
  bool parse_number(const char* name, T& x, CONVERT convert);
};

// --- Free helpers over a whole NUL-terminated text ---

// tag includes the brackets (e.g. "<name>"). Finds the first occurrence of tag; the value runs
// from the first ">" at or after it to the next "<". Copies at most len - 1 characters, trims
// white space and replaces entities. False when tag or the following "<" is missing.
bool parse_str(const char* text, const char* tag, char* buf, int len);
// The same into a string without length limit.
bool parse_str(const char* text, const char* tag, std::string& out);

// tag includes the brackets. Converts the number right after the first occurrence of tag
// (stopping at the first character that is not part of it). False when tag is missing, no
// digits follow, or the value is out of range; the output is then unchanged.
bool parse_int(const char* text, const char* tag, int& i);
bool parse_double(const char* text, const char* tag, double& x);

// name without brackets. False when name does not occur. "<name/>" or "<name />" gives true.
// Otherwise "<name>" must occur and the number after it (automatic base) gives nonzero = true;
// false when "<name>" is missing or the conversion reports a range error.
bool parse_bool(const char* text, const char* name, bool& b);

// buf := "". Finds name, then the next double quote and the one after it, and copies what lies
// between (at most len - 1 characters). Leaves "" when any of the three is missing.
void parse_attr(const char* text, const char* name, char* buf, int len);

// Replaces in place: "&lt;" "&gt;" "&quot;" "&apos;" "&amp;" and "&#" decimal ";" (the byte
// with that value modulo 256). Any other "&" is kept.
void xml_unescape(char* s);
void xml_unescape(std::string& s);

// Writes in with "&", "<", ">", "\"" and "'" as entities and control bytes (below 32, except
// tab, line feed and carriage return) as "&#N;" into out, at most len - 1 characters plus NUL;
// an entity that does not fit whole is dropped with everything after it.
void xml_escape(const char* in, char* out, int len);
std::string xml_escape(const char* in);

// Grows the heap string s (from malloc, or null) and appends t. 0, or -101 when the heap
// cannot grow (s is then unchanged).
int strcatdup(char*& s, const char* t);

// Called after the start tag of `tag` was read from f line by line. *out := a new heap copy
// (malloc) of the element: "<tag>\n", every following line as it stands, and "</tag>\n" in
// place of the line holding the end tag. Returns 0, -112 when f ends first (*out is then
// freed and null), or -101.
int dup_element(FILE* f, const char* tag, char** out);

#endif  // SUPPORT_XML_H_
