// Resource controls and statistics of the VM controller: command lines per VirtualBox
// version, traffic counters and CPU time, against vboxsim.

#include <gtest/gtest.h>

#include <string>

#include "dravik/vbox_helpers.h"
#include "dravik/vbox_vm.h"

namespace {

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
  for (const CASE& c : cases) EXPECT_EQ(vbox::sum_statistics_counters(c.output), c.sum) << c.what;
}

}  // namespace
