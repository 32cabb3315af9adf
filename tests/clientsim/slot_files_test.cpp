/*
 * Tests the slot directory helpers on real files in a temporary directory. One test writes marker
 * files and reads them back through the two marker parsers. The other fills a slot from a job
 * directory, first with links and then again over the existing slot, and follows what happened
 * through the notes and file contents.
 */
#include "standins/clientsim/slot_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "standins/clientsim/slot.h"

namespace {

class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/clientsim-slot-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void write(const std::string& name, const std::string& text) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the code under test opens it.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  std::string read(const std::string& path) {
    std::string s;
    // The result is not checked here, so a failed read has to show up in the caller's comparison
    // of the text.
    read_small_file(path, s);
    return s;
  }
  std::string dir_;
};

}  // namespace

TEST_F(SlotTest, MarkerFiles) {
  // The first line is the number, the second an optional reason, and a third line "notice" marks a
  // notice. Leading spaces and negative numbers are accepted; empty text and text that is not a
  // number are errors.
  struct CASE {
    std::string text;
    int rc;
    int number;
    std::string reason;
    bool has_reason;
    bool notice;
  } cases[] = {
      {"86400\n", 0, 86400, "", false, false},
      {"600\nWaiting to acquire lock\n", 0, 600, "Waiting to acquire lock", true, false},
      {"86400\nIncompatible version\nnotice\n", 0, 86400, "Incompatible version", true, true},
      {"  42", 0, 42, "", false, false},
      {"-148\n", 0, -148, "", false, false},
      {"", -1, 0, "", false, false},
      {"abc\n", -1, 0, "", false, false},
  };
  for (const auto& c : cases) {
    write("keldo_temporary_exit", c.text);
    TEMPORARY_EXIT_INFO t;
    EXPECT_EQ(read_temporary_exit_file(dir_ + "/keldo_temporary_exit", t), c.rc) << c.text;
    // After a refused file the record's contents are not specified here, so the field checks are
    // skipped.
    if (c.rc != 0) continue;
    EXPECT_EQ(t.delay, c.number);
    // The reason is optional, so a file without a second line must give no reason at all and not
    // an empty one.
    EXPECT_EQ(t.reason.has_value(), c.has_reason) << c.text;
    EXPECT_EQ(t.reason.value_or(""), c.reason);
    EXPECT_EQ(t.is_notice, c.notice);

    // The same text is read as a finish file, where the number is the exit status and the second
    // line the message.
    write("keldo_finish_called", c.text);
    FINISH_INFO f;
    EXPECT_EQ(read_finish_file(dir_ + "/keldo_finish_called", f), 0);
    EXPECT_EQ(f.status, c.number);
    EXPECT_EQ(f.message, c.reason);
  }
  TEMPORARY_EXIT_INFO t;
  EXPECT_EQ(read_temporary_exit_file(dir_ + "/missing", t), -1);
}

TEST_F(SlotTest, PopulateCopiesLinksAndKeeps) {
  std::string job = dir_ + "/job";
  // Two levels that do not exist yet, so ensure_slot() has to create the parent as well.
  std::string slot = dir_ + "/slot/deep";
  ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
  std::ofstream(job + "/vbox_job.xml") << "<vbox_job/>\n";
  std::ofstream(job + "/vm_image.vdi") << "#vboxsim-guest\n";
  std::ofstream(job + "/input.txt") << "data\n";
  ASSERT_EQ(mkdir((job + "/sub").c_str(), 0755), 0);
  std::string error;
  ASSERT_EQ(ensure_slot(slot, error), 0) << error;

  std::vector<std::string> notes;
  ASSERT_EQ(populate_slot(job, slot, true, notes, error), 0) << error;
  // The notes come in name order, whatever order the directory lists its entries in.
  EXPECT_EQ(notes, (std::vector<std::string>{"linked input.txt", "skipped directory sub/",
                                             "linked vbox_job.xml", "copied vm_image.vdi"}));
  // A link is a small file holding the target's path in a tag, not a symbolic link of the file
  // system.
  EXPECT_EQ(read(slot + "/vbox_job.xml"), "<soft_link>" + job + "/vbox_job.xml</soft_link>\n");
  EXPECT_EQ(read(slot + "/vm_image.vdi"), "#vboxsim-guest\n") << "media are always copies";

  // A slot being continued keeps what it has.
  std::ofstream(slot + "/input.txt") << "changed\n";
  // Emptied so that notes[0] below belongs to the second run.
  notes.clear();
  ASSERT_EQ(populate_slot(job, slot, false, notes, error), 0);
  EXPECT_EQ(read(slot + "/input.txt"), "changed\n");
  EXPECT_EQ(notes[0], "kept input.txt (already in the slot)");

  EXPECT_EQ(populate_slot(dir_ + "/nope", slot, false, notes, error), -1);
  // The extension is matched without regard to case.
  EXPECT_TRUE(is_media_file("DISK.VDI"));
  EXPECT_TRUE(is_media_file("a.iso"));
  EXPECT_FALSE(is_media_file("vbox_job.xml"));
}
