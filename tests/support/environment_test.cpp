// The environment as the wrapper reads it: UTF-8 values on every platform, and the user's home
// directory under each platform's own name.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/portable.h"

namespace {

// Sets variables for one test and puts the earlier values back afterwards.
class SCOPED_ENVIRONMENT {
 public:
  void set(const char* name, const char* value) {
    std::string old;
    saved_.push_back({name, keldo_getenv(name, old), old});
    if (value) {
      ASSERT_EQ(keldo_setenv(name, value), 0) << name;
    } else {
      ASSERT_EQ(keldo_unsetenv(name), 0) << name;
    }
  }
  ~SCOPED_ENVIRONMENT() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->was_set) {
        keldo_setenv(it->name.c_str(), it->value.c_str());
      } else {
        keldo_unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct SAVED {
    std::string name;
    bool was_set;
    std::string value;
  };
  std::vector<SAVED> saved_;
};

TEST(EnvironmentTest, ValuesReadBackAsTheyWereSet) {
  SCOPED_ENVIRONMENT env;
  std::string value;
  const std::string values[] = {"plain", "C:\\Users\\Jos\xc3\xa9\\.VirtualBox",
                                "/home/\xe5\xb1\xb1\xe7\x94\xb0", std::string(600, 'x')};
  for (const std::string& v : values) {
    env.set("KELDO_TEST_VARIABLE", v.c_str());
    ASSERT_TRUE(keldo_getenv("KELDO_TEST_VARIABLE", value));
    EXPECT_EQ(value, v);
  }
  env.set("KELDO_TEST_VARIABLE", nullptr);
  EXPECT_FALSE(keldo_getenv("KELDO_TEST_VARIABLE", value));
}

TEST(EnvironmentTest, HomeDirectoryUnderThePlatformsName) {
  SCOPED_ENVIRONMENT env;
  const char* home_name = keldo_xdg_user_dirs() ? "HOME" : "USERPROFILE";
  env.set(home_name, "/home/Jos\xc3\xa9");
  EXPECT_EQ(keldo_home_directory(), "/home/Jos\xc3\xa9");
  env.set(home_name, nullptr);
  if (keldo_xdg_user_dirs()) {
    EXPECT_EQ(keldo_home_directory(), "");
  } else {
    // A profile the environment names only by its drive and path.
    env.set("HOMEDRIVE", "D:");
    env.set("HOMEPATH", "\\Users\\v");
    EXPECT_EQ(keldo_home_directory(), "D:\\Users\\v");
    env.set("HOMEDRIVE", nullptr);
    EXPECT_EQ(keldo_home_directory(), "");
  }
}

}  // namespace
