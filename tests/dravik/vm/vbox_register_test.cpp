// Registration and stale-VM clean-up of the VM controller, against vboxsim and, for answers
// vboxsim does not give, against a scripted tool.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravik/vm/vbox_vm.h"
#include "support/procinfo.h"
#include "tests/dravik/vm/edit_job.h"
#include "tests/dravik/vm/vbox_machine_fixture.h"

namespace {

namespace fs = std::filesystem;
using vboxsim_test::read_file;
using vboxsim_test::write_file;

// Each test brings a slot directory into a known state, calls one controller method and then
// compares the method's answer with what the tool lists, which files exist or which commands were
// sent. Two kinds of tool stand behind the controller: vboxsim, which keeps machines and media
// between calls, and a canned tool that prints one fixed text whatever it is asked. With vboxsim,
// `mark_calls` goes right before the method under test so that `new_calls` holds that method's
// commands and none of the set-up's; with the canned tool, `replayed` gives back the command
// lines.
class VboxRegisterTest : public vboxsim_test::VboxMachineTest {};

// One VM passes through three stages: nothing there, created, and unregistered with its files
// kept. The third is where the two questions part: `is_registered` says -161 while the
// configuration is still available, and that is the case in which `register_vm` can bring the
// machine back.
TEST_F(VboxRegisterTest, RegistrationIsAnsweredFromTheRegistry) {
  EXPECT_EQ(vm_.is_registered(), -161);
  EXPECT_FALSE(vm_.is_vm_machine_configuration_available());
  EXPECT_FALSE(vm_.is_hdd_registered());
  // Current versions open and describe a disk file that no VM uses: still no stale VM's.
  write_guest("idle\n");
  // Starting at -1 makes sure that the 0 checked below was set by the call.
  int status = -1;
  vboxmanage({"-q", "showhdinfo", dir() + "/vm_image.vdi"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(vm_.is_hdd_registered());

  create("idle\n");
  EXPECT_EQ(vm_.is_registered(), 0);
  EXPECT_TRUE(vm_.is_vm_machine_configuration_available());
  EXPECT_TRUE(vm_.is_hdd_registered());

  // Unregistered but with its files kept: the configuration can be registered again.
  vboxmanage({"-q", "unregistervm", kVmName});
  EXPECT_EQ(vm_.is_registered(), -161);
  EXPECT_TRUE(vm_.is_vm_machine_configuration_available());
  EXPECT_EQ(vm_.register_vm(), 0);
  EXPECT_EQ(vm_.is_registered(), 0);
  EXPECT_EQ(vm_info("name"), kVmName);
}

// The words VBOX_E_OBJECT_NOT_FOUND decide before any status code does: with (0x80004005) behind
// them the answer is still -161. Output without a failure code counts as registered even when the
// VM's name is missing or another's, but such a 0 is logged as an error. A bare failure code is
// handed back as it is.
TEST_F(VboxRegisterTest, UnclearAnswersOfTheRegistry) {
  struct CASE {
    const char* what;
    const char* output;
    int expected;
    bool logged;
  };
  const CASE cases[] = {
      {"not found without a status code", "error: VBOX_E_OBJECT_NOT_FOUND\n", -161, false},
      {"not found with another code", "VBOX_E_OBJECT_NOT_FOUND (0x80004005)\n", -161, false},
      {"success without the name", "groups=\"/\"\nVMState=\"poweroff\"\n", 0, true},
      {"another VM's name", "name=\"keldo_other\"\n", 0, true},
      {"failure code", "error (0x80004005)\n", static_cast<int>(0x80004005), true},
      {"registered", "name=\"keldo_test\"\nVMState=\"poweroff\"\n", 0, false},
  };
  for (const CASE& c : cases) {
    use_canned_tool(c.output);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm_.is_registered(), c.expected) << c.what;
    std::string err = testing::internal::GetCapturedStderr();
    // Comparing the search result with the flag checks both directions: the unclear answers must
    // be logged and the clear ones must not.
    EXPECT_EQ(err.find(" Error in registration for VM: ") != std::string::npos, c.logged)
        << c.what << ": " << err;
    if (c.logged) {
      EXPECT_NE(err.find("Arguments:\nVBoxManage -q showvminfo"), std::string::npos) << err;
    }
  }
}

TEST_F(VboxRegisterTest, StaleVmHoldingTheDiskIsRemovedWithoutItsMedia) {
  // An earlier task of this slot left its VM, under another name, holding the disk; powered
  // off, or still running (its wrapper was killed). A running machine cannot be changed, so it
  // is powered off first: otherwise every removal step fails with the session lock through all
  // its retries and the machine stays.
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "powered off");
    VBOX_VM earlier;
    configure(earlier);
    // Only the machine name differs between the two controllers; both work on the same slot and
    // the same disk file, which is what makes this VM stale for `next`.
    edit_job(earlier, [&](VM_JOB_OPTIONS& job) { job.job_vm_name = "keldo_stale"; });
    write_guest("idle\n");
    ASSERT_EQ(earlier.initialize(), 0);
    ASSERT_EQ(earlier.create_vm(), 0);
    if (running) {
      ASSERT_EQ(earlier.start(), 0);
      ASSERT_TRUE(wait_for_state("running", 10, "keldo_stale"));
    }
    // The UUID has to be read now, because after the clean-up there is no machine left to ask.
    std::string stale_uuid = vm_info("UUID", "keldo_stale");
    ASSERT_FALSE(stale_uuid.empty());
    int stale_pid = earlier.state.vm_process_id;

    VBOX_VM next;
    configure(next);
    ASSERT_EQ(next.initialize(), 0);
    // The job's own name is unknown while its disk is in use: these two answers together are what
    // marks a stale VM.
    EXPECT_EQ(next.is_registered(), -161);
    ASSERT_TRUE(next.is_hdd_registered());
    mark_calls();
    EXPECT_EQ(next.deregister_stale_vm(), 0);
    EXPECT_EQ(next.target_vm_name(), kVmName) << "the job's VM is addressed again";
    // The empty list also lets the second round create keldo_stale again.
    EXPECT_EQ(vboxmanage({"-q", "list", "vms"}), "");
    EXPECT_FALSE(next.is_hdd_registered());
    // The file must survive, since the job's own VM is going to use it.
    EXPECT_TRUE(fs::exists(dir() + "/vm_image.vdi"));
    // `poweroff` keeps the index of the last such call and `unregister` that of the first, so
    // `poweroff` < `unregister` means that no power-off came after a removal was tried. -1 stands
    // for never sent.
    int poweroff = -1, unregister = -1, i = 0;
    for (const vboxsim_test::Argv& call : new_calls()) {
      if (call.size() > 1 && call[1] == "closemedium") {
        EXPECT_EQ(std::find(call.begin(), call.end(), "--delete"), call.end())
            << vboxsim_test::show(call);
      }
      if (call.size() > 3 && call[1] == "controlvm" && call[3] == "poweroff") poweroff = i;
      if (call.size() > 1 && call[1] == "unregistervm" && unregister < 0) unregister = i;
      // The removal addresses the stale VM by its UUID, never the job's VM by its name.
      if (call.size() > 2 && (call[1] == "unregistervm" || call[1] == "controlvm")) {
        EXPECT_EQ(call[2], stale_uuid) << vboxsim_test::show(call);
      }
      i++;
    }
    ASSERT_GE(unregister, 0);
    if (running) {
      ASSERT_GE(poweroff, 0);
      EXPECT_LT(poweroff, unregister) << "powered off before its removal";
      // The VM process may outlive the command that ended it, so it gets up to 100 waits of 0.1 s,
      // about 10 s, to go away.
      for (int k = 0; k < 100 && process_exists(stale_pid); k++) usleep(100000);
      EXPECT_FALSE(process_exists(stale_pid)) << "its VM process is gone";
    } else {
      EXPECT_LT(poweroff, 0) << "nothing to power off";
    }
  }
}

