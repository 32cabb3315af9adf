/*
 * Resolves logical file names to physical paths and compares the results of two variants, one
 * filling a caller's buffer and one a std::string. A file whose first line holds a soft_link
 * element stands for the path inside it; other names come back unchanged. The fixture makes a new
 * temporary directory the current one, so the cases can write and resolve bare names.
 */
#include "support/resolve.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/error_numbers.h"
#include "tests/support/temp_dir.h"

namespace {

class ResolveTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "resolve_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_NE(getcwd(saved_, sizeof(saved_)), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);  // logical names are relative to the slot
  }
  void TearDown() override {
    // Going back comes first, because the directory about to be removed is still the current one.
    EXPECT_EQ(chdir(saved_), 0);
    std::filesystem::remove_all(dir_);
  }
  static void write(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }

  std::string dir_;
  char saved_[4096];
};

TEST_F(ResolveTest, LogicalNames) {
  // This runs after the change of directory, so a relative DRAVIK_SOURCE_DIR would be looked up in
  // the temporary directory.
  std::filesystem::copy_file(std::string(DRAVIK_SOURCE_DIR) + "/tests/support/data/soft_link.xml",
                             "vbox_job.xml");
  write("data.img", "binary\n<soft_link>not on the first line</soft_link>\n");
  // The spaces around the path are dropped and &amp; is decoded, giving "../dir/a&b".
  write("escaped", "<soft_link> ../dir/a&amp;b </soft_link>\n");
  write("empty", "");
  write("target_with_link", "<soft_link>elsewhere</soft_link>\n");
#ifndef _WIN32  // a symbolic link needs a privilege on Windows
  // Reading through the symbolic link would find the element and give "elsewhere"; the expected
  // answer is the link's own name.
  std::filesystem::create_symlink("target_with_link", "symlink");
#endif
  struct Case {
    const char* logical;
    const char* physical;
  } cases[] = {
      {"vbox_job.xml", "../../projects/example.org/disk image.vdi"},
      {"data.img", "data.img"},
      {"escaped", "../dir/a&b"},
      {"empty", "empty"},
      {"missing", "missing"},
#ifndef _WIN32
      {"symlink", "symlink"},  // a symbolic link is taken as the file itself
#endif
  };
  for (const auto& c : cases) {
    // The junk shows that the output is overwritten even when the name resolves to itself.
    char physical[1024] = "junk";
    EXPECT_EQ(keldo_resolve_filename(c.logical, physical, sizeof(physical)), 0);
    EXPECT_STREQ(physical, c.physical) << c.logical;
    std::string s = "junk";
    EXPECT_EQ(keldo_resolve_filename_s(c.logical, s), 0);
    EXPECT_EQ(s, c.physical) << c.logical;
  }
}

TEST_F(ResolveTest, CutToTheBufferAndNullName) {
  write("link", "<soft_link>" + std::string(400, 'p') + "</soft_link>\n");
  char small[16];
  EXPECT_EQ(keldo_resolve_filename("link", small, sizeof(small)), 0);
  // Of the 400 characters, 15 fit in the 16-byte buffer beside the terminating null, and the cut
  // still counts as success.
  EXPECT_EQ(std::string(small), std::string(15, 'p'));
  std::string s;
  EXPECT_EQ(keldo_resolve_filename_s("link", s), 0);
  EXPECT_EQ(s, std::string(400, 'p'));
  EXPECT_EQ(keldo_resolve_filename(nullptr, small, sizeof(small)), ERR_NULL);
  EXPECT_EQ(keldo_resolve_filename_s(nullptr, s), ERR_NULL);
}

}  // namespace
