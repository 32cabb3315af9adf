// Run control and state polling of the VM controller: the state table, the process id in
// the VM log, and the life cycle of a VM in vboxsim.

#include <gtest/gtest.h>

#include <string>

#include "dravik/vbox_helpers.h"
#include "dravik/vbox_vm.h"

namespace {

// Checks three text readers used when a VM's state is polled: one turns a state name into flags,
// one pulls that name out of key="value" output, one takes the process id from a log. No VM is
// needed, since the input is plain text. The out parameters start with a marker value, so a reader
// that fails and still writes to them is caught.
TEST(VboxStateTable, EveryStateNameSetsItsFlags) {
  struct CASE {
    const char* state;
    bool on, paused, saving, restoring, crashed, known;
  };
  // Two crash states, aborted and gurumeditation, are known although powered_on is false. A saved
  // or powered-off VM gets the same all-false flags as a misspelt, wrongly capitalised or empty
  // name. Note that deletingsnapshotlivepaused does not set paused.
  const CASE cases[] = {
      {"running", true, false, false, false, false, true},
      {"paused", true, true, false, false, false, true},
      {"starting", true, false, false, false, false, true},
      {"stopping", true, false, false, false, false, true},
      {"saving", true, false, true, false, false, true},
      {"restoring", true, false, false, true, false, true},
      {"livesnapshotting", true, false, false, false, false, true},
      {"deletingsnapshotlive", true, false, false, false, false, true},
      {"deletingsnapshotlivepaused", true, false, false, false, false, true},
      {"aborted", false, false, false, false, true, true},
      {"gurumeditation", false, false, false, false, true, true},
      {"poweroff", false, false, false, false, false, false},
      {"saved", false, false, false, false, false, false},
      {"Running", false, false, false, false, false, false},
      {"", false, false, false, false, false, false},
  };
  for (const CASE& c : cases) {
    vbox::VM_STATE_FLAGS f = vbox::vm_state_flags(c.state);
    EXPECT_EQ(f.powered_on, c.on) << c.state;
    EXPECT_EQ(f.paused, c.paused) << c.state;
    EXPECT_EQ(f.saving, c.saving) << c.state;
    EXPECT_EQ(f.restoring, c.restoring) << c.state;
    EXPECT_EQ(f.crashed, c.crashed) << c.state;
    EXPECT_EQ(f.known, c.known) << c.state;
  }
}

TEST(VboxStateTable, StateNameIsReadFromMachineReadableOutput) {
  std::string state = "unchanged";
  EXPECT_FALSE(vbox::parse_vm_state("name=\"x\"\nmemory=2048\n", state));
  EXPECT_EQ(state, "unchanged");
  // VMStateChangeTime starts with the same letters as VMState, and its value t must not end up in
  // state.
  EXPECT_TRUE(vbox::parse_vm_state("name=\"x\"\nVMState=\"running\"\nVMStateChangeTime=\"t\"\n",
                                   state));
  EXPECT_EQ(state, "running");
  // A value cut off before its closing quote is taken up to the end of the text.
  EXPECT_TRUE(vbox::parse_vm_state("VMState=\"saving", state));
  EXPECT_EQ(state, "saving");
}

TEST(VboxProcessId, OnlyAPositiveDecimalIdIsTaken) {
  struct CASE {
    const char* log;
    bool ok;
    int pid;
  };
  // Trailing blanks and a carriage return are dropped, other trailing characters reject the id.
  // 99999999999 does not fit an int and is refused, not truncated. The first match wins: the later
  // line, copied from the guest's log, must not replace 5 by 6.
  const CASE cases[] = {
      {"00:00:00.034366 Process ID: 8206\n00:00:00.1 next\n", true, 8206},
      {"Process ID:   77  \r\n", true, 77},
      {"Process ID: 12", true, 12},
      {"Process ID:    \n", false, 0},
      {"Process ID: \n", false, 0},
      {"no id here\n", false, 0},
      {"Process ID: 0\n", false, 0},
      {"Process ID: -1\n", false, 0},
      {"Process ID: 99999999999\n", false, 0},
      {"Process ID: 12abc\n", false, 0},
      {"Process ID: 5\nGuest Log: Process ID: 6\n", true, 5},
  };
  for (const CASE& c : cases) {
    int pid = -7;
    EXPECT_EQ(vbox::parse_process_id(c.log, pid), c.ok) << c.log;
    EXPECT_EQ(pid, c.ok ? c.pid : -7) << c.log;
  }
}

}  // namespace