TEST_F(VboxRegisterTest, UnattachedStaleMediaAreClosedNotDeleted) {
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) {
    job.enable_floppyio = true;
    job.enable_isocontextualization = true;
    job.enable_cache_disk = true;
    job.floppy_image_filename = "vm_floppy.img";
    job.iso_image_filename = "vm_isocontext.iso";
    job.cache_image_filename = "vm_cache.vdi";
  });
  // The answer describes the disk but names no VM that uses it, so there is no machine to remove
  // and only the media are left to close. The same text answers the close commands and counts as
  // success.
  use_canned_tool("UUID:           8d1e2c3b\nLocation:       " + dir() + "/vm_image.vdi\n");
  EXPECT_EQ(vm_.deregister_stale_vm(), 0);
  std::string slot = dir();
  // The main disk is asked about and closed first, then the floppy, the ISO and the cache disk,
  // each under its own device type and without --delete. The blank at the end of each line belongs
  // to the command line and is compared too.
  std::vector<std::string> expected = {
      "VBoxManage -q showhdinfo \"" + slot + "/vm_image.vdi\" ",
      "VBoxManage -q closemedium disk \"" + slot + "/vm_image.vdi\" ",
      "VBoxManage -q closemedium floppy \"" + slot + "/vm_floppy.img\" ",
      "VBoxManage -q closemedium dvd \"" + slot + "/vm_isocontext.iso\" ",
      "VBoxManage -q closemedium disk \"" + slot + "/vm_cache.vdi\" ",
  };
  // Comparing the whole list also catches any extra command, such as an unregistervm.
  EXPECT_EQ(replayed(), expected);
}

