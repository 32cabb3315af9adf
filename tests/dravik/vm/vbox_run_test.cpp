// Run control and state polling of the VM controller: the state table, the process id in
// the VM log, and the life cycle of a VM in vboxsim.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_vm.h"
#include "support/procinfo.h"
#include "tests/dravik/vm/edit_job.h"
#include "tests/dravik/vm/vbox_machine_fixture.h"

namespace {

namespace fs = std::filesystem;
using vboxsim_test::Argv;
using vboxsim_test::read_file;

// The first tests feed text to the parsing helpers; the others drive whole life cycles in vboxsim.
// `run` asks the registry first, then registers, creates or cleans up as the answer requires,
// restores a snapshot if told to, and starts the VM. After that `poll` refreshes the flags in
// `state`, and `poweroff` and `cleanup` act on them, so a test that skips `poll` or sets a flag by
// hand changes what those two do. The tests prove the path taken by counting and ordering the
// commands sent since `mark_calls`.
TEST(VboxStateTable, EveryStateNameSetsItsFlags) {
  struct CASE {
    const char* state;
    bool on, paused, saving, restoring, crashed, known;
  };
  // Names are matched exactly and in lower case: "Running" sets nothing. "poweroff" and "saved"
  // come out the same way as an unknown name, with every flag false, `known` included. A crashed
  // state is never powered on, and "deletingsnapshotlivepaused" counts as on but not as paused.
  const CASE cases[] = {
      {"running", true, false, false, false, false, true},
      {"paused", true, true, false, false, false, true},
      {"starting", true, false, false, false, false, true},
      {"stopping", true, false, false, false, false, true},
      {"saving", true, false, true, false, false, true},
      {"restoring", true, false, false, true, false, true},
      {"livesnapshotting", true, false, false, false, false, true},
      {"onlinesnapshotting", true, false, false, false, false, true},
      {"deletingsnapshotlive", true, false, false, false, false, true},
      {"deletingsnapshotlivepaused", true, false, false, false, false, true},
      {"aborted", false, false, false, false, true, true},
      {"aborted-saved", false, false, false, false, true, true},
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
  // The marker shows that the caller's string keeps its old value when the output has no VMState
  // line.
  std::string state = "unchanged";
  EXPECT_FALSE(vbox::parse_vm_state("name=\"x\"\nmemory=2048\n", state));
  EXPECT_EQ(state, "unchanged");
  EXPECT_TRUE(
      vbox::parse_vm_state("name=\"x\"\nVMState=\"running\"\nVMStateChangeTime=\"t\"\n", state));
  EXPECT_EQ(state, "running");
  // Output cut off before the closing quote still yields the state, read up to the end of the
  // text.
  EXPECT_TRUE(vbox::parse_vm_state("VMState=\"saving", state));
  EXPECT_EQ(state, "saving");
}

TEST(VboxProcessId, OnlyAPositiveDecimalIdIsTaken) {
  struct CASE {
    const char* log;
    bool ok;
    int pid;
  };
  // Blanks and a carriage return around the number are accepted, trailing letters are not, and
  // 99999999999 is too large for an int. Zero and negative ids are refused because `kill` gives
  // them another meaning: 0 signals the caller's own process group and -1 every process it may
  // signal. The first match wins, so a guest that logs "Process ID: 6" cannot replace the real 5.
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
    // -7 is no valid id, so finding it again after a refused log proves that the output was not
    // written.
    int pid = -7;
    EXPECT_EQ(vbox::parse_process_id(c.log, pid), c.ok) << c.log;
    EXPECT_EQ(pid, c.ok ? c.pid : -7) << c.log;
  }
}

// ---- Against vboxsim -------------------------------------------------------------------------

class VboxRunTest : public vboxsim_test::VboxMachineTest {
 protected:
  // How many of the calls since `mark_calls` have `word` as their second argument (the
  // sub-command, after "-q"), and the index of the first one (-1 when none).
  int count_calls(const std::string& word, const std::string& arg = "") {
    int n = 0;
    for (const Argv& call : new_calls()) {
      // `word` has to be the sub-command itself, while `arg` may stand anywhere in the call; an
      // empty `arg` switches that filter off.
      if (call.size() > 1 && call[1] == word &&
          (arg.empty() || std::find(call.begin(), call.end(), arg) != call.end())) {
        n++;
      }
    }
    return n;
  }
  // The index stays valid for a later `new_calls` as long as `mark_calls` is not called in
  // between, since new calls are added at the end.
  int first_call(const std::string& word) {
    std::vector<Argv> calls = new_calls();
    for (size_t i = 0; i < calls.size(); i++) {
      if (calls[i].size() > 1 && calls[i][1] == word) return static_cast<int>(i);
    }
    return -1;
  }

