// Snapshots of the VM controller: the clean-up walk over VirtualBox's listing, and taking,
// pruning and restoring snapshots of a VM in vboxsim.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_vm.h"
#include "tests/dravik/vm/vbox_machine_fixture.h"

namespace {

using vboxsim_test::read_file;

using Uuids = std::vector<std::string>;

// Feeds listing text straight to the parser, with no tool or VM involved. The order of the UUIDs
// matters as much as the set: a vector comparison fails if the walk runs top-down, even when it
// picks the right snapshots.
TEST(VboxSnapshotWalk, DeletesFromTheLastLineUpKeepingTheCurrentOne) {
  const std::string three =
      "   Name: keldo_600 (UUID: aaaa)\n"
      "      Name: keldo_1200 (UUID: bbbb)\n"
      "         Name: keldo_1800 (UUID: cccc) *\n";
  // The mark sits on the middle line here, so the expected result is cccc then aaaa. Only the
  // marked line itself is spared, and the walk carries on above it.
  const std::string current_in_middle =
      "   Name: keldo_600 (UUID: aaaa)\n"
      "      Name: keldo_1200 (UUID: bbbb) *\n"
      "         Name: keldo_1800 (UUID: cccc)\n";
  struct CASE {
    const char* what;
    std::string listing;
    // When true, the line marked with * is returned as well, so nothing in the listing is spared.
    bool delete_active;
    Uuids expected;
  };
  // Only text ended by a line feed counts as a line, so a listing without one yields nothing. In
  // the row with the no-snapshot line in the middle, the upward walk takes bbbb, meets that line
  // and ends, so aaaa is never reached.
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

// Fractions are cut off, not rounded: 3599.9 gives 3599.
TEST(VboxSnapshotWalk, NamesCarryWholeSecondsOfElapsedTime) {
  EXPECT_EQ(vbox::snapshot_seconds(3599.9), "3599");
  EXPECT_EQ(vbox::snapshot_seconds(3600), "3600");
  EXPECT_EQ(vbox::snapshot_seconds(0.2), "0");
  // A value beyond 32 bits must come out as plain digits, with neither an exponent nor an
  // overflow.
  EXPECT_EQ(vbox::snapshot_seconds(1e12 + 0.5), "1000000000000");
  // Negative elapsed time is clamped to zero, so no minus sign gets into a snapshot name.
  EXPECT_EQ(vbox::snapshot_seconds(-5), "0");
}

// ---- Against vboxsim -------------------------------------------------------------------------

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

class VboxSnapshotTest : public vboxsim_test::VboxMachineTest {
 protected:
  // Asks the tool directly instead of going through the controller, so the checks see the
  // snapshots that really exist. Each call also adds an entry to the calls log.
  std::string listing() { return vboxmanage({"-q", "snapshot", kVmName, "list"}); }
};

TEST_F(VboxSnapshotTest, EachSnapshotReplacesTheOlderOneAndTheVmRunsOn) {
  create_and_start("idle\n");
  ASSERT_EQ(vm_.create_snapshot(3599.9), 0);
  std::string list = listing();
  EXPECT_NE(list.find("Name: keldo_3599 (UUID: "), std::string::npos) << list;
  // Each listed snapshot carries one "(UUID: ", so this count is the number of snapshots.
  EXPECT_EQ(count(list, "(UUID: "), 1u) << list;
  EXPECT_EQ(vm_info("VMState"), "running");
  // The controller keeps its own paused flag, which has to agree with the state the tool reports
  // on the line before.
  EXPECT_FALSE(vm_.state.vm_paused);

  ASSERT_EQ(vm_.create_snapshot(4000.5), 0);
  list = listing();
  EXPECT_NE(list.find("Name: keldo_4000 (UUID: "), std::string::npos) << list;
  EXPECT_EQ(list.find("keldo_3599"), std::string::npos) << list;
  EXPECT_EQ(count(list, "(UUID: "), 1u) << list;
  EXPECT_NE(list.find('*'), std::string::npos) << "the one left is the current one: " << list;
}

TEST_F(VboxSnapshotTest, VmWithoutSnapshotsHasNothingDeleted) {
  create("idle\n");
  // Set after create, so that the calls made while setting up the VM stay out of the count below.
  mark_calls();
  EXPECT_EQ(vm_.cleanup_snapshots(false), 0);
  EXPECT_EQ(vm_.cleanup_snapshots(true), 0);
  EXPECT_EQ(new_calls().size(), 2u) << "only the two listings";
}

TEST_F(VboxSnapshotTest, DeletionsGoFromTheLastLineUp) {
  // The canned text never changes, so the second clean-up still sees all three snapshots although
  // the first one "deleted" two.
  use_canned_tool(
      "   Name: keldo_600 (UUID: aaaa)\n"
      "      Name: keldo_1200 (UUID: bbbb)\n"
      "         Name: keldo_1800 (UUID: cccc) *\n");
  const std::string list = "VBoxManage -q snapshot \"keldo_test\" list ";
  auto del = [](const char* uuid) {
    return std::string("VBoxManage -q snapshot \"keldo_test\" delete \"") + uuid + "\" ";
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm_.cleanup_snapshots(false), 0);
  EXPECT_EQ(vm_.cleanup_snapshots(true), 0);
  std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> expected = {list, del("bbbb"), del("aaaa"),
                                       list, del("cccc"), del("bbbb"), del("aaaa")};
  EXPECT_EQ(replayed(), expected);
  // Two deletions in the first pass and three in the second make five messages.
  EXPECT_EQ(count(err, " Deleting stale snapshot.\n"), 5u) << err;
}

TEST_F(VboxSnapshotTest, FailedDeletionStopsTheWalkAndIsLoggedOnlyWhileTheVmStays) {
  // With the arguments "-q snapshot <vm> list", the subcommand is $4. No listed line has the mark,
  // so both values of delete_active select the same three snapshots and start with cccc.
  use_scripted_tool(
      "case \"$4\" in\n"
      "  list) printf '   Name: a (UUID: aaaa)\\n   Name: b (UUID: bbbb)\\n"
      "'; printf '   Name: c (UUID: cccc)\\n';;\n"
      "  delete) echo 'error (0x80bb0002)';;\n"
      "esac\n");
  // The replay file is removed at the start of each round, so the line count below covers that
  // round alone.
  for (bool delete_active : {false, true}) {
    ::unlink((dir() + "/vbox_replay.txt").c_str());
    testing::internal::CaptureStderr();
    // The code printed by the tool becomes the return value. As an int it is negative, so callers
    // must test for nonzero, not for greater than zero.
    EXPECT_EQ(vm_.cleanup_snapshots(delete_active), static_cast<int>(0x80BB0002));
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = replayed();
    // One listing and one failed deletion: bbbb and aaaa are not tried after cccc fails. This must
    // be an ASSERT because lines[1] is read next.
    ASSERT_EQ(lines.size(), 2u) << delete_active;
    EXPECT_NE(lines[1].find("\"cccc\""), std::string::npos) << lines[1];
    EXPECT_EQ(err.find(" Error in delete stale snapshot for VM: ") != std::string::npos,
              !delete_active)
        << err;
  }
}

TEST_F(VboxSnapshotTest, FailedSnapshotLeavesTheVmPaused) {
  create_and_start("idle\n");
  // The rule makes every attempt to take a snapshot fail, so a retry could not hide the error.
  set_faults("snapshot take code 0x80004005 always\n");
  EXPECT_EQ(vm_.create_snapshot(10), static_cast<int>(0x80004005));
  EXPECT_TRUE(vm_.state.vm_paused);
  EXPECT_EQ(vm_info("VMState"), "paused");
  set_faults("");
  EXPECT_EQ(count(listing(), "(UUID: "), 0u);
}

TEST_F(VboxSnapshotTest, RestoreThenStartContinuesWhereTheSnapshotWasTaken) {
  create_and_start("log boot\nsleep 1\nlog second\nsleep 2\nlog third\nidle\n");
  // Waiting for "second" ensures the guest is past "boot" and in its two-second sleep when the
  // snapshot is taken, with "third" still to come.
  ASSERT_TRUE(wait_for_log("Guest Log: second"));
  ASSERT_EQ(vm_.create_snapshot(60), 0);
  ASSERT_EQ(vm_.poweroff(), 0);

  testing::internal::CaptureStderr();
  ASSERT_EQ(vm_.restore_snapshot(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Restore from previously saved snapshot.\n"), std::string::npos);
  EXPECT_NE(err.find(" Restore completed.\n"), std::string::npos);
  // A restored VM is in the saved state, not running, so it needs the start below to go on.
  EXPECT_EQ(vm_info("VMState"), "saved");

  ASSERT_EQ(vm_.start(), 0);
  ASSERT_TRUE(wait_for_log("Guest Log: third"));
  // Read only after "third" has appeared, so a missing "boot" cannot just mean that the guest has
  // not got that far yet.
  EXPECT_EQ(read_file(vm_log_path()).find("Guest Log: boot"), std::string::npos)
      << "the guest went on from the snapshot instead of booting again";
}

}  // namespace