TEST_F(VboxRegisterTest, FailedDiskQueryStopsTheStaleCleanUp) {
  use_canned_tool("VBoxManage: error: (0x80bb0004)\n");
  testing::internal::CaptureStderr();
  // The code does not fit a positive int, so it is compared in its signed form: 0x80BB0004 becomes
  // -2135228412.
  EXPECT_EQ(vm_.deregister_stale_vm(), static_cast<int>(0x80BB0004));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Error in get HDD info for VM: "), std::string::npos) << err;
  std::vector<std::string> lines = replayed();
  // Six lines are the first try and five retries. None of them closes a medium, so a slot whose
  // disk could not be queried is left as it was.
  EXPECT_EQ(lines.size(), 6u) << "retried like any failure";
  for (const std::string& line : lines) EXPECT_EQ(line.find("closemedium"), std::string::npos);
}

TEST_F(VboxRegisterTest, DeregisterCommandsPerVersionAndOptions) {
  // Each row gives the commands for one version and set of options, in order: network group,
  // controllers, machine, then media. The bandwidth group's two commands are expected from 4.2.1
  // on and not for 4.2.0. With the ISO option on, the ISO is closed in place of vm_image.vdi,
  // followed by the cache disk if that is enabled too.
  struct CASE {
    const char* what;
    const char* version;
    bool iso, cache, floppy, delete_media;
    std::vector<std::string> expected;  // after the snapshot listing; {slot} is the slot
  };
  // This has to come before the removal of the group, which the adapter would otherwise still be
  // using.
  const std::string detach = "modifyvm \"keldo_test\" --nicbandwidthgroup1 none ";
  const std::string bw = "bandwidthctl \"keldo_test\" remove \"keldo_test_net\" ";
  const std::string hdc = "storagectl \"keldo_test\" --name \"Hard Disk Controller\" --remove ";
  const std::string fdc = "storagectl \"keldo_test\" --name \"Floppy Controller\" --remove ";
  // --delete is expected here even when the media are kept; `delete_media` decides only about the
  // --delete of the closemedium commands.
  const std::string unreg = "unregistervm \"keldo_test\" --delete ";
  const CASE cases[] = {
      {"4.2.0: no bandwidth group", "4.2.0", false, false, false, true,
       {hdc, unreg, "closemedium disk \"{slot}/vm_image.vdi\" --delete "}},
      {"4.2.1 keeps media", "4.2.1r1", false, false, false, false,
       {detach, bw, hdc, unreg, "closemedium disk \"{slot}/vm_image.vdi\" "}},
      {"4.3.0 with floppy", "4.3.0", false, false, true, true,
       {detach, bw, hdc, fdc, unreg, "closemedium disk \"{slot}/vm_image.vdi\" --delete ",
        "closemedium floppy \"{slot}/vm_floppy.img\" --delete "}},
      {"ISO without cache", "7.0.14r161095", true, false, false, true,
       {detach, bw, hdc, unreg, "closemedium dvd \"{slot}/vm_isocontext.iso\" --delete "}},
      {"ISO with cache and floppy", "7.0.14r161095", true, true, true, false,
       {detach, bw, hdc, fdc, unreg, "closemedium dvd \"{slot}/vm_isocontext.iso\" ",
        "closemedium disk \"{slot}/vm_cache.vdi\" ",
        "closemedium floppy \"{slot}/vm_floppy.img\" "}},
  };
  // Empty output passes as success, so each command is sent once and the sequence runs through to
  // its end.
  use_canned_tool("");
  for (const CASE& c : cases) {
    ::unlink((dir() + "/vbox_replay.txt").c_str());
    // The version is put straight into the state, so no version query shows up among the replayed
    // commands.
    vm_.state.vbox_version = c.version;
    edit_job(vm_, [&](VM_JOB_OPTIONS& job) {
      job.enable_isocontextualization = c.iso;
      job.enable_cache_disk = c.cache;
      job.enable_floppyio = c.floppy;
      job.floppy_image_filename = "vm_floppy.img";
      job.iso_image_filename = "vm_isocontext.iso";
      job.cache_image_filename = "vm_cache.vdi";
    });
    EXPECT_EQ(vm_.deregister_vm(c.delete_media), 0);
    std::vector<std::string> expected = {"VBoxManage -q snapshot \"keldo_test\" list "};
    for (std::string line : c.expected) {
      // The placeholder is six characters long, hence the 6 in `replace`; lines without it are
      // taken unchanged.
      size_t pos = line.find("{slot}");
      if (pos != std::string::npos) line.replace(pos, 6, dir());
      expected.push_back("VBoxManage -q " + line);
    }
    EXPECT_EQ(replayed(), expected) << c.what;
  }
}

