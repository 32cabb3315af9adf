// The wrapper's log line: prefix and one write.

#include "dravik/log.h"

#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(DravikMsgPrefix, DateTimeAndProcessId) {
  char buf[256];
  EXPECT_EQ(dravik_msg_prefix(buf, sizeof(buf)), buf);
  std::string expected_pid = "(" + std::to_string(getpid()) + "):";
  // regex_match has to cover the whole text, so nothing may follow the colon.
  EXPECT_TRUE(std::regex_match(buf, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+\):)")))
      << buf;
  // The pattern takes any digits, hence the separate look for this process's id.
  EXPECT_NE(std::string(buf).find(expected_pid), std::string::npos);
}

TEST(DravikMsgPrefix, TruncatedToTheBuffer) {
  char buf[8];
  // Filled with x so that a missing terminator would show.
  memset(buf, 'x', sizeof(buf));
  dravik_msg_prefix(buf, sizeof(buf));
  EXPECT_EQ(strlen(buf), 7u);
  char full[256];
  dravik_msg_prefix(full, sizeof(full));
  // Seven characters reach only through year and month, so the seconds passing between the two
  // calls do not matter.
  EXPECT_EQ(std::string(full).substr(0, 7), buf);

  // Room for the terminator alone.
  char one[1] = {'x'};
  dravik_msg_prefix(one, 1);
  EXPECT_EQ(one[0], '\0');
}

TEST(DravikLog, OneLineWithPrefix) {
  testing::internal::CaptureStderr();
  dravik_log("Setting CPU Count for VM. (%s)\n", "2");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      err,
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+\): Setting CPU Count for VM\. \(2\)\n)")))
      << err;
}

}  // namespace
