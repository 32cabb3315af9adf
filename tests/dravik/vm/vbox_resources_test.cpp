// Resource controls and statistics of the VM controller: command lines per VirtualBox
// version, traffic counters and CPU time, against vboxsim.

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "dravik/vm/floppyio.h"
#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_vm.h"
#include "support/procinfo.h"
#include "tests/dravik/vm/edit_job.h"
#include "tests/dravik/vm/vbox_machine_fixture.h"

namespace {

using vboxsim_test::read_file;

// Resource methods are checked at three depths: the counter sum as a plain function on text, the
// command lines and log messages with a tool that always fails, and the real effect on a running
// vboxsim machine. The controller picks its command from `state.vbox_version` and
// `state.vm_powered_on`, so the command-line test writes these two fields itself before each call.
// CPU time comes from the VM's process and not from the tool, and floppy data goes straight into
// an image file.
TEST(VboxStatistics, CountersOfAllDevicesAreSummed) {
  struct CASE {
    const char* what;
    const char* output;
    double sum;
  };
  const CASE cases[] = {
      {"two devices",
       "<Statistics>\n<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/E1k0/TransmitBytes\"/>\n"
       "<Counter c=\"2345\" unit=\"bytes\" name=\"/Devices/E1k1/TransmitBytes\"/>\n</Statistics>\n",
       3345},
      {"no counter", "<Statistics>\n</Statistics>\n", 0},
      {"empty output", "", 0},
      {"large values", "c=\"123456789012\" c=\"1\"", 123456789013.0},
      {"value that is no number", "c=\"abc\" c=\"7\"", 7},
      {"not a number or infinite", "c=\"nan\" c=\"inf\" c=\"5\"", 5},
      {"unterminated value", "c=\"42", 42},
  };
  // Each c="..." adds its number, and a value that is no finite number adds nothing: "abc" and "7"
  // give 7, and a nan must not turn the whole sum into nan. The last row has no closing quote and
  // still counts as 42. Exact comparison works because a double holds whole numbers of this size
  // exactly.
  for (const CASE& c : cases) EXPECT_EQ(vbox::sum_statistics_counters(c.output), c.sum) << c.what;
}

// ---- Against vboxsim and a canned tool ----------------------------------------------------------

class VboxResourcesTest : public vboxsim_test::VboxMachineTest {};

TEST_F(VboxResourcesTest, CommandLinesLabelsAndMessagesPerVirtualBoxVersion) {
  // A limit of 0 means no throttle and is written in two ways: --nicspeed1 takes the 0 itself,
  // while bandwidthctl is given 1024G; the log says 1024GB for both. For the link state, a
  // powered-off VM is changed with modifyvm and a running one with controlvm.
  struct CASE {
    const char* version;
    bool powered_on;
    std::function<int(VBOX_VM&)> op;
    std::string command;
    const char* label;
    // Null for the two traffic queries, for which no message is checked.
    const char* message;
  };
  const CASE cases[] = {
      {"4.2.0", false, [](VBOX_VM& vm) { return vm.set_network_usage(0); },
       "modifyvm \"keldo_test\" --nicspeed1 0 ", "network throttle",
       " Setting network throttle for VM. (1024GB)\n"},
      {"4.2.0", false, [](VBOX_VM& vm) { return vm.set_network_usage(512); },
       "modifyvm \"keldo_test\" --nicspeed1 512 ", "network throttle",
       " Setting network throttle for VM. (512KB)\n"},
      {"4.2.1", true, [](VBOX_VM& vm) { return vm.set_network_usage(512); },
       "bandwidthctl \"keldo_test\" set \"keldo_test_net\" --limit 512K ", "network throttle (set)",
       " Setting network throttle for VM. (512KB)\n"},
      {"4.3.12r93733", true, [](VBOX_VM& vm) { return vm.set_network_usage(0); },
       "bandwidthctl \"keldo_test\" set \"keldo_test_net\" --limit 1024G ",
       "network throttle (set default value)", " Setting network throttle for VM. (1024GB)\n"},
      {"7.0.14r161095", true, [](VBOX_VM& vm) { return vm.set_cpu_usage(50); },
       "controlvm \"keldo_test\" cpuexecutioncap 50 ", "CPU throttle",
       " Setting CPU throttle for VM. (50%)\n"},
      {"7.0.14r161095", false, [](VBOX_VM& vm) { return vm.set_network_access(false); },
       "modifyvm \"keldo_test\" --cableconnected1 off ", "disable network",
       " Disabling network access for VM.\n"},
      {"7.0.14r161095", true, [](VBOX_VM& vm) { return vm.set_network_access(true); },
       "controlvm \"keldo_test\" setlinkstate1 on", "enable network",
       " Enabling network access for VM.\n"},
      {"7.0.14r161095", true,
       [](VBOX_VM& vm) {
         // The 5 is a marker: a failed query must leave the caller's number alone and not set it
         // to 0.
         double bytes = 5;
         int retval = vm.get_vm_network_bytes_sent(bytes);
         EXPECT_EQ(bytes, 5) << "unchanged on failure";
         return retval;
       },
       "debugvm \"keldo_test\" statistics --pattern \"/Devices/*/TransmitBytes\" ",
       "get bytes sent", nullptr},
      {"7.0.14r161095", true,
       [](VBOX_VM& vm) {
         double bytes = 5;
         return vm.get_vm_network_bytes_received(bytes);
       },
       "debugvm \"keldo_test\" statistics --pattern \"/Devices/*/ReceiveBytes\" ",
       "get bytes received", nullptr},
  };
  // Every command fails, so each is retried and then logged with its label.
  use_canned_tool("VBoxManage: error: (0x80004005)\n");
  for (const CASE& c : cases) {
    ::unlink((dir() + "/vbox_replay.txt").c_str());
    // Both fields are set for every row, so no row depends on the one before it.
    vm_.state.vbox_version = c.version;
    vm_.state.vm_powered_on = c.powered_on;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.op(vm_), static_cast<int>(0x80004005)) << c.command;
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = replayed();
    // One call and five retries; the last of them is compared with the expected command below.
    EXPECT_EQ(lines.size(), 6u) << c.command;
    // Calling `back` on an empty vector is undefined, so a count of zero is reported above and the
    // comparison skipped.
    if (!lines.empty()) {
      EXPECT_EQ(lines.back(), "VBoxManage -q " + c.command);
    }
    EXPECT_NE(err.find(std::string(" Error in ") + c.label + " for VM: "), std::string::npos)
        << c.command << "\n" << err;
    if (c.message) {
      // This covers a missing message as well: `find` then gives npos, the largest value, which is
      // not less than the position of the error.
      EXPECT_LT(err.find(c.message), err.find(" Error in ")) << "the message comes first: " << err;
    }
  }
}

