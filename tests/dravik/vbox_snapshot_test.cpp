// Snapshots of the VM controller: the clean-up walk over VirtualBox's listing, and taking,
// pruning and restoring snapshots of a VM in vboxsim.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik/vbox_helpers.h"
#include "dravik/vbox_vm.h"

namespace {

using Uuids = std::vector<std::string>;

// Checks which snapshots a clean-up would delete and in what order, and how elapsed time becomes a
// snapshot name's number. The listing goes in as plain text and UUIDs come out from the last line
// upwards, so nested snapshots come before their parents. The expected vectors are compared in
// order, not as sets.
TEST(VboxSnapshotWalk, DeletesFromTheLastLineUpKeepingTheCurrentOne) {
  const std::string three =
      "   Name: keldo_600 (UUID: aaaa)\n"
      "      Name: keldo_1200 (UUID: bbbb)\n"
      "         Name: keldo_1800 (UUID: cccc) *\n";
  // The asterisk marks the current snapshot. Here it is bbbb, so the walk yields cccc, steps over
  // bbbb and goes on to aaaa.
  const std::string current_in_middle =
      "   Name: keldo_600 (UUID: aaaa)\n"
      "      Name: keldo_1200 (UUID: bbbb) *\n"
      "         Name: keldo_1800 (UUID: cccc)\n";
  struct CASE {
    const char* what;
    std::string listing;
    bool delete_active;
    Uuids expected;
  };
  // The walk starts at the last line feed and goes up, which explains the odd rows: text after
  // that line feed is ignored, and a no-snapshot line between aaaa and bbbb ends the walk after
  // bbbb, so aaaa is not reached.
  const CASE cases[] = {
      {"three, keep current", three, false, {"bbbb", "aaaa"}},
      {"three, delete all", three, true, {"cccc", "bbbb", "aaaa"}},
      {"current in the middle", current_in_middle, false, {"cccc", "aaaa"}},
      {"no snapshots", "This machine does not have any snapshots\n", false, {}},
      {"no snapshots, delete all", "This machine does not have any snapshots\n", true, {}},
      {"empty listing", "", true, {}},
      {"no line feed at all", "   Name: keldo_600 (UUID: aaaa)", true, {}},
      {"text behind the last line feed is not looked at",
       "   Name: keldo_600 (UUID: aaaa)\n   Name: keldo_1200 (UUID: bbbb)", true, {"aaaa"}},
      {"line without UUID skipped, even with the mark",
       "   Name: keldo_600 (UUID: aaaa)\n   * broken line\n", false, {"aaaa"}},
      {"walk stops at the no-snapshot line",
       "   Name: keldo_600 (UUID: aaaa)\ndoes not have any snapshots\n   Name: x (UUID: bbbb)\n",
       true, {"bbbb"}},
      {"UUID without closing parenthesis runs to the line end",
       "   Name: keldo_600 (UUID: dddd-eeee\n", true, {"dddd-eeee"}},
  };
  for (const CASE& c : cases) {
    EXPECT_EQ(vbox::stale_snapshot_uuids(c.listing, c.delete_active), c.expected) << c.what;
  }
}

// The fraction is cut, not rounded, so 3599.9 gives 3599. A negative time becomes 0, and 1e12
// needs more than 32 bits.
TEST(VboxSnapshotWalk, NamesCarryWholeSecondsOfElapsedTime) {
  EXPECT_EQ(vbox::snapshot_seconds(3599.9), "3599");
  EXPECT_EQ(vbox::snapshot_seconds(3600), "3600");
  EXPECT_EQ(vbox::snapshot_seconds(0.2), "0");
  EXPECT_EQ(vbox::snapshot_seconds(1e12 + 0.5), "1000000000000");
  EXPECT_EQ(vbox::snapshot_seconds(-5), "0");
}

}  // namespace
