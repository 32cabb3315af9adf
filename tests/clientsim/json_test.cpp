/*
 * Pins the exact text json_text() produces for strings, numbers and nested documents. The results
 * are compared byte for byte, including the newline that ends each document, so a change of
 * spacing or escaping fails here.
 */
#include "standins/clientsim/json.h"

#include <cmath>

#include <gtest/gtest.h>

TEST(JsonText, QuotesEveryByteSafely) {
  // The fields are std::string because one input holds a NUL byte, which would end a C string
  // early. Malformed UTF-8 is replaced by EF BF BD once per bad byte: the cut sequence gives one,
  // the overlong pair two and the encoded surrogate three.
  struct CASE {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},  // DEL is legal in a JSON string as it is
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xc3", "\"cut \xEF\xBF\xBD\""},
      {"overlong \xc0\xaf", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(JSON_DOCUMENT(c.in)), c.out + "\n") << c.in;
}

TEST(JsonText, WholeNumbersHaveNoFraction) {
  // JSON has no form for NaN or infinity, so both become null.
  struct CASE {
    double in;
    const char* out;
  } cases[] = {
      {3, "3"},           {-2, "-2"},        {0.5, "0.5"},           {0.1, "0.1"},
      {1234.5, "1234.5"}, {1e300, "1e+300"}, {std::nan(""), "null"}, {INFINITY, "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_text(json_number(c.in)), std::string(c.out) + "\n") << c.in;
}

TEST(JsonText, NestsWithCommasAndIndentationInOrder) {
  JSON_DOCUMENT j;
  j["z"] = 1;
  // The innermost braces, a key with its value, must become an object, while the list around them
  // stays an array.
  j["list"] = {json_number(0.5), json_number(3), {{"x", nullptr}}};
  j["empty"] = JSON_DOCUMENT::array();
  j["ok"] = true;
  j["a"] = json_number(std::nan(""));
  // Members come out in the order they were added, so "z" stays ahead of "a"; sorted keys would
  // fail. An empty array stays on one line.
  EXPECT_EQ(json_text(j),
            "{\n"
            "  \"z\": 1,\n"
            "  \"list\": [\n"
            "    0.5,\n"
            "    3,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"ok\": true,\n"
            "  \"a\": null\n"
            "}\n");
}