// The flag records what was asked for and not what the tool achieved, so it changes in both
// directions although each command fails here.
TEST_F(VboxResourcesTest, NetworkSwitchSetsTheFlagWhateverTheResult) {
  use_canned_tool("error (0x80004005)\n");
  vm_.set_network_access(false);
  EXPECT_TRUE(vm_.state.vm_network_blocked);
  vm_.set_network_access(true);
  EXPECT_FALSE(vm_.state.vm_network_blocked);
}

TEST_F(VboxResourcesTest, TrafficOfAllDevicesIsSummed) {
  use_canned_tool(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
      "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/E1k0/TransmitBytes\"/>\n"
      "<Counter c=\"2345\" unit=\"bytes\" name=\"/Devices/E1k1/TransmitBytes\"/>\n"
      "</Statistics>\n");
  // -1 cannot be a sum of counters, so a variable that was never written would show.
  double sent = -1, received = -1;
  EXPECT_EQ(vm_.get_vm_network_bytes_sent(sent), 0);
  EXPECT_EQ(vm_.get_vm_network_bytes_received(received), 0);
  EXPECT_EQ(sent, 3345);
  EXPECT_EQ(received, 3345);
}

TEST_F(VboxResourcesTest, CpuCapLinkStateAndTrafficOfARunningVm) {
  // With the network enabled the VM is created with its cable connected, which the first check
  // below relies on.
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.enable_network = true; });
  create_and_start("net 1000 2000\nidle\n");
  EXPECT_EQ(vm_info("cableconnected1"), "on");
  ASSERT_TRUE(wait_for_state("running"));
  // The guest performs its "net" line on its own time after the start, so the counters get a
  // moment to reach their values.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double sent = 0, received = 0;
  EXPECT_EQ(vm_.get_vm_network_bytes_sent(sent), 0);
  EXPECT_EQ(vm_.get_vm_network_bytes_received(received), 0);
  EXPECT_EQ(sent, 1000);
  EXPECT_EQ(received, 2000);

  EXPECT_EQ(vm_.set_cpu_usage(40), 0);
  // The value is read back from the tool, so it shows that the running machine changed and not
  // only that the command returned 0.
  EXPECT_EQ(vm_info("cpuexecutioncap"), "40");
  EXPECT_EQ(vm_.set_network_access(false), 0);
  EXPECT_EQ(vm_info("cableconnected1"), "off");
  EXPECT_EQ(vm_.set_network_access(true), 0);
  EXPECT_EQ(vm_info("cableconnected1"), "on");
  EXPECT_EQ(vm_.set_network_usage(64), 0);
}

