/*
 * Runs the same reading and printing calls of MIOFILE against its different targets: a string in
 * memory, a bounded buffer, a stdio file, an MFILE, and none at all. An init call selects the
 * target and the calls after it act on that. The tests pin down where targets differ, such as an
 * unfinished last line, which a file returns and a memory string does not.
 */
#include "support/miofile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Miofile, MemoryLinesNeedALineFeed) {
  MIOFILE mf;
  mf.init_buf_read("a\nb");
  char buf[16];
  ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
  EXPECT_STREQ(buf, "a\n");
  EXPECT_EQ(mf.fgets(buf, sizeof(buf)), nullptr);  // the "b" is never returned
}

TEST(Miofile, MemoryLineLongerThanTheBufferSkipsItsRest) {
  MIOFILE mf;
  mf.init_buf_read("hello\nworld\n");
  char buf[4];
  ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
  // Three characters and the NUL fill the buffer; the "lo" and line feed left over are dropped, so
  // the next call starts at "world".
  EXPECT_STREQ(buf, "hel");
  ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
  EXPECT_STREQ(buf, "wor");
  EXPECT_EQ(mf.fgets(buf, sizeof(buf)), nullptr);
}

TEST(Miofile, MemoryCharactersEndAtTheTerminator) {
  MIOFILE mf;
  const char text[] = "ab";
  mf.init_buf_read(text);
  EXPECT_EQ(mf._getc(), 'a');
  EXPECT_EQ(mf._getc(), 'b');
  EXPECT_EQ(mf._getc(), EOF);
  EXPECT_EQ(mf._getc(), EOF);
  EXPECT_EQ(mf.read_buf, text + 2);  // the terminator is not passed
  mf.init_buf_read("\xff");
  EXPECT_EQ(mf._getc(), 255);  // bytes are 0..255, not sign-extended into EOF
  mf._ungetc(255);
  EXPECT_EQ(mf._getc(), 255);
}

TEST(Miofile, BoundedBufferAppendsAndStaysTerminated) {
  char buf[10];
  // Filled with a non-zero byte so that a missing terminator would show.
  memset(buf, 'z', sizeof(buf));
  MIOFILE mf;
  mf.init_buf_write(buf, sizeof(buf));
  EXPECT_STREQ(buf, "");
  mf.printf("abc");
  mf.printf("%d", 42);
  EXPECT_STREQ(buf, "abc42");
  mf.printf("%s", "0123456789");
  EXPECT_STREQ(buf, "abc420123");  // cut to 9 characters and the NUL
  mf.printf("more");
  EXPECT_STREQ(buf, "abc420123");
}

TEST(Miofile, FileTargetReadsAndWrites) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  MIOFILE mf;
  mf.init_file(f);
  mf.printf("<a>%d</a>\nlast", 7);
  // stdio requires a flush or reposition between writing and reading the same stream.
  rewind(f);
  char buf[32];
  ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
  EXPECT_STREQ(buf, "<a>7</a>\n");
  ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
  EXPECT_STREQ(buf, "last");  // a file's last line needs no line feed
  EXPECT_EQ(mf._getc(), EOF);
  fclose(f);
}

TEST(Miofile, NoTargetWritesNothing) {
  MIOFILE mf;
  EXPECT_LT(mf.printf("x"), 0);
  char buf[4];
  EXPECT_EQ(mf.fgets(buf, sizeof(buf)), nullptr);
  EXPECT_EQ(mf._getc(), EOF);
}

TEST(Mfile, CollectsOutputAndRefusesOversizedTexts) {
  MFILE m;
  MIOFILE mf;
  mf.init_mfile(&m);
  std::string expected;
  // The pieces add up to 108890 bytes, more than the 100000 of the message below, so the limit
  // applies to a single printf and not to the collected text.
  for (int i = 0; i < 2000; i++) {
    std::string piece = std::string(50, 'a' + i % 26) + std::to_string(i) + "\n";
    EXPECT_EQ(mf.printf("%s", piece.c_str()), static_cast<int>(piece.size()));
    expected += piece;
  }
  ASSERT_NE(m.text(), nullptr);
  EXPECT_EQ(std::string(m.text()), expected);
  EXPECT_EQ(m.length(), static_cast<int>(expected.size()));

  std::string huge(100000, 'h');
  testing::internal::CaptureStderr();
  EXPECT_EQ(mf.printf("%s", huge.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: buffer too small in MFILE::vprintf()\n"
            "ERROR: format: %s\n"
            "ERROR: k=100000, BUFSIZE=100000\n");
  // The refused text left nothing behind, not even a part.
  EXPECT_EQ(m.length(), static_cast<int>(expected.size()));
}

}  // namespace