  // Waits until no process with `pid` exists.
  static bool wait_gone(int pid, double seconds = 10) {
    // A process may end some time after the command or signal that stops it, so it is looked for
    // repeatedly instead of once. The steady clock keeps the time limit right even if the system
    // time is changed.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process_exists(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(VboxRunTest, RunRegistersAConfigurationLeftOnDisk) {
  create("idle\n");
  vboxmanage({"-q", "unregistervm", kVmName});
  // Marking after the set-up keeps the createvm of `create` out of the counts below.
  mark_calls();
  ASSERT_TRUE(vm_.run(false).is_started());
  EXPECT_EQ(count_calls("registervm"), 1);
  EXPECT_EQ(count_calls("createvm"), 0);
  EXPECT_EQ(count_calls("startvm"), 1);
  EXPECT_EQ(vm_info("VMState"), "running");
}

TEST_F(VboxRunTest, RunRemovesAStaleVmHoldingTheDiskThenCreatesTheVm) {
  // The same controller plays the earlier task: it creates the VM under the stale name and is then
  // given back the job's own name. The disk file name stays the same, and that causes the
  // conflict.
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.job_vm_name = "keldo_stale"; });
  create("idle\n");
  std::string stale_uuid = vm_info("UUID", "keldo_stale");
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.job_vm_name = kVmName; });
  mark_calls();
  ASSERT_TRUE(vm_.run(false).is_started());
  int unregister = first_call("unregistervm");
  int createvm = first_call("createvm");
  ASSERT_GE(unregister, 0);
  ASSERT_GE(createvm, 0);
  EXPECT_LT(unregister, createvm);
  // Element 2 is the argument after "-q" and the sub-command, here the machine to remove. It must
  // be the UUID read before the run.
  EXPECT_EQ(new_calls()[static_cast<size_t>(unregister)][2], stale_uuid);
  // The disk must be released but not deleted, because the VM created next is built around it.
  EXPECT_EQ(count_calls("closemedium", "--delete"), 0);
  std::string vms = vboxmanage({"-q", "list", "vms"});
  EXPECT_EQ(vms.find("keldo_stale"), std::string::npos) << vms;
  EXPECT_EQ(vm_info("VMState"), "running");
  EXPECT_EQ(vm_.target_vm_name(), kVmName);
}

// A creation that fails half-way (here at the disk) leaves no half-made machine for the next
// start, which would otherwise find it registered without its disk and start it; the media
// files stay for the next try.
TEST_F(VboxRunTest, FailedCreationRemovesWhatItCreated) {
  write_guest("idle\n");
  ASSERT_EQ(vm_.initialize(), 0);
  // "always" makes the fault outlast the retries; a fault that passed would let the creation
  // succeed.
  set_faults("storageattach code 0x80bb000c always\n");
  mark_calls();
  EXPECT_FALSE(vm_.run(false).is_started());
  // Exactly one createvm shows that the failure came after a machine existed, so there was
  // something to take away again.
  ASSERT_EQ(count_calls("createvm"), 1);
  EXPECT_EQ(count_calls("startvm"), 0);
  EXPECT_GE(count_calls("unregistervm"), 1);
  EXPECT_EQ(vboxmanage({"-q", "list", "vms"}), "");
  EXPECT_FALSE(vm_.is_hdd_registered());
  EXPECT_TRUE(fs::exists(dir() + "/vm_image.vdi"));
}

