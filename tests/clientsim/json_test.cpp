#include "standins/clientsim/json.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(JsonWriter, QuotesEveryByteSafely) {
  struct CASE {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xc3", "\"cut \xEF\xBF\xBD\""},
      {"overlong \xc0\xaf", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JSON_WRITER::quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, NestsWithCommasAndIndentation) {
  JSON_WRITER j;
  j.begin_object();
  j.key("a");
  j.integer(1);
  j.key("list");
  j.begin_array();
  j.number(0.5);
  j.number(3);
  j.begin_object();
  j.key("x");
  j.null();
  j.end_object();
  j.end_array();
  j.key("empty");
  j.begin_array();
  j.end_array();
  j.key("ok");
  j.boolean(true);
  j.key("nan");
  j.number(std::nan(""));
  j.end_object();
  EXPECT_EQ(j.text(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    0.5,\n"
            "    3,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"ok\": true,\n"
            "  \"nan\": null\n"
            "}\n");
}
