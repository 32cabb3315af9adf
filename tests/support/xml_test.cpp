/*
 * Exercises the XML reader from its lowest layer upward. First come the raw items that get_aux
 * cuts from the input, then get_next and parse_start, then the typed readers that take a whole
 * element once its start tag is the current item, and last the free functions that work on plain
 * text without a parser. Input comes from memory through init_buf_read or from a stream through
 * init_file. Calls on one parser depend on their order, since each continues where the previous
 * one stopped, and get_next returns true at the end of input rather than when it has an item.
 */
#include "support/xml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/error_numbers.h"

namespace {

std::string data_path(const char* name) {
  return std::string(DRAVIK_SOURCE_DIR) + "/tests/support/data/" + name;
}

// The items get_aux hands out for text, each as "<result>:<buffer>", up to and including the
// first end of input or overflow.
std::vector<std::string> scan_all(const std::string& text, int len = XML_ITEM_SIZE,
                                  std::string* attrs = nullptr) {
  MIOFILE mf;
  mf.init_buf_read(text.c_str());
  XML_PARSER xp(&mf);
  std::vector<std::string> out;
  std::vector<char> buf(len);
  char attr[256];
  while (true) {
    // Cleared before each item, so that attributes left from an earlier tag are not counted again
    // for a tag that has none.
    attr[0] = '\0';
    int r = xp.get_aux(buf.data(), len, attr, sizeof(attr));
    // Indexed by the result of get_aux, so the names must stay in the numeric order of the SCAN_
    // constants; a new or moved constant needs a change here.
    const char* kind[] = {"?", "COMMENT", "EOF", "CDATA", "TAG", "TEXT", "OVERFLOW"};
    // End of input and overflow are written without a buffer, since no complete item belongs to
    // them.
    out.push_back(std::string(kind[r]) + (r == SCAN_EOF || r == SCAN_OVERFLOW ? "" : ":") +
                  (r == SCAN_EOF || r == SCAN_OVERFLOW ? "" : buf.data()));
    if (attrs && r == SCAN_TAG && attr[0]) *attrs += std::string("[") + attr + "]";
    // An overflow ends the scan as well, so the list then says nothing about the input behind the
    // item that was too long.
    if (r == SCAN_EOF || r == SCAN_OVERFLOW) break;
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  // The separator is chosen by whether anything has been written yet, so the result has no leading
  // blank.
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Text counts as an item only once a following "<" ends it, which is why "<a>tail" yields the tag
// and then the end. Comments vanish at any length, CDATA keeps its entities unexpanded, and an
// unfinished tag, comment or section reads as end of input, not as an error.
TEST(XmlScan, ItemsOfSmallDocuments) {
  struct Case {
    const char* name;
    std::string input;
    const char* items;
  } cases[] = {
      {"element", "<a>b</a>", "TAG:a TEXT:b TAG:/a EOF"},
      {"self-closing", "<a/>", "TAG:a/ EOF"},
      {"self-closing with attributes", "<port_forward host_port=\"1\" />", "TAG:port_forward/ EOF"},
      {"trimmed text, inner blanks kept", "<a>  two  words \n\t</a>", "TAG:a TEXT:two  words TAG:/a EOF"},
      {"comment skipped", "<!-- c <x> -->\n<a>", "TAG:a EOF"},
      {"comment of any length", "<!--" + std::string(10000, '-') + "-->" + "<a>", "TAG:a EOF"},
      {"unterminated comment", "<a><!-- never ends", "TAG:a EOF"},
      {"cdata as it stands, trimmed", "<a><![CDATA[ x<y &amp; ]]></a>",
       "TAG:a CDATA:x<y &amp; TAG:/a EOF"},
      {"cdata with ']' inside", "<![CDATA[a]b]]c]]>", "CDATA:a]b]]c EOF"},
      {"unterminated cdata", "<![CDATA[abc", "EOF"},
      {"text without a following tag is lost", "<a>tail", "TAG:a EOF"},
      {"unterminated tag", "<a", "EOF"},
      {"empty input", "", "EOF"},
      {"blanks only", " \n\t ", "EOF"},
      {"bytes above 127 are not white space", "<a>\xa0x\xc3\xa9\xa0</a>",
       "TAG:a TEXT:\xa0x\xc3\xa9\xa0 TAG:/a EOF"},
      {"end tag", "</vbox_job>", "TAG:/vbox_job EOF"},
      {"declaration", "<?xml version=\"1.0\"?>", "TAG:?xml EOF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(scan_all(c.input)), c.items) << c.name;
  }
}

TEST(XmlScan, AttributesGoToTheirBuffer) {
  std::string attrs;
  auto items = scan_all("<port_forward host_port=\"8080\"  guest_port=\"80\" />", XML_ITEM_SIZE,
                        &attrs);
  EXPECT_EQ(joined(items), "TAG:port_forward/ EOF");
  // The first blank ends the name and is dropped; later blanks are attribute text.
  EXPECT_EQ(attrs, "[host_port=\"8080\"  guest_port=\"80\" ]");
}

TEST(XmlScan, AttributeBufferFullOrAbsentDropsTheRest) {
  MIOFILE mf;
  mf.init_buf_read("<a xyz=\"1234567890\"><b c=\"d\">");
  XML_PARSER xp(&mf);
  // Six bytes take five attribute characters and the terminator, giving xyz=" and no more. The
  // rest of the tag is still consumed, so the next call starts cleanly at <b>, where a null buffer
  // of length 0 drops the attributes altogether.
  char buf[64], attr[6];
  EXPECT_EQ(xp.get_aux(buf, sizeof(buf), attr, sizeof(attr)), SCAN_TAG);
  EXPECT_STREQ(buf, "a");
  EXPECT_STREQ(attr, "xyz=\"");
  EXPECT_EQ(xp.get_aux(buf, sizeof(buf), nullptr, 0), SCAN_TAG);
  EXPECT_STREQ(buf, "b");
}

TEST(XmlScan, TextOverflowAtTheBufferSize) {
  // 4095 characters fit into the 4096-byte item buffer; 4096 do not.
  EXPECT_EQ(joined(scan_all("<a>" + std::string(4095, 'x') + "</a>")),
            "TAG:a TEXT:" + std::string(4095, 'x') + " TAG:/a EOF");
  EXPECT_EQ(joined(scan_all("<a>" + std::string(4096, 'x') + "</a>")), "TAG:a OVERFLOW");
  // A tag name longer than the buffer overflows too.
  EXPECT_EQ(joined(scan_all("<" + std::string(4096, 'n') + ">")), "OVERFLOW");
  // The limit is the same for names as for text: 4095 characters and a terminator fill the 4096
  // bytes.
  EXPECT_EQ(joined(scan_all("<" + std::string(4095, 'n') + ">")),
            "TAG:" + std::string(4095, 'n') + " EOF");
}

TEST(XmlScan, CdataLongerThanTheBufferEndsAtItsEnd) {
  // The section is cut to the buffer, and the items after it are still read.
  std::string doc = "<a><![CDATA[" + std::string(300, 'c') + "]]></a><b/>";
  // With a 64-byte buffer, 55 of the 300 characters are kept. Unlike long text, a long section is
  // no overflow: the reader moves past its end, and the tags behind it come out whole.
  auto items = scan_all(doc, 64);
  EXPECT_EQ(joined(items), "TAG:a CDATA:" + std::string(64 - 8 - 1, 'c') + " TAG:/a TAG:b/ EOF");
}

TEST(XmlScan, NulByteEndsTheInput) {
  // In memory the terminator ends the text; from a file a zero byte does the same.
  char path[] = "/tmp/xml_nul_XXXXXX";
  // mkstemp creates and opens the file in one step; its descriptor is used for the raw write and
  // closed before the file is opened again as a stream.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The zero byte sits inside the array, and sizeof(doc) - 1 drops only the literal's own
  // terminator. Twelve bytes reach the file: 8 for the element, the zero, and 3 for <b>.
  const char doc[] = "<a>x</a>\0<b>";
  ASSERT_EQ(write(fd, doc, sizeof(doc) - 1), static_cast<ssize_t>(sizeof(doc) - 1));
  close(fd);
  FILE* f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  // The three items are a, x and /a. The fourth call reports the end, although <b> still follows
  // in the file.
  EXPECT_FALSE(xp.get_next());
  EXPECT_FALSE(xp.get_next());
  EXPECT_FALSE(xp.get_next());
  EXPECT_STREQ(xp.item_text, "/a");
  EXPECT_TRUE(xp.get_next());
  fclose(f);
  unlink(path);
}

// get_next cuts an item that is too long instead of failing: of 300 characters, 246 remain, for
// tags and text alike. The cut loses only the excess, so the end tag is still read as the next
// item. At the end of input the tag flag is false, so a caller that tests it alone sees no stale
// tag.
TEST(XmlParser, GetNextCutsLongItemsAndFlagsTags) {
  std::string doc = "<" + std::string(300, 't') + ">" + std::string(300, 'v') + "</x>";
  MIOFILE mf;
  mf.init_buf_read(doc.c_str());
  XML_PARSER xp(&mf);
  EXPECT_FALSE(xp.get_next());
  EXPECT_TRUE(xp.item_is_tag);
  EXPECT_EQ(std::string(xp.item_text), std::string(246, 't'));
  EXPECT_FALSE(xp.get_next());
  EXPECT_FALSE(xp.item_is_tag);
  EXPECT_EQ(std::string(xp.item_text), std::string(246, 'v'));
  EXPECT_FALSE(xp.get_next());
  EXPECT_TRUE(xp.match_tag("/x"));
  EXPECT_TRUE(xp.get_next());
  EXPECT_FALSE(xp.item_is_tag);
}

// Before the root tag, one declaration and any comments are accepted. A second declaration,
// leading text, a self-closing root or a different name makes the start fail, and so does input
// that ends inside the tag.
TEST(XmlParser, ParseStart) {
  struct Case {
    const char* input;
    bool found;
  } cases[] = {
      {"<vbox_job>", true},
      {"<?xml version=\"1.0\"?>\n<vbox_job>", true},
      {"<!-- comment -->\n<vbox_job>", true},
      {"<?xml version=\"1.0\"?><!-- c --><vbox_job>", true},
      {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><vbox_job>", false},
      {"text first <vbox_job>", false},
      {"<vbox_job/>", false},
      {"<other>", false},
      {"", false},
      {"<vbox_jo", false},
  };
  for (const auto& c : cases) {
    MIOFILE mf;
    mf.init_buf_read(c.input);
    XML_PARSER xp(&mf);
    EXPECT_EQ(xp.parse_start("vbox_job"), c.found) << c.input;
  }
}

// Reads the first item of doc (the tag "x" or "x/") and applies op to it; returns whether op
// accepted it, and in next the item that get_next sees after it ("EOF" at the end).
template <typename Op>
bool apply_to_first(const std::string& doc, Op op, std::string* next = nullptr) {
  MIOFILE mf;
  mf.init_buf_read(doc.c_str());
  XML_PARSER xp(&mf);
  // The first item has to be read here because the typed readers look at the current item and do
  // not fetch it themselves.
  EXPECT_FALSE(xp.get_next()) << doc;
  bool ok = op(xp);
  // The extra read is made only when the caller asks for it. item_text is looked at after get_next
  // has returned, so it holds the new item.
  if (next) *next = xp.get_next() ? "EOF" : xp.item_text;
  return ok;
}

// The base follows the prefix, as in C: 0x10 is 16 and 010 is 8. An empty element counts as 0, but
// a self-closing one is refused, as are trailing characters, values beyond int and an end tag of
// another name. CDATA is accepted as a value.
TEST(XmlParser, ParseInt) {
  struct Case {
    const char* doc;
    bool ok;
    int value;
  } cases[] = {
      {"<x>10</x>", true, 10},     {"<x>0x10</x>", true, 16},    {"<x>010</x>", true, 8},
      {"<x> -5 </x>", true, -5},   {"<x></x>", true, 0},         {"<x>12abc</x>", false, 0},
      {"<x>1e3</x>", false, 0},    {"<x>abc</x>", false, 0},     {"<x/>", false, 0},
      {"<x>99999999999</x>", false, 0}, {"<x>1</y>", false, 0},  {"<x>1", false, 0},
      {"<x><![CDATA[7]]></x>", true, 7}, {"<y>1</y>", false, 0}, {"<x><z/></x>", false, 0},
  };
  for (const auto& c : cases) {
    // The preset 12345 shows that a refused value leaves the variable alone, which lets callers
    // put a default there first.
    int v = 12345;
    bool ok = apply_to_first(c.doc, [&](XML_PARSER& xp) { return xp.parse_int("x", v); });
    EXPECT_EQ(ok, c.ok) << c.doc;
    EXPECT_EQ(v, c.ok ? c.value : 12345) << c.doc;
  }
}

TEST(XmlParser, NumericValuesHaveA256ByteBuffer) {
  int v = 0;
  // 254 zeros and the 7 make 255 characters, which fit with the terminator. One more zero makes
  // 256, and the value is refused rather than cut to a different number.
  std::string fits = "<x>" + std::string(254, '0') + "7</x>";
  EXPECT_TRUE(apply_to_first(fits, [&](XML_PARSER& xp) { return xp.parse_int("x", v); }));
  EXPECT_EQ(v, 7);
  std::string too_long = "<x>" + std::string(255, '0') + "7</x>";
  EXPECT_FALSE(apply_to_first(too_long, [&](XML_PARSER& xp) { return xp.parse_int("x", v); }));
}

// After a refused value the parser has consumed the start tag and the text but not the end tag. A
// reading loop therefore meets "/x" next and has to tolerate it.
TEST(XmlParser, FailedValueLeavesTheEndTagForTheReader) {
  std::string next;
  int v = 0;
  EXPECT_FALSE(apply_to_first("<x>12abc</x><y/>", [&](XML_PARSER& xp) {
    return xp.parse_int("x", v);
  }, &next));
  EXPECT_EQ(next, "/x");
}

// The same rules hold for the wider types: an empty element is 0, a self-closing one fails, and a
// number out of range is refused instead of being clamped. The largest unsigned value, 2^64 - 1,
// passes and the next higher one does not. The presets -1 and 7 must survive each refusal.
TEST(XmlParser, ParseDoubleAndUlonglong) {
  struct DCase {
    const char* doc;
    bool ok;
    double value;
  } dcases[] = {
      {"<x>1e3</x>", true, 1000}, {"<x> 2.5 </x>", true, 2.5}, {"<x></x>", true, 0},
      {"<x>1e999</x>", false, 0}, {"<x>1.5kg</x>", false, 0},  {"<x/>", false, 0},
  };
  for (const auto& c : dcases) {
    double v = -1;
    bool ok = apply_to_first(c.doc, [&](XML_PARSER& xp) { return xp.parse_double("x", v); });
    EXPECT_EQ(ok, c.ok) << c.doc;
    EXPECT_EQ(v, c.ok ? c.value : -1) << c.doc;
  }
  struct UCase {
    const char* doc;
    bool ok;
    unsigned long long value;
  } ucases[] = {
      {"<x>18446744073709551615</x>", true, 18446744073709551615ULL},
      {"<x>0x10</x>", true, 16},
      {"<x></x>", true, 0},
      {"<x>18446744073709551616</x>", false, 0},
      {"<x>12abc</x>", false, 0},
      {"<x/>", false, 0},
  };
  for (const auto& c : ucases) {
    unsigned long long v = 7;
    bool ok = apply_to_first(c.doc, [&](XML_PARSER& xp) { return xp.parse_ulonglong("x", v); });
    EXPECT_EQ(ok, c.ok) << c.doc;
    EXPECT_EQ(v, c.ok ? c.value : 7) << c.doc;
  }
}

// Here a self-closing tag means true, with or without attributes, while an empty element is
// refused, the reverse of the numeric readers. Other values are read as integers and compared with
// zero, so 7 is true and 0x0 is false.
TEST(XmlParser, ParseBool) {
  struct Case {
    const char* doc;
    bool ok;
    bool value;
  } cases[] = {
      {"<x/>", true, true},      {"<x />", true, true},       {"<x>1</x>", true, true},
      {"<x>0</x>", true, false}, {"<x>0x0</x>", true, false}, {"<x>7</x>", true, true},
      {"<x></x>", false, false}, {"<x>yes</x>", false, false}, {"<y/>", false, false},
      {"<x a=\"1\"/>", true, true},
  };
  for (const auto& c : cases) {
    // Both starting values are tried; with one alone, a refusal that overwrote the variable with
    // that same value would go unseen.
    for (bool initial : {false, true}) {
      bool v = initial;
      bool ok = apply_to_first(c.doc, [&](XML_PARSER& xp) { return xp.parse_bool("x", v); });
      EXPECT_EQ(ok, c.ok) << c.doc;
      EXPECT_EQ(v, c.ok ? c.value : initial) << c.doc;
    }
  }
}

// Text is trimmed and then has its entities replaced, so "&lt;c&gt;" becomes "<c>". CDATA is
// trimmed but keeps "&amp;" as written, and an unknown entity stays in place. Empty and
// self-closing elements both give an empty string; a nested element or a wrong end tag fails.
TEST(XmlParser, ParseStrAndString) {
  struct Case {
    const char* doc;
    bool ok;
    const char* value;
  } cases[] = {
      {"<x> a &amp; b &lt;c&gt; </x>", true, "a & b <c>"},
      {"<x>\n  multi\n  line\n</x>", true, "multi\n  line"},
      {"<x/>", true, ""},
      {"<x></x>", true, ""},
      {"<x><![CDATA[ <b>&amp; ]]></x>", true, "<b>&amp;"},
      {"<x>&#65;&quox;</x>", true, "A&quox;"},
      {"<x>v</y>", false, nullptr},
      {"<x><y>v</y></x>", false, nullptr},
      {"<x>v", false, nullptr},
      {"<y>v</y>", false, nullptr},
  };
  for (const auto& c : cases) {
    char buf[64];
    strcpy(buf, "unchanged");
    bool ok = apply_to_first(c.doc, [&](XML_PARSER& xp) { return xp.parse_str("x", buf, 64); });
    EXPECT_EQ(ok, c.ok) << c.doc;
    // After a failure the buffer of parse_str may hold part of a value, so it is checked only on
    // success. The string form promises more: it is left unchanged, as checked below.
    if (c.ok) {
      EXPECT_STREQ(buf, c.value) << c.doc;
    }
    std::string s = "unchanged";
    ok = apply_to_first(c.doc, [&](XML_PARSER& xp) { return xp.parse_string("x", s); });
    EXPECT_EQ(ok, c.ok) << c.doc;
    EXPECT_EQ(s, c.ok ? c.value : "unchanged") << c.doc;
  }
}

TEST(XmlParser, ParseStrLongerThanItsBuffer) {
  // The value fails, leaving its first len - 1 characters in the buffer; the rest of the
  // element is still in the input.
  char buf[8];
  std::string next;
  // Eight bytes take 1234567 and the terminator. The reading stopped there, so the following item
  // is the text 89 rather than the end tag.
  EXPECT_FALSE(apply_to_first("<x>123456789</x>", [&](XML_PARSER& xp) {
    return xp.parse_str("x", buf, sizeof(buf));
  }, &next));
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(next, "89");
  // parse_string takes values far beyond the item buffer.
  std::string big(100000, 'q'), s;
  EXPECT_TRUE(apply_to_first("<x>" + big + "</x>", [&](XML_PARSER& xp) {
    return xp.parse_string("x", s);
  }));
  EXPECT_EQ(s, big);
}

// Each start tag inside the skipped element is matched with its own end tag. In the second case
// the first "</a>" lies inside <b> and must not end the outer element; stopping there would make
// "/b" the next item. End tags within comments or CDATA do not count either, even when the section
// is longer than the item buffer.
TEST(XmlParser, SkipUnexpected) {
  struct Case {
    const char* name;
    const char* doc;
    const char* next;
  } cases[] = {
      {"nested of the same name", "<a><a><a/>t</a><b>x</b></a><next/>", "next/"},
      {"other element ends inside", "<a><b></a></b></a><next/>", "next/"},
      {"comment and cdata inside", "<a><!-- </a> --><![CDATA[</a>]]></a><next/>", "next/"},
      {"long cdata inside", "<a><![CDATA[" "012345678901234567890123456789012345678901234567890"
                            "123456789012345678901234567890123456789012345678901234567890123456"
                            "789012345678901234567890123456789012345678901234567890123456789012"
                            "34567890123456789012345678901234567890123456789 </a> ]]></a><next/>",
       "next/"},
      {"self-closing needs no skip", "<a/><next/>", "next/"},
      {"end of input", "<a><b>", "EOF"},
  };
  for (const auto& c : cases) {
    std::string next;
    apply_to_first(c.doc, [&](XML_PARSER& xp) {
      xp.skip_unexpected(false, "test");
      // The helper needs a result from the operation, but this caller ignores it; only the item
      // that follows matters.
      return true;
    }, &next);
    EXPECT_EQ(next, c.next) << c.name;
  }
}

TEST(XmlParser, SkipUnexpectedVerboseMessage) {
  testing::internal::CaptureStderr();
  apply_to_first("<odd>1</odd>", [](XML_PARSER& xp) {
    // This overload is given the tag name, and with the flag true it writes one line to standard
    // error. The capture has to begin before the call for that line to be seen.
    xp.skip_unexpected(xp.item_text, true, "parse_test");
    return true;
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unrecognized XML tag '<odd>' in parse_test; skipping\n");
}

// None of the 100000 start tags is ever closed, so the skip runs to the end of input and swallows
// <next/> too. Going one call deeper for each level could use up the stack on such input.
TEST(XmlParser, SkipUnexpectedSurvivesDeepNesting) {
  std::string doc = "<a>";
  for (int i = 0; i < 100000; i++) doc += (i % 2) ? "<a>" : "<b>";
  doc += "<next/>";
  std::string next;
  apply_to_first(doc, [](XML_PARSER& xp) {
    xp.skip_unexpected(false, "test");
    return true;
  }, &next);
  EXPECT_EQ(next, "EOF");
}

// A reader of the kind the system's parsers are, over a job description file.
TEST(XmlParser, ReadsAJobFileFromAStream) {
  FILE* f = fopen(data_path("job.xml").c_str(), "r");
  ASSERT_NE(f, nullptr);
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  ASSERT_TRUE(xp.parse_start("vbox_job"));
  int memory = 0;
  double duration = 0;
  bool network = false;
  std::string os, shared;
  char attrs[256];
  std::string port_forward_attrs;
  bool ended = false;
  // One item is fetched per turn and offered to each reader in order. A reader that accepts it
  // also consumes the value and the end tag, so "continue" must follow at once; trying another
  // reader would look at a different item.
  while (!xp.get_next(attrs, sizeof(attrs))) {
    // Leaving at the root's end tag tells a complete file from one that merely ran out, which the
    // loop condition alone cannot do.
    if (xp.match_tag("/vbox_job")) {
      ended = true;
      break;
    }
    if (xp.parse_int("memory_size_mb", memory)) continue;
    if (xp.parse_string("os_name", os)) continue;
    if (xp.parse_bool("enable_network", network)) continue;
    if (xp.parse_double("job_duration", duration)) continue;
    if (xp.parse_string("copy_to_shared", shared)) continue;
    // Copied at once, because the next get_next writes to the same buffer.
    if (xp.match_tag("port_forward/")) port_forward_attrs = attrs;
  }
  fclose(f);
  EXPECT_TRUE(ended);
  EXPECT_EQ(memory, 2048);
  EXPECT_EQ(os, "Linux26_64");
  EXPECT_TRUE(network);
  EXPECT_EQ(duration, 1000);
  EXPECT_EQ(shared, "a & b.txt");
  // The blank before "/>" belongs to the attribute text and is kept, so the string ends with it.
  EXPECT_EQ(port_forward_attrs, "host_port=\"8080\" guest_port=\"80\" ");
}

TEST(XmlParser, TruncatedFileAndBadRoot) {
  FILE* f = fopen(data_path("truncated.xml").c_str(), "r");
  ASSERT_NE(f, nullptr);
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  ASSERT_TRUE(xp.parse_start("vbox_job"));
  int items = 0;
  while (!xp.get_next()) items++;
  EXPECT_EQ(items, 4);  // memory_size_mb, 2048, its end tag, os_name; "Linu" is lost
  fclose(f);

  f = fopen(data_path("bad_root.xml").c_str(), "r");
  ASSERT_NE(f, nullptr);
  // The same MIOFILE is set to a second stream, but a new parser is used, so no state from the
  // first document can reach this check.
  mf.init_file(f);
  XML_PARSER xp2(&mf);
  EXPECT_FALSE(xp2.parse_start("vbox_job"));
  fclose(f);
}

// Any bytes: the parser and every typed reader end without reading out of bounds.
TEST(XmlParser, ArbitraryInputEndsCleanly) {
  const char alphabet[] = "<>/!-[]CDAT ax=\"&#;0x1\n\xff";
  // The fixed seed makes a failing document come up again in the next run with the same library.
  std::mt19937 gen(12345);
  // The distribution includes its upper bound, and sizeof also counts the literal's terminator;
  // minus 2 is thus the index of the last real character.
  std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 2);
  std::uniform_int_distribution<int> length(0, 400);
  for (int round = 0; round < 2000; round++) {
    std::string doc;
    int n = length(gen);
    for (int i = 0; i < n; i++) doc += alphabet[pick(gen)];
    // Every third document starts inside an open section, a state that random characters would
    // seldom reach.
    if (round % 3 == 0) doc = "<a><![CDATA[" + doc;
    MIOFILE mf;
    mf.init_buf_read(doc.c_str());
    XML_PARSER xp(&mf);
    char s[16];
    std::string str;
    int i;
    double d;
    bool b;
    unsigned long long u;
    int steps = 0;
    while (!xp.get_next(s, sizeof(s))) {
      // A document has at most 412 characters (400 random ones and the 12 of the prefix), so 10000
      // steps mean that the parser has stopped moving forward.
      ASSERT_LT(++steps, 10000) << doc;
      if (xp.parse_str("a", s, sizeof(s))) continue;
      if (xp.parse_string("x", str)) continue;
      if (xp.parse_int("a", i)) continue;
      if (xp.parse_double("a", d)) continue;
      if (xp.parse_ulonglong("a", u)) continue;
      if (xp.parse_bool("a", b)) continue;
      // Skipping only on odd steps leaves some unknown tags to the loop, so both ways of going on
      // are used.
      if (xp.item_is_tag && steps % 2) xp.skip_unexpected(false, "fuzz");
    }
    char text[sizeof(s)];
    parse_str(doc.c_str(), "<a>", text, sizeof(text));
    parse_attr(doc.c_str(), "x", text, sizeof(text));
    parse_bool(doc.c_str(), "a", b);
    // xml_unescape rewrites its argument in place and needs a terminator, so it gets a copy of
    // exactly the required size.
    std::vector<char> copy(doc.begin(), doc.end());
    copy.push_back('\0');
    xml_unescape(copy.data());
  }
}

TEST(XmlFree, Unescape) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"&lt;", "<"},
      {"&gt;&quot;&apos;", ">\"'"},
      {"&amp;&amp;", "&&"},
      {"&#65;", "A"},
      {"&#321;", "A"},  // modulo 256
      {"&quox;", "&quox;"},
      {"&lt", "&lt"},
      {"a&b", "a&b"},
      {"&#65x;y", "Ay"},  // up to and including the next ";"
      {"&#65 no semicolon", "A no semicolon"},
      {"before&#x41;after", "before"},  // not decimal: value 0 ends the string
      {"&#;rest", ""},
      {"&amp;lt;", "&lt;"},  // one pass only
      {"", ""},
  };
  for (const auto& c : cases) {
    // The copy is writable and ends right at the terminator. The result never needs more room than
    // the input in these cases, so the rewriting can be done in place.
    std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
    xml_unescape(buf.data());
    EXPECT_STREQ(buf.data(), c.out) << c.in;
    std::string s = c.in;
    xml_unescape(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(XmlFree, EscapeRoundTripsAndCutsWholeEntities) {
  EXPECT_EQ(xml_escape("a&b<c>\"'"), "a&amp;b&lt;c&gt;&quot;&apos;");
  // Tab and line feed pass through, while another control character becomes a numeric entity.
  EXPECT_EQ(xml_escape("tab\tline\n\x01"), "tab\tline\n&#1;");
  std::string s = "O'Brien & <Sons> \"Ltd\"";
  std::string e = xml_escape(s.c_str());
  xml_unescape(e);
  EXPECT_EQ(e, s);
  // Six bytes would hold "a&amp" without its semicolon. The output stops before the entity
  // instead, so a short buffer never ends in half of one.
  char out[6];
  xml_escape("a&b", out, sizeof(out));  // "a&amp;" needs 6 characters plus NUL
  EXPECT_STREQ(out, "a");
  char out2[7];
  xml_escape("a&b", out2, sizeof(out2));
  EXPECT_STREQ(out2, "a&amp;");
}

// The search string may be the whole start tag or just its beginning; "<a" also finds a tag with
// attributes, and the value starts after the ">". A length of 4 gives three characters and still
// succeeds. A missing end tag, or a start tag with no ">", is a failure.
TEST(XmlFree, ParseStrInText) {
  struct Case {
    const char* text;
    const char* tag;
    int len;
    bool ok;
    const char* value;
  } cases[] = {
      {"<m><a> x &lt; y </a></m>", "<a>", 64, true, "x < y"},
      {"<a x=\"1\">v</a>", "<a", 64, true, "v"},
      {"<a>abcdef</a>", "<a>", 4, true, "abc"},
      {"<b>v</b>", "<a>", 64, false, nullptr},
      {"<a>no end", "<a>", 64, false, nullptr},
      {"<a", "<a", 64, false, nullptr},
  };
  for (const auto& c : cases) {
    char buf[64] = "unchanged";
    EXPECT_EQ(parse_str(c.text, c.tag, buf, c.len), c.ok) << c.text;
    if (c.ok) {
      EXPECT_STREQ(buf, c.value) << c.text;
    }
    std::string s;
    EXPECT_EQ(parse_str(c.text, c.tag, s), c.ok) << c.text;
    // The case with length 4 expects a cut value, which cannot apply to the overload without a
    // length.
    if (c.ok && c.len == 64) {
      EXPECT_EQ(s, c.value) << c.text;
    }
  }
}

// parse_bool takes the bare name, the other two the tag with its brackets. Unlike the parser's own
// reader, it accepts "junk" and gives false; only a number too large to hold is refused. The bare
// name in running text, without a bracket, is not found.
TEST(XmlFree, ParseBoolIntDoubleInText) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {
      {"<heartbeat/><suspend_network/>", true, true},
      {"<suspend_network />", true, true},
      {"<suspend_network>1</suspend_network>", true, true},
      {"<suspend_network>0</suspend_network>", true, false},
      {"<suspend_network>0x10</suspend_network>", true, true},
      {"<suspend_network>junk</suspend_network>", true, false},
      {"<suspend_network>99999999999999999999999</suspend_network>", false, false},
      {"<heartbeat/>", false, false},
      {"suspend_network mentioned only", false, false},
  };
  for (const auto& c : cases) {
    bool b = false;
    EXPECT_EQ(parse_bool(c.text, "suspend_network", b), c.ok) << c.text;
    EXPECT_EQ(b, c.value) << c.text;
  }
  double wss = -1;
  EXPECT_TRUE(parse_double("<heartbeat/><wss>1.5e6</wss>", "<wss>", wss));
  EXPECT_EQ(wss, 1.5e6);
  EXPECT_FALSE(parse_double("<wss>x</wss>", "<wss>", wss));
  EXPECT_FALSE(parse_double("<wss>1e999</wss>", "<wss>", wss));
  // "<wss>" does not match inside "<max_wss>", because the opening bracket is part of the search
  // string.
  EXPECT_FALSE(parse_double("<max_wss>1</max_wss>", "<wss>", wss));
  // The three failures above must have left the earlier value in place.
  EXPECT_EQ(wss, 1.5e6);
  int i = 0;
  EXPECT_TRUE(parse_int("<n>0x1f</n>", "<n>", i));
  EXPECT_EQ(i, 31);
  EXPECT_FALSE(parse_int("<n>99999999999</n>", "<n>", i));
  EXPECT_EQ(i, 31);
}

TEST(XmlFree, ParseAttr) {
  char buf[16];
  parse_attr("<a name=\"value\" other=\"x\">", "name", buf, sizeof(buf));
  EXPECT_STREQ(buf, "value");
  // The buffer still holds "value" from the call before, so this shows that a missing attribute
  // clears it. An unterminated one does the same, and a long one is cut to 15 characters.
  parse_attr("<a other=\"x\">", "name", buf, sizeof(buf));
  EXPECT_STREQ(buf, "");
  parse_attr("<a name=\"unterminated>", "name", buf, sizeof(buf));
  EXPECT_STREQ(buf, "");
  parse_attr("<a name=\"0123456789abcdefghij\">", "name", buf, sizeof(buf));
  EXPECT_STREQ(buf, "0123456789abcde");
}

TEST(XmlFree, Strcatdup) {
  // A null pointer counts as an empty string. The function replaces the pointer with a heap block
  // at each call, and the caller releases the last one with free.
  char* s = nullptr;
  EXPECT_EQ(strcatdup(s, "ab"), 0);
  EXPECT_EQ(strcatdup(s, ""), 0);
  EXPECT_EQ(strcatdup(s, "cd"), 0);
  EXPECT_STREQ(s, "abcd");
  free(s);
}

TEST(XmlFree, DupElement) {
  FILE* f = fopen(data_path("project_prefs.xml").c_str(), "r");
  ASSERT_NE(f, nullptr);
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  ASSERT_TRUE(xp.parse_start("app_init_data"));
  ASSERT_FALSE(xp.get_next());
  ASSERT_TRUE(xp.match_tag("project_preferences"));
  char* copy = nullptr;
  // The copy is read straight from the stream, which works only because the parser has taken no
  // more from it than the start tag. The start tag in the result is written anew from the name
  // given, followed by what is left of its line.
  ASSERT_EQ(dup_element(f, "project_preferences", &copy), 0);
  // The rest of the start tag's line (its line feed) is the first line copied.
  EXPECT_STREQ(copy,
               "<project_preferences>\n\n<color>blue</color>\n  <nested><x>1</x></nested>\n"
               "</project_preferences>\n");
  // The element is handed over as a heap block that the caller must free.
  free(copy);
  // The parser goes on after the element.
  int slot = 0;
  ASSERT_FALSE(xp.get_next());
  EXPECT_TRUE(xp.parse_int("slot", slot));
  EXPECT_EQ(slot, 3);
  fclose(f);
}

TEST(XmlFree, DupElementEndTagAcrossPiecesAndMissingEnd) {
  char path[] = "/tmp/dup_element_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The end tag starts 250 characters into a line of 259. The text in front of it on that line is
  // not part of the expected copy; only the whole line "x" is.
  std::string line = std::string(250, 'p') + "</prefs>\n";
  std::string doc = "x\n" + line;
  ASSERT_EQ(write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  close(fd);
  FILE* f = fopen(path, "r");
  char* copy = nullptr;
  EXPECT_EQ(dup_element(f, "prefs", &copy), 0);
  EXPECT_STREQ(copy, "<prefs>\nx\n</prefs>\n");
  free(copy);
  // The stream is read a second time for a name that never ends in it. The invalid, non-null
  // preset shows that a failure sets the pointer to null, so a caller may pass it to free.
  rewind(f);
  copy = reinterpret_cast<char*>(1);
  EXPECT_EQ(dup_element(f, "other", &copy), ERR_XML_PARSE);
  EXPECT_EQ(copy, nullptr);
  fclose(f);
  unlink(path);
}

}  // namespace