// A restart from a checkpoint whose VM lost its snapshot (or the whole VM) starts the guest
// from its disk and says so; one whose snapshot is there restores it.
TEST_F(VboxRunTest, CheckpointWithoutItsSnapshotStartsFromTheDisk) {
  struct CASE {
    const char* what;
    bool registered;     // the VM is there before `run`
    bool with_snapshot;  // and has a snapshot taken while powered off
    int restores, creations;
    bool missing;
  };
  // In the first row the VM is created new, so no restore is sent at all. In the second the
  // restore is tried once, fails for want of a snapshot, and the guest starts from its disk. Only
  // the third restores, and only there does `snapshot_missing` stay false.
  const CASE cases[] = {
      {"VM gone: created anew, nothing to restore", false, false, 0, 1, true},
      {"VM registered without snapshots", true, false, 1, 0, true},
      {"VM registered with its snapshot", true, true, 1, 0, false},
  };
  int n = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own machine and disk, because the VMs of earlier rows are powered off but
    // stay registered with their disks.
    std::string name = "keldo_lost" + std::to_string(n++);
    edit_job(vm_, [&](VM_JOB_OPTIONS& job) {
      job.job_vm_name = name;
      job.disk_image_filename = name + ".vdi";
    });
    write_guest("idle\n");
    ASSERT_EQ(vm_.initialize(), 0);
    if (c.registered) {
      ASSERT_EQ(vm_.create_vm(), 0);
    }
    if (c.with_snapshot) vboxmanage({"-q", "snapshot", name, "take", "keldo_60"});
    mark_calls();
    testing::internal::CaptureStderr();
    // The argument true asks for a restart from a checkpoint; the other tests pass false.
    RUN_RESULT result = vm_.run(true);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.is_started()) << log;
    EXPECT_EQ(count_calls("snapshot", "restorecurrent"), c.restores);
    EXPECT_EQ(count_calls("createvm"), c.creations);
    EXPECT_EQ(vm_.state.snapshot_missing, c.missing);
    // The log must claim a completed restore exactly when there was one, so the expected value is
    // the opposite of `missing`.
    EXPECT_EQ(log.find("Restore completed.") != std::string::npos, !c.missing) << log;
    EXPECT_EQ(vm_info("VMState", name), "running");
    vm_.poweroff();
  }
}

TEST_F(VboxRunTest, RegisteredPoweredOffVmIsStartedWithoutPowerOff) {
  create("idle\n");
  mark_calls();
  ASSERT_TRUE(vm_.run(false).is_started());
  // A VM found powered off must not be sent a power-off first; the next test covers the one that
  // is still running.
  EXPECT_EQ(count_calls("controlvm", "poweroff"), 0);
  EXPECT_EQ(count_calls("startvm"), 1);
}

TEST_F(VboxRunTest, VmLeftRunningByAnEarlierAttemptIsPoweredOffThenStarted) {
  create_and_start("idle\n");
  int old_pid = vm_.state.vm_process_id;
  // The next attempt of the wrapper knows nothing of the VM but its name.
  VBOX_VM next;
  configure(next);
  // `next` has no process id and no flags from the first controller, so it has to learn from the
  // tool that the VM is running.
  ASSERT_EQ(next.initialize(), 0);
  mark_calls();
  ASSERT_TRUE(next.run(false).is_started());
  int poweroff = -1, start = -1;
  std::vector<Argv> calls = new_calls();
  for (size_t i = 0; i < calls.size(); i++) {
    if (calls[i].size() > 3 && calls[i][1] == "controlvm" && calls[i][3] == "poweroff") {
      poweroff = static_cast<int>(i);
    }
    if (calls[i].size() > 1 && calls[i][1] == "startvm") start = static_cast<int>(i);
  }
  ASSERT_GE(poweroff, 0);
  // Both indexes hold the last call of their kind, so this means that no power-off followed the
  // start.
  EXPECT_GT(start, poweroff);
  EXPECT_TRUE(wait_gone(old_pid));
  // Another process id shows that the VM was really started anew and that the old process was not
  // simply taken over.
  EXPECT_NE(next.state.vm_process_id, old_pid);
  EXPECT_TRUE(process_exists(next.state.vm_process_id));
}

