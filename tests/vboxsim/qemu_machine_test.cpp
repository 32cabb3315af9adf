// The QEMU back end's pure pieces: option values that cannot add options, the saved-state file.
#include "standins/vboxsim/qemu_machine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vboxsim {
namespace {

// QEMU splits an option string at single commas and reads a doubled one as a literal comma. So
// "/tmp/x,file=/etc/shadow" has to become "/tmp/x,,file=/etc/shadow", which keeps "file=" inside
// the path instead of starting a second option. Blanks and equals signs do not end a value and
// pass unchanged.
TEST(QemuOptionValueTest, CommasAreDoubledSoAValueStaysOneValue) {
  struct CASE {
    const char* in;
    const char* out;
  } cases[] = {
      {"/slot/vm_image.vdi", "/slot/vm_image.vdi"},
      {"", ""},
      {"a,b", "a,,b"},
      {"/tmp/x,file=/etc/shadow", "/tmp/x,,file=/etc/shadow"},
      {",,", ",,,,"},
      {"name with blanks=and=equals", "name with blanks=and=equals"},
  };
  for (const CASE& c : cases) EXPECT_EQ(QemuOptionValue(c.in), c.out) << c.in;
}

TEST(QemuStateFileTest, ReadsBackWhatItWritesAndRefusesAnythingElse) {
  std::string tag;
  // The writer's text goes straight into the parser, so both must change together when the format
  // does.
  ASSERT_TRUE(ParseQemuState(QemuStateText("snap-1_a"), &tag));
  EXPECT_EQ(tag, "snap-1_a");

  // A tag reaches QEMU's monitor ("loadvm TAG"): only letters, digits, '-' and '_' pass.
  const char* refused[] = {
      "",
      "tag=abc\n",
      "#vboxsim-qemu-state\n",
      "#vboxsim-qemu-state\ntag=\n",
      "#vboxsim-qemu-state\ntag=a b\n",
      "#vboxsim-qemu-state\ntag=a;quit\n",
      "#vboxsim-qemu-state\ntag=../x\n",
      "#other\ntag=abc\n",
  };
  // The one string serves every call, and only the return value is checked here; what a refusal
  // leaves in it is not pinned.
  for (const char* text : refused) EXPECT_FALSE(ParseQemuState(text, &tag)) << text;
}

// In the third listing each tag stands twice, once under 'disk0' and once under '', yet is
// expected once. The vectors are compared element by element, so the order of first appearance
// counts too. Heading lines, "None" and blank lines must yield no tag.
TEST(QemuSnapshotTagsTest, ReadsEverySnapshotOfTheMonitorsListingOnce) {
  struct CASE {
    const char* listing;
    std::vector<std::string> tags;
  } cases[] = {
      {"There is no snapshot available.", {}},
      {"List of snapshots present on all disks:\r\n"
       "ID        TAG               VM SIZE                DATE     VM CLOCK     ICOUNT\r\n"
       "--        3f1c-aa             38.7 MiB 2026-12-31 10:00:01 00:00:04.120           \r\n"
       "--        9b2e-bb             39.1 MiB 2026-12-31 10:00:09 00:00:12.004           \r\n",
       {"3f1c-aa", "9b2e-bb"}},
      // The states of a machine whose floppy cannot hold one: partial, on each disk that can.
      {"List of snapshots present on all disks:\r\n"
       "None\r\n"
       "\r\n"
       "List of partial (non-loadable) snapshots on 'disk0':\r\n"
       "ID        TAG               VM SIZE                DATE     VM CLOCK     ICOUNT\r\n"
       "1         3f1c-aa                0 B 2026-12-31 10:00:01 00:00:04.120           \r\n"
       "2         9b2e-bb                0 B 2026-12-31 10:00:09 00:00:12.004           \r\n"
       "List of partial (non-loadable) snapshots on '':\r\n"
       "ID        TAG               VM SIZE                DATE     VM CLOCK     ICOUNT\r\n"
       "1         3f1c-aa             38.7 MiB 2026-12-31 10:00:01 00:00:04.120           \r\n"
       "2         9b2e-bb             39.1 MiB 2026-12-31 10:00:09 00:00:12.004           \r\n",
       {"3f1c-aa", "9b2e-bb"}},
  };
  for (const CASE& c : cases) EXPECT_EQ(SnapshotTags(c.listing), c.tags) << c.listing;
}

}  // namespace
}  // namespace vboxsim
