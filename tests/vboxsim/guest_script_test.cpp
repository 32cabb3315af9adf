/*
 * Covers the text side of guest scripts: telling a script from other input, parsing it into
 * commands and errors, and turning interpreter state into text and back. Nothing is executed; each
 * test hands a literal string or a hand-filled struct to a free function and inspects what comes
 * out. Parsing returns commands and errors side by side, so a bad line is reported while the good
 * ones are still kept.
 */
#include "standins/vboxsim/guest_script.h"

#include <gtest/gtest.h>

namespace vboxsim {
namespace {

TEST(GuestScript, RecognisesOnlyTheMagicFirstLine) {
  EXPECT_TRUE(IsGuestScript("#vboxsim-guest\nlog hi\n"));
  EXPECT_TRUE(IsGuestScript("#vboxsim-guest\r\n"));
  EXPECT_FALSE(IsGuestScript("log hi\n#vboxsim-guest\n"));
  // The literal is split because E is a hex digit and would otherwise join the \x7f escape. The
  // length is 1 + 3 + 2 = 6 bytes.
  EXPECT_FALSE(IsGuestScript(std::string("\x7f" "ELF\x02\x01", 6)));
  EXPECT_FALSE(IsGuestScript(""));
}

TEST(GuestScript, ParsesEveryCommand) {
  GuestScript s = ParseGuestScript(
      "#vboxsim-guest\n"
      "log hello  from the guest   # a comment\n"
      "vmlog VERR_VMX_NO_VMX\n"
      "work 2.5 progress=fraction_done every=0.5\n"
      "sleep 1\n"
      "\n"
      "   # only a comment\n"
      "write done.txt 42 and more\n"
      "append log.txt issue#5 stays\n"
      "net 1000 2345\n"
      "floppy 7\n"
      "floppy\n"
      "work 1.5\n"
      "poweroff\nabort\nguru\nidle\n");
  // The message is evaluated only on failure, so errors[0] is never read from an empty list.
  ASSERT_TRUE(s.errors.empty()) << s.errors[0];
  // The magic line, the blank line and the comment-only line yield no command. Being an ASSERT,
  // this also guards the indexes up to c[13] below.
  ASSERT_EQ(s.commands.size(), 14u);
  const auto& c = s.commands;
  EXPECT_EQ(c[0].kind, GuestCommand::kLog);
  // Inner double spaces are kept, while the trailing comment and the blanks before it are dropped.
  EXPECT_EQ(c[0].text, "hello  from the guest");
  EXPECT_EQ(c[0].line, 2);
  EXPECT_EQ(c[1].kind, GuestCommand::kVmLog);
  EXPECT_EQ(c[1].text, "VERR_VMX_NO_VMX");
  EXPECT_EQ(c[2].kind, GuestCommand::kWork);
  EXPECT_DOUBLE_EQ(c[2].seconds, 2.5);
  EXPECT_EQ(c[2].file, "fraction_done");
  EXPECT_DOUBLE_EQ(c[2].every, 0.5);
  EXPECT_EQ(c[3].kind, GuestCommand::kSleep);
  EXPECT_EQ(c[4].kind, GuestCommand::kWrite);
  EXPECT_EQ(c[4].file, "done.txt");
  EXPECT_EQ(c[4].text, "42 and more");
  EXPECT_EQ(c[5].kind, GuestCommand::kAppend);
  EXPECT_EQ(c[5].text, "issue#5 stays");  // '#' inside a word is text
  EXPECT_EQ(c[6].kind, GuestCommand::kNet);
  EXPECT_EQ(c[6].sent, 1000u);
  EXPECT_EQ(c[6].received, 2345u);
  EXPECT_DOUBLE_EQ(c[7].seconds, 7);
  EXPECT_DOUBLE_EQ(c[8].seconds, 60);  // default floppy time-out
  EXPECT_TRUE(c[9].file.empty());
  // Only work counts: 2.5 + 1.5. The sleep and the floppy time-outs add nothing.
  EXPECT_DOUBLE_EQ(s.total_work, 4.0);
  EXPECT_EQ(c[10].kind, GuestCommand::kPowerOff);
  EXPECT_EQ(c[11].kind, GuestCommand::kAbort);
  EXPECT_EQ(c[12].kind, GuestCommand::kGuru);
  EXPECT_EQ(c[13].kind, GuestCommand::kIdle);
}

TEST(GuestScript, ReportsBadLinesWithTheirNumbers) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"work", "work needs SECONDS"},
      {"work -1", "work needs SECONDS"},
      {"work 1 speed=3", "unknown work option 'speed=3'"},
      {"work 1 every=0", "bad every="},
      {"sleep", "sleep needs SECONDS"},
      {"sleep 1 2", "sleep needs SECONDS"},
      {"write", "write needs FILE"},
      {"net 1", "net needs SENT RECEIVED"},
      {"net -1 2", "net needs SENT RECEIVED"},
      {"floppy soon", "floppy takes an optional TIMEOUT"},
      {"poweroff now", "poweroff takes no arguments"},
      {"reboot", "unknown command 'reboot'"},
  };
  for (const Case& c : cases) {
    GuestScript s = ParseGuestScript(std::string("#vboxsim-guest\nlog ok\n") + c.line + "\n");
    ASSERT_EQ(s.errors.size(), 1u) << c.line;
    EXPECT_EQ(s.errors[0], std::string("line 3: ") + c.error) << c.line;
    // The one command left is "log ok"; the rejected line must not leave a half-filled command
    // behind.
    EXPECT_EQ(s.commands.size(), 1u) << c.line;
  }
}

TEST(GuestScript, StateSurvivesSerialisation) {
  GuestState s;
  s.pc = 7;
  s.remaining = 1.25;
  s.work_done = 123.5;
  s.next_progress = 124;
  // Needs more than 32 bits, so a counter narrowed on the way out or back would show up.
  s.tx_bytes = 1ull << 40;
  s.rx_bytes = 99;
  s.finished = true;
  GuestState back;
  ASSERT_TRUE(ParseGuestState(SerializeGuestState(s), &back));
  EXPECT_EQ(back.pc, 7u);
  EXPECT_DOUBLE_EQ(back.remaining, 1.25);
  EXPECT_DOUBLE_EQ(back.work_done, 123.5);
  EXPECT_DOUBLE_EQ(back.next_progress, 124);
  EXPECT_EQ(back.tx_bytes, 1ull << 40);
  EXPECT_EQ(back.rx_bytes, 99u);
  EXPECT_TRUE(back.finished);
  // A well-formed pc line after the garbage does not rescue the input.
  EXPECT_FALSE(ParseGuestState("garbage\npc=3\n", &back));
}

}  // namespace
}  // namespace vboxsim
