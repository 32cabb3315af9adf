// The QEMU back end's pure pieces: option values that cannot add options, the saved-state file.
#include "standins/vboxsim/qemu_machine.h"

#include <string>

#include <gtest/gtest.h>

namespace vboxsim {
namespace {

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
  for (const char* text : refused) EXPECT_FALSE(ParseQemuState(text, &tag)) << text;
}

}  // namespace
}  // namespace vboxsim
