/*
 * Checks the helpers for files, strings, numbers and time at the edges of their input, looking at
 * return codes and at what is left in the output arguments. The file tests share a fixture that
 * gives them a fresh scratch folder, and they place their input files there before reading them
 * back. The remaining tests need no folder, and several run a table of cases through one loop. The
 * sleep tests measure elapsed time with a steady clock. The signal test changes process-wide
 * state, so it stops its timer and puts the old handler back before its last check.
 */
#include "support/util.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/error_numbers.h"
#include "tests/support/temp_dir.h"

namespace {

class UtilFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and dir_ may be
    // set only after the call, when tmpl holds the real name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "util_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode stores the bytes unchanged, zeros included. The stream is a temporary, so the file
  // is flushed and closed before the path is returned.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

// The alphabet repeats up to 100 characters, so head and tail differ: the first ten are A to J,
// the last ten M to V (90 % 26 = 12).
std::string hundred_bytes() {
  std::string s;
  for (int i = 0; i < 100; i++) s += static_cast<char>('A' + i % 26);
  return s;
}

TEST_F(UtilFiles, ReadFileStringWholeHeadAndTail) {
  const std::string content = hundred_bytes();
  std::string path = write("data", content);
  // A max_len of 0 means no limit. With a limit of 10, tail chooses between bytes 90 to 99 and
  // bytes 0 to 9; a limit of 100 or more keeps the whole text.
  struct Case {
    size_t max_len;
    bool tail;
    std::string expected;
  } cases[] = {
      {0, false, content},
      {0, true, content},
      {10, true, content.substr(90)},
      {10, false, content.substr(0, 10)},
      {100, true, content},
      {1000, false, content},
  };
  for (const auto& c : cases) {
    // The old value shows that reading replaces the text and does not append to it.
    std::string text = "old";
    EXPECT_EQ(read_file_string(path.c_str(), text, c.max_len, c.tail), 0);
    EXPECT_EQ(text, c.expected) << c.max_len << " " << c.tail;
  }
}

TEST_F(UtilFiles, ReadFileErrors) {
  std::string text = "old";
  EXPECT_EQ(read_file_string((dir_ + "/missing").c_str(), text), ERR_NOT_FOUND);
  // A failed read still empties the text, so a caller cannot mistake old content for the file's.
  EXPECT_EQ(text, "");
  char* buf = nullptr;
  EXPECT_EQ(read_file_malloc((dir_ + "/missing").c_str(), buf), ERR_NOT_FOUND);
  EXPECT_EQ(buf, nullptr);
#ifndef _WIN32           // mode bits: Windows has none to take the reading away
  if (geteuid() != 0) {  // root reads any file
    std::string path = write("secret", "x");
    chmod(path.c_str(), 0);
    EXPECT_EQ(read_file_string(path.c_str(), text), ERR_FOPEN);
  }
#endif
}

TEST_F(UtilFiles, ReadFileEmptyAndEmbeddedZero) {
  std::string text = "old";
  EXPECT_EQ(read_file_string(write("empty", "").c_str(), text), 0);
  EXPECT_EQ(text, "");
  // The length 5 is needed, as a string built from the bare literal would end at its zero byte.
  std::string path = write("zero", std::string("ab\0cd", 5));
  char* buf = nullptr;
  ASSERT_EQ(read_file_malloc(path.c_str(), buf), 0);
  // Six bytes are compared: the five from the file and the zero added after them. The string
  // overload below cuts the same file at its first zero.
  EXPECT_EQ(memcmp(buf, "ab\0cd\0", 6), 0);
  free(buf);
  EXPECT_EQ(read_file_string(path.c_str(), text), 0);
  EXPECT_EQ(text, "ab");
}

TEST(Util, StripWhitespace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b \n", "a b"},        {"", ""}, {" \t\r\n\v\f", ""}, {"x", "x"},
      {"\xa0x\xa0", "\xa0x\xa0"},  // bytes above 127 are not white space
      {" \xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // Stripping works in place, so the literal is copied into a writable buffer first.
    char buf[32];
    strcpy(buf, c.in);
    EXPECT_EQ(strip_whitespace(buf), static_cast<int>(strlen(c.out))) << c.in;
    EXPECT_STREQ(buf, c.out);
    std::string s = c.in;
    strip_whitespace(s);
    EXPECT_EQ(s, c.out);
  }
}

TEST(Util, StrcpyOverlapMovesLeft) {
  char buf[] = "xxabc";
  // Source and destination overlap here, which plain strcpy does not allow.
  strcpy_overlap(buf, buf + 2);
  EXPECT_STREQ(buf, "abc");
}

TEST(Util, IsFinite) {
  EXPECT_TRUE(keldo_is_finite(0));
  EXPECT_TRUE(keldo_is_finite(-1e308));
  EXPECT_TRUE(keldo_is_finite(std::numeric_limits<double>::max()));
  EXPECT_FALSE(keldo_is_finite(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(keldo_is_finite(-std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(keldo_is_finite(std::nan("")));
}

// Converting NaN or an out-of-range double to int is undefined in C++, so those inputs need their
// own answer. In-range values lose their fraction toward zero: -59.9 gives -59, and 0.5 in [1,
// 100] is raised to 1.
TEST(Util, ClampToIntIsDefinedForEveryDouble) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    int lo, hi, if_nan;
    int expected;
  } cases[] = {
      {59.9, INT_MIN, INT_MAX, 0, 59},
      {-59.9, INT_MIN, INT_MAX, 0, -59},
      {std::nan(""), INT_MIN, INT_MAX, 300, 300},
      {-std::nan(""), 1, 100, 100, 100},
      {kInf, INT_MIN, INT_MAX, 0, INT_MAX},
      {-kInf, INT_MIN, INT_MAX, 0, INT_MIN},
      {1e10, INT_MIN, INT_MAX, 0, INT_MAX},
      {-1e10, INT_MIN, INT_MAX, 0, INT_MIN},
      {2147483647.5, INT_MIN, INT_MAX, 0, INT_MAX},
      {2147483646.9, INT_MIN, INT_MAX, 0, 2147483646},
      {-2147483648.9, INT_MIN, INT_MAX, 0, INT_MIN},
      {std::numeric_limits<double>::max(), 1, 100, 0, 100},
      {0.5, 1, 100, 0, 1},
      {100.9, 1, 100, 0, 100},
      {42.7, 1, 100, 0, 42},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_to_int(c.x, c.lo, c.hi, c.if_nan), c.expected)
        << c.x << " in [" << c.lo << ", " << c.hi << "]";
  }
}

TEST(Util, DtimeIsWallClockWithFraction) {
  double t = dtime();
  EXPECT_NEAR(t, static_cast<double>(time(nullptr)), 2.0);
  double t2 = dtime();
  EXPECT_GE(t2, t);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Util, SleepZeroAndShort) {
  auto start = std::chrono::steady_clock::now();
  keldo_sleep(0);
  keldo_sleep(-1);
  keldo_sleep(0.1);
  EXPECT_GE(seconds_since(start), 0.09);
}

#ifndef _WIN32  // Windows has no interval timer nor signals that cut a sleep short
// An empty handler is enough, but one must be installed: by default SIGALRM ends the process.
void on_alarm(int) {}

// The runtime's interval timer interrupts every sleep of the worker thread; the sleep must
// still last its full time.
TEST(Util, SleepLastsThroughSignals) {
  struct sigaction sa, old_sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_alarm;  // no SA_RESTART: each alarm cuts the current sleep short
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
  // The alarm first fires after 20 ms and then every 20 ms, about 65 times during the 1.3 s sleep.
  struct itimerval every_20ms = {{0, 20000}, {0, 20000}}, old_timer;
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_20ms, &old_timer), 0);
  auto start = std::chrono::steady_clock::now();
  keldo_sleep(1.3);  // a whole second, then the fraction
  double slept = seconds_since(start);
  // The timer stops before the old handler returns, or a late alarm could meet the default action
  // and end the test run.
  struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_sa, nullptr);
  EXPECT_GE(slept, 1.29);
}
#endif

}  // namespace
