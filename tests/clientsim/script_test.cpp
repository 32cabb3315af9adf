/*
 * Checks the script parser: timed actions, one per line, come out ordered by time, and a malformed
 * line gives an error with its line number. Parsed actions are compared through describe_action(),
 * so that function is tested along with parse_script(). The signal name lookup is also tested by
 * itself.
 */
#include "standins/clientsim/script.h"

#include <gtest/gtest.h>

#include <csignal>

TEST(Script, ParsesEveryActionAndSortsByTime) {
  // The first two actions are out of order on purpose, and the last line has no newline, so
  // sorting and an unfinished final line are both covered.
  const char* text =
      "# a comment line\n"
      "\n"
      "10 resume\n"
      "5 suspend   # trailing comment\n"
      "12.5 network off\n"
      "13 network on\n"
      "14 prefs cpu_usage_limit=50 checkpoint_period=5\n"
      "15 heartbeat off\n"
      "16 heartbeat on\n"
      "17 kill\n"
      "18 kill SEGV\n"
      "19 kill 15\n"
      "20 quit\n"
      "20 abort";
  std::vector<SCRIPT_ACTION> a;
  std::string error;
  ASSERT_EQ(parse_script(text, a, error), 0) << error;
  std::vector<std::string> got;
  // Times are scaled by ten and cut to whole numbers, so 12.5 becomes 125 and the comparison needs
  // no decimals.
  for (const auto& x : a) got.push_back(std::to_string(static_cast<int>(x.at * 10)) + " " + describe_action(x));
  // The two actions at 20 keep their script order, quit before abort. A bare kill means SIGKILL,
  // and the number 15 is described by its name.
  std::vector<std::string> want = {
      "50 suspend",        "100 resume",        "125 network off",
      "130 network on",    "140 prefs cpu_usage_limit=50 checkpoint_period=5",
      "150 heartbeat off", "160 heartbeat on",  "170 kill SIGKILL",
      "180 kill SIGSEGV",  "190 kill SIGTERM",  "200 quit",
      "200 abort"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(a[0].line, 4);
  EXPECT_EQ(a[8].signal, SIGSEGV);
}

TEST(Script, RejectsMalformedLinesWithTheLineNumber) {
  struct CASE {
    const char* text;
    const char* error;
  } cases[] = {
      {"x suspend", "line 1: 'x' is not a number of seconds"},
      {"-1 suspend", "line 1: '-1' is not a number of seconds"},
      {"\n5", "line 2: an action is missing after the time"},
      {"5 explode", "line 1: unknown action 'explode'"},
      {"5 suspend now", "line 1: 'suspend' takes no arguments"},
      {"5 network", "line 1: 'network' takes 'on' or 'off'"},
      {"5 heartbeat maybe", "line 1: 'heartbeat' takes 'on' or 'off'"},
      {"5 prefs", "line 1: 'prefs' needs at least one FIELD=VALUE"},
      {"5 prefs =3", "line 1: '=3' is not FIELD=VALUE"},
      {"5 kill BOGUS", "line 1: 'BOGUS' is not a signal"},
      {"5 kill 9 9", "line 1: 'kill' takes at most one signal"},
  };
  for (const auto& c : cases) {
    std::vector<SCRIPT_ACTION> a;
    std::string error;
    EXPECT_EQ(parse_script(c.text, a, error), -1) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    // A failed parse must hand back no actions, so a broken script cannot run in part.
    EXPECT_TRUE(a.empty());
  }
}

TEST(Script, SignalNames) {
  EXPECT_EQ(parse_signal("KILL"), SIGKILL);
  EXPECT_EQ(parse_signal("sigterm"), SIGTERM);
  EXPECT_EQ(parse_signal("SIGSEGV"), SIGSEGV);
  EXPECT_EQ(parse_signal("6"), 6);
  // 0 is also the answer for "not a signal", so the text "0" cannot be told from an unknown name.
  EXPECT_EQ(parse_signal("0"), 0);
  EXPECT_EQ(parse_signal("99"), 0);
  EXPECT_EQ(parse_signal(""), 0);
}