TEST_F(VboxRegisterTest, DeregisterWithMediaLeavesNothingBehind) {
  // The floppy option must be set before `create`, which makes the image that the deletion is then
  // checked on.
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) {
    job.enable_floppyio = true;
    job.floppy_image_filename = "vm_floppy.img";
  });
  create("idle\n");
  ASSERT_TRUE(fs::exists(dir() + "/vm_floppy.img"));
  EXPECT_EQ(vm_.deregister_vm(true), 0);
  EXPECT_EQ(vboxmanage({"-q", "list", "vms"}), "");
  EXPECT_FALSE(fs::exists(dir() + "/vm_image.vdi"));
  EXPECT_FALSE(fs::exists(dir() + "/vm_floppy.img"));
  EXPECT_FALSE(fs::exists(dir() + "/" + kVmName + "/" + kVmName + ".vbox"));
  EXPECT_FALSE(vm_.is_hdd_registered());
  // The adapter lets go of the bandwidth group first, so VirtualBox removes the group.
  std::string trace = read_file("vbox_trace.txt");
  // The text must run on from the command to "Exit Code: 0", so a removal that was sent but
  // refused does not pass.
  EXPECT_NE(trace.find("Command: VBoxManage -q bandwidthctl \"" + std::string(kVmName) +
                       "\" remove \"" + kVmName + "_net\" \nExit Code: 0\n"),
            std::string::npos)
      << trace;
}

TEST_F(VboxRegisterTest, DeregisterWithoutMediaKeepsTheirFilesForAnotherVm) {
  create("idle\n");
  EXPECT_EQ(vm_.deregister_vm(false), 0);
  EXPECT_EQ(vboxmanage({"-q", "list", "vms"}), "");
  EXPECT_TRUE(fs::exists(dir() + "/vm_image.vdi"));
  // The file being there is not enough for reuse: the medium must also no longer count as held by
  // a VM, or the new creation below would meet a stale owner.
  EXPECT_FALSE(vm_.is_hdd_registered());
  // The disk can be attached again: the task's VM is created anew around it.
  EXPECT_EQ(vm_.create_vm(), 0);
}

}  // namespace
