/*
 * Checks the texts that keldoerror returns for numeric codes. One test compares sample codes with
 * their exact text, and the other sweeps a whole range to find codes without one. In both, a code
 * with no text of its own must come back as "Error " and the number.
 */
#include "support/error_numbers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ErrorNumbers, TextsOfCodes) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {ERR_SELECT, "select() failed"},
      {ERR_FOPEN, "fopen() failed"},
      {ERR_XML_PARSE, "unexpected XML tag or syntax"},
      {ERR_GETS, "gets()/fgets() failedj"},
      {ERR_NOT_FOUND, "not found"},
      {ERR_BAD_FILENAME, "file name is empty or has '..'"},
      {ERR_PIPE, "pipe() failed"},
      {404, "HTTP file not found"},
      {407, "HTTP proxy authentication failure"},
      {416, "HTTP range request error"},
      {500, "HTTP internal server error"},
      {504, "HTTP gateway timeout"},
      {-1, "Error -1"},
      {-99, "Error -99"},
      {ERR_DUP_NAME, "Error -220"},
      {-238, "Error -238"},
      {200, "Error 200"},
      {505, "Error 505"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(keldoerror(c.code), c.text) << c.code;
  }
}

TEST(ErrorNumbers, EveryCodeOfTheRangeHasATextExceptTheGaps) {
  // Codes inside the range that have no text: -220, for example, must give "Error -220".
  const std::set<int> gaps = {-135, -141, -142, -177, -188, -207, -214, -215,
                              -219, -220, -221, -228, -233, -234, -236};
  // Both ends are included; their outer neighbours, -99 and -238, are covered by the table above.
  for (int code = -100; code >= -237; code--) {
    std::string text = keldoerror(code);
    std::string fallback = "Error " + std::to_string(code);
    if (gaps.count(code)) {
      EXPECT_EQ(text, fallback);
    } else {
      EXPECT_NE(text, fallback) << code;
    }
  }
}

}  // namespace