// The runner gives up on the hanging tool after its 45 s time-out.
TEST_F(VboxRunTest, RegistrationQueryTimeOutAsksForACleanEnvironment) {
  // The hang is longer than the runner's time-out, so it is the runner that ends the call and not
  // the tool.
  set_faults("showvminfo hang 120\n");
  mark_calls();
  RUN_RESULT result = vm_.run(false);
  EXPECT_EQ(result.kind, RUN_RESULT::KIND::NEEDS_CLEAN_ENVIRONMENT);
  EXPECT_EQ(result.code(), RUN_NEEDS_CLEAN_ENVIRONMENT);
  // Unlike a command that fails, a query that timed out is not repeated, and no registration,
  // creation or start follows it.
  EXPECT_EQ(new_calls().size(), 1u) << "nothing is sent after the query";
}

TEST_F(VboxRunTest, RegisterOnlyStopsOnceTheVmIsRegistered) {
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.register_only = true; });
  write_guest("idle\n");
  ASSERT_EQ(vm_.initialize(), 0);
  struct STEP {
    const char* what;
    bool unregister_first;
    int showvminfo, registervm, createvm;
  };
  // The steps build on one another and must keep their order: the first creates the VM, the second
  // finds it registered, and the third takes it out of the registry but leaves its configuration.
  // Each needs just one showvminfo to choose its way.
  const STEP steps[] = {
      {"created", false, 1, 0, 1},
      {"found registered", false, 1, 0, 0},
      {"registered from its configuration", true, 1, 1, 0},
  };
  for (const STEP& step : steps) {
    if (step.unregister_first) vboxmanage({"-q", "unregistervm", kVmName});
    mark_calls();
    RUN_RESULT result = vm_.run(false);
    EXPECT_EQ(result.kind, RUN_RESULT::KIND::REGISTER_ONLY) << step.what;
    // The stop is reported with an error code although the registration succeeded; `kind` is what
    // tells it from a failure.
    EXPECT_EQ(result.code(), ERR_FOPEN) << step.what;
    EXPECT_EQ(count_calls("showvminfo"), step.showvminfo) << step.what;
    EXPECT_EQ(count_calls("registervm"), step.registervm) << step.what;
    EXPECT_EQ(count_calls("createvm"), step.createvm) << step.what;
    EXPECT_EQ(count_calls("startvm"), 0) << step.what;
    EXPECT_EQ(count_calls("snapshot"), 0) << step.what;
  }
}

TEST_F(VboxRunTest, StartPauseResumeSetFlagsStateAndPriority) {
  create_and_start("idle\n");
  int pid = vm_.state.vm_process_id;
  ASSERT_GT(pid, 0);
  // The kernel's name for the process confirms that the id taken from the log belongs to the VM
  // itself and not to the tool that launched it.
  EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/comm"), "VBoxHeadless\n");
  auto nice_of = [pid] {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  };

  vm_.lower_vm_process_priority();
  EXPECT_EQ(nice_of(), 10);
  EXPECT_EQ(vm_.pause(), 0);
  EXPECT_TRUE(vm_.state.vm_paused);
  EXPECT_EQ(vm_info("VMState"), "paused");
  // Going from nice 10 back to 0 raises the priority, which Linux allows only with CAP_SYS_NICE or
  // a suitable RLIMIT_NICE, so this check depends on the rights of the account that runs the test.
  EXPECT_EQ(nice_of(), 0) << "a paused VM runs at normal priority";
  vm_.poll(false);
  EXPECT_TRUE(vm_.state.vm_paused);
  // Paused does not mean off: after a poll both flags are set.
  EXPECT_TRUE(vm_.state.vm_powered_on);

  EXPECT_EQ(vm_.resume(), 0);
  EXPECT_FALSE(vm_.state.vm_paused);
  EXPECT_EQ(vm_info("VMState"), "running");
  // `resume` brings back the lowered priority that `pause` had lifted.
  EXPECT_EQ(nice_of(), 10);
}

