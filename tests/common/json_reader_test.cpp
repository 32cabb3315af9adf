/*
 * Feeds literal texts to parse_json and checks the JSON_VALUE tree or the error that comes back.
 * Accepted documents are read through both index operators, decoded strings are compared byte for
 * byte, and malformed texts must fail with a position in the message.
 */
#include "tests/common/json_reader.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonReader, ReadsEveryKindOfValue) {
  JSON_VALUE v;
  std::string error;
  ASSERT_TRUE(parse_json(" {\"a\": [1, -2.5e1, 0, true, false, null, \"x\"], \"o\": {},"
                         " \"e\": [], \"a\": [7]}\n",
                         v, error))
      << error;
  ASSERT_EQ(v.kind, JSON_VALUE::OBJECT);
  // The second "a" resets the member before its array is filled; without that, the 7 would follow
  // the earlier seven items.
  ASSERT_EQ(v["a"].items.size(), 1u) << "a repeated key keeps only its last value";
  EXPECT_EQ(v["a"][0].n, 7);
  EXPECT_EQ(v["o"].kind, JSON_VALUE::OBJECT);
  EXPECT_EQ(v["e"].kind, JSON_VALUE::ARRAY);
  EXPECT_TRUE(v["absent"].is_null());
  EXPECT_FALSE(v.has("absent"));

  // Reuses v on purpose: parse_json clears its output first, so nothing of the object above
  // remains.
  ASSERT_TRUE(parse_json("[1, -2.5e1, 0, true, false, null, \"x\", 1E+2, 0.125]", v, error))
      << error;
  ASSERT_EQ(v.items.size(), 9u);
  EXPECT_EQ(v[0].n, 1);
  EXPECT_EQ(v[1].n, -25);
  // The kind is checked because n is 0 by default, so the number alone would prove nothing. The
  // same goes for false below.
  EXPECT_EQ(v[2].kind, JSON_VALUE::NUMBER);
  EXPECT_TRUE(v[3].b);
  EXPECT_EQ(v[4].kind, JSON_VALUE::BOOL);
  EXPECT_FALSE(v[4].b);
  EXPECT_TRUE(v[5].is_null());
  EXPECT_EQ(v[6].s, "x");
  EXPECT_EQ(v[7].n, 100);
  EXPECT_EQ(v[8].n, 0.125);
}

TEST(JsonReader, DecodesEveryEscape) {
  // Both are std::string, since one expected text begins with a NUL that would end a C string. The
  // surrogate pair d83d de00 joins to U+1F600, four bytes in UTF-8.
  struct CASE {
    std::string json;
    std::string text;
  } cases[] = {
      {R"("\"\\\/\n\t\r\b\f")", "\"\\/\n\t\r\b\f"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u00ff")", "\xc3\xbf"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    JSON_VALUE v;
    std::string error;
    ASSERT_TRUE(parse_json(c.json, v, error)) << c.json << ": " << error;
    EXPECT_EQ(v.kind, JSON_VALUE::STRING);
    EXPECT_EQ(v.s, c.text) << c.json;
  }
}

TEST(JsonReader, RejectsWhatIsNotOneJsonValue) {
  const char* cases[] = {
      "", "  ", "[1,]", "[1 2]", "{\"a\" 1}", "{\"a\":1,}", "{a:1}", "[", "{\"a\":", "\"open",
      "\"\\x\"", "\"\\u12\"", "\"\\u12zz\"", "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"",
      "\"\\ude00\"", "\"tab\there\"", "tru", "nul", "+1", "01", "1.", ".5", "1e", "-", "0x10",
      "inf", "nan", "1 2", "{} x", "[]]", "truex", "\"caf\xff\"", "\"cut \xc3\"",
  };
  for (const char* text : cases) {
    JSON_VALUE v;
    std::string error;
    EXPECT_FALSE(parse_json(text, v, error)) << text;
    EXPECT_NE(error.find(" at offset "), std::string::npos) << text << ": " << error;
  }
}

}  // namespace
