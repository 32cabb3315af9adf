// Inputs found by fuzzing the init data reader; each once broke it.

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/app_ipc.h"

namespace {

int parse_text(const std::string& text, APP_INIT_DATA& aid) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (!f) return -1;
  int retval = parse_init_data_file(f, aid);
  fclose(f);
  return retval;
}

// A repeated project_preferences element: the later one is kept and the earlier copy freed
// (the leak shows under LeakSanitizer).
TEST(InitDataFuzzRegression, RepeatedProjectPreferencesKeepsTheLastWithoutLeak) {
  APP_INIT_DATA aid;
  ASSERT_EQ(0, parse_text("<app_init_data>\n"
                          "<project_preferences>\n<a>1</a>\n</project_preferences>\n"
                          "<project_preferences>\n<b>2</b>\n</project_preferences>\n"
                          "</app_init_data>\n",
                          aid));
  ASSERT_NE(nullptr, aid.project_preferences);
  EXPECT_NE(nullptr, strstr(aid.project_preferences, "<b>2</b>"));
  EXPECT_EQ(nullptr, strstr(aid.project_preferences, "<a>1</a>"));
}

}  // namespace