TEST_F(VboxRunTest, PoweroffOfARunningVm) {
  create_and_start("idle\n");
  int pid = vm_.state.vm_process_id;
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm_.poweroff(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Successfully powered off VM.\n"), std::string::npos) << err;
  EXPECT_FALSE(vm_.state.vm_powered_on);
  // "poweroff" is the mark of an orderly end; a VM whose process was killed shows "aborted" in the
  // next test.
  EXPECT_EQ(vm_info("VMState"), "poweroff");
  EXPECT_TRUE(wait_gone(pid));
}

TEST_F(VboxRunTest, PoweroffKillsAVmThatIgnoresTheCommand) {
  create_and_start("idle\n");
  int pid = vm_.state.vm_process_id;
  // Every power-off command now fails, retries included, which leaves the controller only the
  // process id to end the VM with.
  set_faults("controlvm poweroff code 0x80004005 always\n");
  testing::internal::CaptureStderr();
  // Still 0: what counts is that the VM is gone, not that the command worked.
  EXPECT_EQ(vm_.poweroff(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" VM did not power off when requested.\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" VM was successfully terminated.\n"), std::string::npos) << err;
  EXPECT_TRUE(wait_gone(pid));
  set_faults("");
  // The process died without a power-off, so the tool reports the machine as aborted.
  EXPECT_EQ(vm_info("VMState"), "aborted");
}

TEST_F(VboxRunTest, PoweroffWaitsWhileTheVmIsSaving) {
  // Three answers "saving", then "poweroff".
  use_scripted_tool(
      "if [ \"$2\" = showvminfo ]; then\n"
      "  echo x >> polls.txt\n"
      "  if [ $(wc -l < polls.txt) -le 3 ]; then echo 'VMState=\"saving\"';\n"
      "  else echo 'VMState=\"poweroff\"'; fi\n"
      "fi\n");
  // Set by hand because nothing has been polled; with the flag false, `poweroff` would return
  // without sending anything.
  vm_.state.vm_powered_on = true;
  vm_.state.vm_process_id = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm_.poweroff(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Successfully powered off VM.\n"), std::string::npos) << err;
  // Four lines mean that the wait went through all the "saving" answers and stopped at the first
  // "poweroff".
  EXPECT_EQ(read_file(dir() + "/polls.txt"), "x\nx\nx\nx\n");
}

TEST_F(VboxRunTest, PoweroffThatMustKillWithoutProcessIdFails) {
  // Every command fails, so neither the power-off nor a state query helps, and the last resort,
  // the kill, has no id to work with.
  use_scripted_tool("echo 'error (0x80004005)'\n");
  vm_.state.vm_powered_on = true;
  vm_.state.vm_process_id = 0;
  testing::internal::CaptureStderr();
  // A signal to process 0 would reach this test's own process group.
  EXPECT_EQ(vm_.poweroff(), -164);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" VM was NOT successfully terminated.\n"), std::string::npos) << err;
}

TEST_F(VboxRunTest, PoweroffOfAVmNeverSeenRunningSendsNothing) {
  create("idle\n");
  mark_calls();
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm_.poweroff(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Powering off VM.\n"), std::string::npos);
  // The single line is the announcement itself; no success or failure is reported for a VM that
  // was not on.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // `vm_powered_on` is still false since nothing polled the VM, and `poweroff` goes by that flag
  // without asking the tool.
  EXPECT_TRUE(new_calls().empty());
}

TEST_F(VboxRunTest, CleanupLeavesNoVmSnapshotMediumOrFile) {
  // The floppy and the snapshot below give `cleanup` more to remove than a bare machine with one
  // disk.
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) {
    job.enable_floppyio = true;
    job.floppy_image_filename = "vm_floppy.img";
  });
  create_and_start("idle\n");
  ASSERT_EQ(vm_.create_snapshot(100), 0);
  int pid = vm_.state.vm_process_id;
  vm_.cleanup();
  EXPECT_EQ(vboxmanage({"-q", "list", "vms"}), "");
  EXPECT_TRUE(wait_gone(pid));
  // The last name is the machine's own folder; the first two are its media.
  for (const char* file : {"vm_image.vdi", "vm_floppy.img", "keldo_test"}) {
    EXPECT_FALSE(fs::exists(dir() + "/" + file)) << file;
  }
  // The registry file is read directly, because a medium can stay registered there after its
  // machine has left the list of VMs.
  std::string registry = read_file(home() + "/VirtualBox.xml");
  EXPECT_EQ(registry.find("vm_image.vdi"), std::string::npos) << registry;
  EXPECT_EQ(registry.find("vm_floppy.img"), std::string::npos) << registry;
}

TEST_F(VboxRunTest, CleanupPowersOffAVmThatWasNeverPolled) {
  create("idle\n");
  ASSERT_EQ(vm_.start(), 0);
  // This is the difference from the test of `poweroff` above: going by the flag alone nothing
  // would be sent, so `cleanup` must find out by itself that the VM is running.
  ASSERT_FALSE(vm_.state.vm_powered_on) << "start itself does not poll";
  int pid = vm_.state.vm_process_id;
  vm_.cleanup();
  EXPECT_EQ(vboxmanage({"-q", "list", "vms"}), "");
  EXPECT_TRUE(wait_gone(pid));
}

TEST_F(VboxRunTest, PollReportsStateChangesOnlyWhenAsked) {
  create("idle\n");
  // Polling once before the capture brings that shared state to "poweroff", whatever earlier tests
  // left in it, so the next poll sees no change.
  vm_.poll(true);  // the last state reported is shared by the whole process

  testing::internal::CaptureStderr();
  vm_.poll(true);
  std::string err = testing::internal::GetCapturedStderr();
  // The sentence is matched letter by letter, so a change to its wording in the controller has to
  // be made here as well.
  EXPECT_NE(err.find(" VM is no longer is a running state. It is in 'poweroff'.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("state change detected"), std::string::npos) << err;

  ASSERT_EQ(vm_.start(), 0);
  testing::internal::CaptureStderr();
  // The flags are refreshed as usual, but the new state is neither reported nor remembered as
  // reported.
  vm_.poll(false);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("state change detected"), std::string::npos) << err;
  EXPECT_TRUE(vm_.state.vm_powered_on);

  ASSERT_EQ(vm_.pause(), 0);
  testing::internal::CaptureStderr();
  vm_.poll(true);
  err = testing::internal::GetCapturedStderr();
  // The old state is 'poweroff' and not 'running', because the silent poll in between did not
  // update the last reported state.
  EXPECT_NE(err.find(" VM state change detected. (old = 'poweroff', new = 'paused')\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("no longer is a running state"), std::string::npos) << err;
}

TEST_F(VboxRunTest, PollOfAVmThatNeverRanKeepsTheExcerpt) {
  create("idle\n");
  vm_.state.vm_log_excerpt = "before";
  testing::internal::CaptureStderr();
  vm_.poll(false);
  std::string err = testing::internal::GetCapturedStderr();
  auto count = [&err](const std::string& what) {
    size_t n = 0;
    // The search goes on one character after each hit, so repeated messages are all counted.
    for (size_t p = err.find(what); p != std::string::npos; p = err.find(what, p + 1)) n++;
    return n;
  };
  // A single poll gives each of the two warnings twice, and the count is exact in order to notice
  // any further repeat.
  EXPECT_EQ(count(" WARNING: Stale VirtualBox VM Log used.\n"), 2u) << err;
  EXPECT_EQ(count(" WARNING: Stale VirtualBox VM Log Not Found.\n"), 2u) << err;
  // With no log to read, the excerpt from before must stay and not be emptied.
  EXPECT_EQ(vm_.state.vm_log_excerpt, "before");
}

TEST_F(VboxRunTest, PollRelaysTheGuestAndSeesFailuresAndAVanishedProcess) {
  // The "log" line reaches the controller as guest output to relay, while the "vmlog" line plants
  // a failure text for the checks of logged failures.
  create("log hello from the guest\nvmlog VERR_VMX_NO_VMX\nidle\n");
  ASSERT_EQ(vm_.start(), 0);
  // The guest writes while the test runs, so a poll made earlier could miss the line. The "log"
  // line stands before it in the guest's script.
  ASSERT_TRUE(wait_for_log("VERR_VMX_NO_VMX"));
  testing::internal::CaptureStderr();
  vm_.poll(false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Guest Log: hello from the guest\n"), std::string::npos) << err;
  EXPECT_TRUE(vm_.is_logged_failure_vm_extensions_not_supported());
  EXPECT_FALSE(vm_.is_logged_failure_host_out_of_memory());

  int pid = vm_.state.vm_process_id;
  // SIGKILL gives the VM process no chance to record an orderly end, so the poll has to notice
  // that the process is missing.
  kill(pid, SIGKILL);
  ASSERT_TRUE(wait_gone(pid));
  testing::internal::CaptureStderr();
  vm_.poll(false);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Status Report: virtualbox/vboxheadless is no longer running.\n"),
            std::string::npos)
      << err;
  // The controller remembers how far it has relayed the log, so a second poll does not repeat old
  // guest lines.
  EXPECT_EQ(err.find("Guest Log"), std::string::npos) << "relayed once only: " << err;
  EXPECT_FALSE(vm_.state.vm_powered_on);
  EXPECT_TRUE(vm_.state.vm_crashed);
}

TEST_F(VboxRunTest, LoopPollAsksTheToolOnlyWhenSomethingMayHaveChanged) {
  create_and_start("idle\n");
  struct Step {
    // The steps run in order on one VM, and each starts from the state that the step before left
    // behind. `asks` says whether that step's poll may send a showvminfo.
    const char* what;
    // Null where nothing happens between two polls; the loop tests for that, since calling an
    // empty std::function throws.
    std::function<void(VBOX_VM& vm)> before;
    bool asks;
  } steps[] = {
      {"first poll after the start", nullptr, true},
      {"nothing changed", nullptr, false},
      {"nothing changed again", nullptr, false},
      {"the last query is poll_interval seconds old: the events still hold",
       [](VBOX_VM& vm) { vm.state.poll_schedule.last_query -= vm.options().poll_interval; }, false},
      {"the last query is three minutes old: the cross-check",
       [](VBOX_VM& vm) { vm.state.poll_schedule.last_query -= 180; }, true},
      {"an own action", [](VBOX_VM& vm) { ASSERT_EQ(vm.pause(), 0); }, true},
      {"paused, nothing changed", nullptr, false},
      {"a state change written by the VM process",
       [this](VBOX_VM& vm) {
         // Resumed behind dravik's back: only the VM log tells.
         std::string out;
         VBM_COMMAND c = vbm_command("controlvm \"{n}\" resume", {{"n", vm.target_vm_name()}});
         ASSERT_EQ(
             vm.vbm_popen(
                 c, out,
                 {.label = "resume", .log_errors = false, .retry_any = false, .trace = false}),
             0);
         // The poll can only notice the change through the log, so the line must be there before
         // it runs.
         ASSERT_TRUE(wait_for_log("from 'RESUMING' to 'RUNNING'"));
         vm.state.poll_schedule.ask_next =
             false;  // the runner call above is not an own action here
       },
       true},
      {"running again, nothing changed", nullptr, false},
      {"every poll with poll_interval 1",
       [](VBOX_VM& vm) { edit_job(vm, [](VM_JOB_OPTIONS& job) { job.poll_interval = 1; }); }, true},
  };
  for (const Step& step : steps) {
    if (step.before) step.before(vm_);
    // The count runs on from the start of the test, so each step is judged by the difference: 1
    // when the poll asked and 0 when it did not.
    int before = count_calls("showvminfo");
    testing::internal::CaptureStderr();
    vm_.poll(true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_calls("showvminfo") - before, step.asks ? 1 : 0) << step.what;
  }
  EXPECT_FALSE(vm_.state.vm_paused) << "the resume outside dravik was seen";
  EXPECT_TRUE(vm_.state.vm_powered_on);

  // A VM process that ends is seen at the next poll.
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.poll_interval = 10; });
  // This poll takes in the changed option first, so that what the last poll finds is due to the
  // ended process. With poll_interval still at 1, every poll would ask and the check would show
  // nothing.
  vm_.poll(true);
  int pid = vm_.state.vm_process_id;
  kill(pid, SIGKILL);
  ASSERT_TRUE(wait_gone(pid));
  testing::internal::CaptureStderr();
  vm_.poll(true);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(vm_.state.vm_powered_on);
}

}  // namespace