TEST_F(VboxResourcesTest, CpuTimeNeverDecreasesAfterTheVmExits) {
  create("work 2\npoweroff\n");
  ASSERT_EQ(vm_.start(), 0);
  int pid = vm_.state.vm_process_id;
  double last = 0;
  // The process can end between this test and the reading inside the loop, and even then the value
  // must not fall below the one before.
  while (process_exists(pid)) {
    double t = vm_.get_vm_cpu_time();
    EXPECT_GE(t, last);
    last = t;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(vm_.state.peak_cpu_time, 0.3) << "the guest's work is the VM process's CPU time";
  double peak = vm_.state.peak_cpu_time;
  // With the process gone, the answer comes from the stored peak. Asking twice shows that reading
  // it does not change it.
  EXPECT_EQ(vm_.get_vm_cpu_time(), peak);
  EXPECT_EQ(vm_.get_vm_cpu_time(), peak);
}

TEST_F(VboxResourcesTest, CpuTimeWithoutProcessIdIsZero) {
  // Without an id there is no process to measure and no earlier peak to fall back on.
  vm_.state.vm_process_id = 0;
  EXPECT_EQ(vm_.get_vm_cpu_time(), 0.0);
}

// Writing needs both the option and an open channel. The 1 comes back in three cases: option off,
// option on without a channel, and option off again with the channel still open.
TEST_F(VboxResourcesTest, FloppyDataGoesToTheChannelOnlyWithTheOption) {
  std::string data = "hello";
  EXPECT_EQ(vm_.write_floppy(data), 1);
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.enable_floppyio = true; });
  EXPECT_EQ(vm_.write_floppy(data), 1) << "no channel yet";
  std::string image = dir() + "/floppy.img";
  vm_.state.floppy_channel = std::make_unique<FloppyIO>(image.c_str(), 0);
  ASSERT_TRUE(vm_.state.floppy_channel->ready());
  EXPECT_EQ(vm_.write_floppy(data), 0);
  std::string bytes = read_file(image);
  ASSERT_EQ(bytes.size(), 28672u);
  // The explicit length of 6 keeps the zero byte in the expected string; built from the literal
  // alone, it would end after "hello".
  EXPECT_EQ(bytes.substr(0, 6), std::string("hello\0", 6));
  EXPECT_EQ(bytes[28670], 1);

  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.enable_floppyio = false; });
  data = "other";
  EXPECT_EQ(vm_.write_floppy(data), 1);
  // The refused write must not touch the image, so the earlier text is still there and not
  // "other".
  EXPECT_EQ(read_file(image).substr(0, 5), "hello");
}

}  // namespace
