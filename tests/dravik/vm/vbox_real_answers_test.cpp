// The controller on the real tool's own answers: the answers of the distribution's VirtualBox
// 7.2 recorded in tests/vboxsim/data/real-7.2/ (stdout and stderr apart, exit status), played
// back by a stand-in VBoxManage through the real runner, and what dravik makes of each.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "dravik/vm/vbm_command.h"
#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_vm.h"
#include "support/error_numbers.h"
#include "tests/common/json_reader.h"
#include "tests/dravik/vm/edit_job.h"
#include "tests/dravik/vm/vboxsim_fixture.h"

namespace {

// Each recorded answer goes from a JSON file through `recorded` into an ANSWER; `play` turns it
// into a shell script called VBoxManage at the front of the PATH, and a row's check then calls the
// controller, whose real runner starts that script. The script ignores its arguments, so every
// command that a check causes gets the same answer until the next `play`. One VBOX_VM serves all
// the rows, so state set by one check is still there for the next.
struct ANSWER {
  std::string out, err;
  int status = -1;
};

// The recorded answer of case `name` to the call whose arguments joined by blanks are `args`.
ANSWER recorded(const std::string& name, const std::string& args) {
  std::ifstream in(std::string(DRAVIK_SOURCE_DIR) + "/tests/vboxsim/data/real-7.2/" + name +
                   ".json");
  std::stringstream ss;
  ss << in.rdbuf();
  JSON_VALUE rec;
  std::string error;
  // A plain EXPECT, because gtest's ASSERT macros return without a value and so do not compile in
  // a function that returns an ANSWER.
  EXPECT_TRUE(parse_json(ss.str(), rec, error)) << name << ": " << error;
  for (const JSON_VALUE& step : rec["steps"].items) {
    std::string joined;
    for (const JSON_VALUE& a : step["args"].items) joined += (joined.empty() ? "" : " ") + a.s;
    // The whole joined string must match, so {"list", "hostinfo"} is found only as "list
    // hostinfo", and the first matching step wins.
    if (joined == args)
      return {step["stdout"].s, step["stderr"].s, static_cast<int>(step["status"].n)};
  }
  // This marks the test as failed but does not stop it: the row goes on with an empty answer of
  // status -1.
  ADD_FAILURE() << "no recorded call '" << args << "' in " << name;
  return {};
}

class RealAnswersTest : public vboxsim_test::VboxsimTest {
 protected:
  // A VBoxManage that prints the answer on the streams it came on and exits with its status.
  void play(const ANSWER& a) {
    std::string bin = dir() + "/recorded_bin";
    // From the second row on the directory is already there, so the call fails without effect and
    // its result is not looked at.
    mkdir(bin.c_str(), 0755);
    // The texts go into files that the script prints with cat, so quotes and dollar signs in an
    // answer need no shell quoting.
    vboxsim_test::write_file(dir() + "/out.txt", a.out);
    vboxsim_test::write_file(dir() + "/err.txt", a.err);
    vboxsim_test::write_file(bin + "/VBoxManage",
                             "#!/bin/sh\ncat '" + dir() + "/out.txt'\ncat '" + dir() +
                                 "/err.txt' >&2\nexit " + std::to_string(a.status) + "\n",
                             0755);
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  }
  VBOX_VM vm;
};

TEST_F(RealAnswersTest, WhatTheControllerMakesOfEachAnswer) {
  edit_job(vm, [](VM_JOB_OPTIONS& job) { job.job_vm_name = "rec_ide"; });
  // Failing answers may be retried, and the empty sleep makes those retries cost no time.
  vm.vbm_retry_sleep = [](double) {};
  struct ROW {
    const char* what;
    const char* name;
    const char* args;
    std::function<void(VBOX_VM&)> check;
  } rows[] = {
      {"the version behind the launcher's warning", "version_and_host", "--version",
       [](VBOX_VM& v) {
         std::string version;
         EXPECT_EQ(v.get_version_information(version), 0);
         EXPECT_EQ(version, "7.2.22_Debianr175245");
       }},
      {"the missing driver: the host is not ready", "version_and_host", "list hostinfo",
       [](VBOX_VM& v) {
         std::string message;
         EXPECT_FALSE(v.is_system_ready(message));
         EXPECT_EQ(message, vbox::KERNEL_DRIVER_MISSING_MESSAGE);
       }},
      {"the distribution's VNC pack is not the remote desktop dravik enables", "version_and_host",
       "list extpacks", [](VBOX_VM& v) { EXPECT_FALSE(v.is_extpack_installed()); }},
      {"no Guest Additions ISO", "version_and_host", "list systemproperties",
       [](VBOX_VM& v) {
         std::string iso = "untouched";
         EXPECT_EQ(v.get_guest_additions(iso), ERR_NOT_FOUND);
       }},
      {"a machine not found", "not_found", "showvminfo nosuch --machinereadable",
       [](VBOX_VM& v) { EXPECT_EQ(v.is_registered(), ERR_NOT_FOUND); }},
      {"an unknown option: a failure without a code", "options", "modifyvm rec_opts --foo",
       [](VBOX_VM& v) {
         VBM_COMMAND c = vbm_command("modifyvm rec_opts --foo");
         std::string out;
         EXPECT_EQ(v.vbm_popen(c, out, {.retry_any = false}), VBM_FAILED_WITHOUT_CODE);
       }},
      {"not running: a failure without a code", "bringup_ide", "controlvm rec_ide pause",
       [](VBOX_VM& v) {
         VBM_COMMAND c = vbm_command("controlvm rec_ide pause");
         std::string out;
         EXPECT_EQ(v.vbm_popen(c, out, {.retry_any = false}), VBM_FAILED_WITHOUT_CODE);
       }},
      {"the start without a driver: a host condition", "bringup_ide",
       "startvm rec_ide --type headless",
       [](VBOX_VM& v) {
         // Which code the start returns is left open; the two flags carry the diagnosis.
         EXPECT_NE(v.start(), 0);
         EXPECT_TRUE(v.state.host_conditions.kernel_driver_missing);
         EXPECT_TRUE(v.state.host_conditions.vm_process_died_early);
       }},
  };
  for (const ROW& r : rows) {
    SCOPED_TRACE(r.what);
    play(recorded(r.name, r.args));
    // The controller's log is swallowed to keep the test output short, and its text is not
    // checked.
    testing::internal::CaptureStderr();
    r.check(vm);
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
