// End-to-end on every VirtualBox version profile of vboxsim: the main task endings (completion,
// quit and restart, abort, a killed wrapper, start failures, preferences) on each of 6.1.50,
// 7.0.14, 7.0.20, 7.1.4 and 7.2.4, plus what real hosts of those versions print: launcher
// warnings before the tool's output, failures without a status code, no Guest Additions ISO.
//
// The guests are light (a tenth of their work burns the host's CPU; their pace is the same), so
// the many tasks running at once cost little CPU: what differs between the versions is what the
// tool prints and refuses, not the CPU time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dravik/task/bringup.h"
#include "tests/e2e/e2e_harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::JSON;
using e2e::TASK;
using e2e::contains;
using e2e::progress_values;
using e2e::work_then_done;
using CALLS = std::vector<std::vector<std::string>>;

struct PROFILE {
  const char* name;     // the `version` setting
  const char* version;  // what `--version` prints
};

const PROFILE PROFILES[] = {
    {"6.1.50", "6.1.50r161033"}, {"7.0.14", "7.0.14r161095"}, {"7.0.20", "7.0.20r163906"},
    {"7.1.4", "7.1.4r165100"},   {"7.2.4", "7.2.4r170995"},
};

const std::string BASE_JOB =
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>64</memory_size_mb>\n"
    "  <enable_shared_directory/>\n";
const std::string COMPLETION_JOB = BASE_JOB +
                                   "  <completion_trigger_file>done</completion_trigger_file>\n";
const std::string CHECKPOINT_JOB =
    COMPLETION_JOB + "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n";

std::vector<std::string> temporary_exit_reasons(const JSON& result) {
  std::vector<std::string> reasons;
  for (const JSON& t : result["temporary_exits"].array) {
    reasons.push_back(t["reason"].is_null() ? "(none)" : t["reason"].string);
  }
  return reasons;
}

void configure(TASK& t, const PROFILE& p, const std::string& more = "") {
  std::ofstream(t.home / "vboxsim.conf") << "version = " << p.name << "\nwork_cpu_percent = 10\n"
                                         << more;
}

// No call carries an option that the versions of the profiles do not have.
void expect_current_options(const TASK& t_const) {
  TASK& t = const_cast<TASK&>(t_const);
  EXPECT_LT(TASK::find_call(t.calls(), {"--sataportcount"}), 0);
}

struct SCENARIO {
  const char* name;
  std::function<void(TASK&, const PROFILE&)> prepare;
  std::string script;
  std::vector<std::string> args;
  double hard_timeout;
  const char* outcome;
  std::optional<int> status;
  std::vector<std::string> temporary_exits;
  std::function<void(TASK&, const PROFILE&)> check;
};

std::vector<SCENARIO> scenarios() {
  std::vector<SCENARIO> s;

  s.push_back({"HelloCompletes",
               [](TASK& t, const PROFILE& p) {
                 t.use_example("hello");
                 configure(t, p);
               },
               "", {"--set", "checkpoint_period=1"}, 150, "finished", 0, {},
               [](TASK& t, const PROFILE& p) {
                 EXPECT_TRUE(contains(t.task_log(), std::string("Detected: VirtualBox ") +
                                                        p.version + "\n"));
                 EXPECT_GE(t.result["max_fraction_done"].number, 0.9);
                 EXPECT_FALSE(t.result["trickles"].array.empty());
                 CALLS calls = t.calls();
                 EXPECT_GE(TASK::find_call(calls, {"bandwidthctl", "add"}), 0);
                 expect_current_options(t);
               }});

  s.push_back({"QuitThenRestartRestoresTheSnapshot",
               [](TASK& t, const PROFILE& p) {
                 t.write_job(CHECKPOINT_JOB, work_then_done(32));
                 t.preplace_image_dated_at_epoch();
                 configure(t, p);
               },
               // The first snapshot follows at 1 + the offset (18 s with a seed of 0).
               "30 quit\n", {"--set", "checkpoint_period=1", "--restart-delay", "2"}, 200,
               "finished", 0, {"(none)"},
               [](TASK& t, const PROFILE&) {
                 CALLS calls = t.calls();
                 int take = TASK::find_call(calls, {"snapshot", "take"});
                 ASSERT_GE(take, 0) << "a snapshot before the quit";
                 int off = TASK::find_call(calls, {"controlvm", "poweroff"}, take);
                 ASSERT_GT(off, take);
                 int restore = TASK::find_call(calls, {"snapshot", "restorecurrent"}, off);
                 EXPECT_GT(restore, off) << "the restart restores the snapshot";
                 std::vector<double> v = progress_values(t);
                 ASSERT_FALSE(v.empty());
                 EXPECT_EQ(std::count_if(v.begin(), v.end(),
                                         [&](double x) { return x <= v.front(); }),
                           1)
                     << "the guest never started over";
                 EXPECT_EQ(v.back(), 1);
               }});

  s.push_back({"AbortRemovesTheVm",
               [](TASK& t, const PROFILE& p) {
                 t.write_job(BASE_JOB, "sleep 120\n");
                 configure(t, p);
               },
               "8 abort\n", {}, 90, "finished", 194, {},
               [](TASK& t, const PROFILE&) {
                 EXPECT_GE(TASK::find_call(t.calls(), {"unregistervm"}), 0);
               }});

  s.push_back({"KilledWrapperIsRestartedAndTheVmRestored",
               [](TASK& t, const PROFILE& p) {
                 t.write_job(CHECKPOINT_JOB, work_then_done(32));
                 t.preplace_image_dated_at_epoch();
                 configure(t, p);
               },
               "30 kill\n", {"--set", "checkpoint_period=1", "--restart-delay", "2"}, 200,
               "finished", 0, {},
               [](TASK& t, const PROFILE&) {
                 const JSON& codes = t.result["exit_codes"];
                 ASSERT_GE(codes.array.size(), 2u);
                 EXPECT_EQ(codes.array[0].number, -9);
                 CALLS calls = t.calls();
                 int take = TASK::find_call(calls, {"snapshot", "take"});
                 ASSERT_GE(take, 0);
                 int off = TASK::find_call(calls, {"controlvm", "poweroff"}, take);
                 int restore = TASK::find_call(calls, {"snapshot", "restorecurrent"}, off);
                 EXPECT_GT(off, take);
                 EXPECT_GT(restore, off);
                 std::vector<double> v = progress_values(t);
                 ASSERT_FALSE(v.empty());
                 EXPECT_EQ(std::count_if(v.begin(), v.end(),
                                         [&](double x) { return x <= v.front(); }),
                           1);
               }});

  // Firmware with VT-x switched off: the profile's current error name in the VM log.
  s.push_back({"HardwareAccelerationDisabled",
               [](TASK& t, const PROFILE& p) {
                 t.write_job(BASE_JOB, "idle\n");
                 configure(t, p, "hwvirt = disabled\n");
               },
               "", {}, 90, "finished", -148, {},
               [](TASK& t, const PROFILE&) {
                 EXPECT_TRUE(contains(t.slot_file("VBox.log"), "VERR_VMX_MSR_ALL_VMX_DISABLED"));
                 EXPECT_TRUE(contains(t.task_log(), "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"));
                 EXPECT_TRUE(contains(t.task_log(), HW_VIRTUALIZATION_INFO_URL));
               }});

  // A host without VT-x/AMD-V: the fallback switches acceleration off, which current versions
  // ignore, so the VM cannot start; the task ends as an improperly configured VM.
  s.push_back({"HostWithoutVtxEndsAsImproperlyConfigured",
               [](TASK& t, const PROFILE& p) {
                 t.write_job(BASE_JOB, "idle\n");
                 configure(t, p, "hwvirt = none\n");
               },
               "", {"--set", "host_info.p_features=fpu sse2"}, 90, "finished",
               static_cast<int>(0x80004005u), {},
               [](TASK& t, const PROFILE&) {
                 EXPECT_GE(TASK::find_call(t.calls(), {"modifyvm", "--hwvirtex", "off"}), 0);
                 EXPECT_TRUE(contains(t.slot_file("VBox.log"), "VERR_VMX_NO_VMX"));
                 EXPECT_TRUE(contains(t.task_log(),
                                      "NOTE: VirtualBox has reported an improperly configured "
                                      "virtual machine."));
                 EXPECT_GE(TASK::find_call(t.calls(), {"unregistervm"}), 0);
               }});

  s.push_back({"HostOutOfMemoryRetriesAndSucceeds",
               [](TASK& t, const PROFILE& p) {
                 t.write_job(COMPLETION_JOB, "sleep 2\nwrite done 0\nidle\n");
                 configure(t, p);
                 t.write_faults("startvm starterr VERR_NO_PHYS_MEMORY 1\n");
               },
               "", {}, 120, "finished", 0,
               {"VM Hypervisor was unable to allocate enough memory to start VM."}, nullptr});

  s.push_back({"PreferenceChangeSetsTheLimits",
               [](TASK& t, const PROFILE& p) {
                 t.write_job(COMPLETION_JOB + "  <enable_network/>\n",
                             "sleep 16\nwrite done 0\nidle\n");
                 configure(t, p);
               },
               "6 prefs cpu_usage_limit=50 max_bytes_sec_down=2048\n", {}, 120, "finished", 0,
               {},
               [](TASK& t, const PROFILE&) {
                 CALLS calls = t.calls();
                 EXPECT_GE(TASK::find_call(calls, {"controlvm", "cpuexecutioncap", "50"}), 0);
                 EXPECT_GE(TASK::find_call(calls, {"bandwidthctl", "set", "--limit", "2K"}), 0);
                 EXPECT_FALSE(contains(t.task_log(), "Error in")) << "every limit was taken";
               }});

  // A creation step that the tool refuses without a status code (the controller was not
  // made, so attaching the disk fails with a code-less argument error): the task ends with
  // the creation failure instead of starting a VM that has no disk.
  s.push_back({"CodelessCreationFailureEndsTheTask",
               [](TASK& t, const PROFILE& p) {
                 t.write_job(COMPLETION_JOB, "write done 0\nidle\n");
                 configure(t, p);
                 t.write_faults("storagectl empty always\n");
               },
               "", {}, 120, "finished", -1001, {},
               [](TASK& t, const PROFILE&) {
                 CALLS calls = t.calls();
                 EXPECT_GE(TASK::find_call(calls, {"storageattach"}), 0);
                 EXPECT_LT(TASK::find_call(calls, {"startvm"}), 0) << "no VM without its disk";
                 EXPECT_GE(TASK::find_call(calls, {"unregistervm"}), 0);
                 EXPECT_TRUE(contains(t.task_log(), "Could not find a controller named"));
               }});

  // A distribution package without the Guest Additions ISO runs jobs that do not attach it.
  s.push_back({"HostWithoutGuestAdditionsRunsANonIsoJob",
               [](TASK& t, const PROFILE& p) {
                 t.write_job(COMPLETION_JOB, "sleep 2\nwrite done 0\nidle\n");
                 configure(t, p, "additions = none\n");
               },
               "", {}, 120, "finished", 0, {},
               [](TASK& t, const PROFILE&) {
                 EXPECT_FALSE(contains(t.task_log(), "Could not detect VM Hypervisor"));
               }});

  return s;
}

struct CASE {
  PROFILE profile;
  SCENARIO scenario;
};

void PrintTo(const CASE& c, std::ostream* os) { *os << c.scenario.name << " on " << c.profile.name; }

std::vector<CASE> cases() {
  std::vector<CASE> all;
  for (const PROFILE& p : PROFILES) {
    for (const SCENARIO& s : scenarios()) all.push_back({p, s});
  }
  return all;
}

std::string case_name(const ::testing::TestParamInfo<CASE>& info) {
  std::string v = info.param.profile.name;
  std::replace(v.begin(), v.end(), '.', '_');
  return std::string(info.param.scenario.name) + "_on_" + v;
}

void expect_ending(TASK& t, const SCENARIO& sc, int code) {
  const JSON& r = t.result;
  ASSERT_EQ(r.type, JSON::OBJECT) << "clientsim exit code " << code << "; log:\n" << t.task_log();
  EXPECT_EQ(r["outcome"].string, sc.outcome);
  if (sc.status) {
    EXPECT_EQ(r["status"].number, *sc.status);
  } else {
    EXPECT_TRUE(r["status"].is_null());
  }
  EXPECT_EQ(temporary_exit_reasons(r), sc.temporary_exits);
  EXPECT_TRUE(r["registered_vms"].array.empty())
      << "VMs left: " << r["registered_vms"].array.size();
}

class ProfileTest : public ::testing::TestWithParam<CASE> {};

TEST_P(ProfileTest, EndsAsExpected) {
  const CASE& c = GetParam();
  TASK t(c.scenario.name);
  c.scenario.prepare(t, c.profile);
  int code = t.run_client(c.scenario.script, c.scenario.args, c.scenario.hard_timeout);
  SCOPED_TRACE("task log:\n" + t.task_log());
  expect_ending(t, c.scenario, code);
  if (c.scenario.check) c.scenario.check(t, c.profile);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileTest, ::testing::ValuesIn(cases()), case_name);

// The environment of this test process without USER (the client may run as a service account
// with none), for the duration of one run.
class WithoutUser {
 public:
  WithoutUser() {
    const char* u = getenv("USER");
    if (u) saved_ = u;
    unsetenv("USER");
  }
  ~WithoutUser() {
    if (saved_) setenv("USER", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

const PROFILE& profile(const char* name) {
  for (const PROFILE& p : PROFILES) {
    if (std::string(p.name) == name) return p;
  }
  std::abort();
}

// 7.0.20 without USER, with a launcher warning on stdout before every output (one that does not
// concern the kernel driver, which would postpone the task): the version is read, and creation
// uses exactly the current option set, none of it deprecated.
TEST(RealHostTest, CurrentCommandSetBehindLauncherWarnings) {
  TASK t("launcher_warnings");
  t.write_job(COMPLETION_JOB +
                  "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                  "  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n",
              "sleep 2\nwrite done 0\nidle\n");
  configure(t, profile("7.0.20"), "warning = WARNING: This launcher is a test double's.\n");
  WithoutUser no_user;
  int code = t.run_client("", {}, 120);
  SCOPED_TRACE("task log:\n" + t.task_log());
  ASSERT_EQ(t.result.type, JSON::OBJECT) << code;
  EXPECT_EQ(t.result["status"].number, 0);
  EXPECT_TRUE(contains(t.task_log(), "Detected: VirtualBox 7.0.20r163906\n"));
  CALLS calls = t.calls();
  int ctl = TASK::find_call(calls, {"storagectl", "--add", "sata"});
  ASSERT_GE(ctl, 0);
  const std::vector<std::string>& c = calls[static_cast<size_t>(ctl)];
  EXPECT_NE(std::find(c.begin(), c.end(), "--portcount"), c.end());
  expect_current_options(t);
  EXPECT_GE(TASK::find_call(calls, {"bandwidthctl", "add"}), 0);
  EXPECT_GE(TASK::find_call(calls, {"--nicbandwidthgroup1"}), 0);
  EXPECT_FALSE(contains(t.slot_file("vbox_trace.txt"), "does not correspond to effective user"))
      << "the tool saw the effective user's names";
  EXPECT_FALSE(contains(t.slot_file("vbox_trace.txt"), "deprecated"));
}

// Without the kernel module (7.0.20 also without USER; the distribution's build with its own
// launcher wording): the version is still read (behind the several-line warning), and the task
// is postponed with the reason naming the driver and its fix; no VM is built.
TEST(RealHostTest, KernelModuleMissingIsReportedWithTheRealVersion) {
  const PROFILE distribution = {"7.2.22_Debianr175245", "7.2.22_Debianr175245"};
  for (const PROFILE& p : {profile("7.0.20"), distribution}) {
    TASK t("vboxdrv_missing");
    t.write_job(COMPLETION_JOB, "write done 0\nidle\n");
    configure(t, p, "vboxdrv = missing\n");
    WithoutUser no_user;
    int code = t.run_client("", {"--max-restarts", "0"}, 90);
    SCOPED_TRACE(std::string(p.name) + " task log:\n" + t.task_log());
    ASSERT_EQ(t.result.type, JSON::OBJECT) << code;
    EXPECT_EQ(t.result["outcome"].string, "gave_up");
    EXPECT_EQ(temporary_exit_reasons(t.result),
              std::vector<std::string>{
                  "VirtualBox's kernel driver (vboxdrv) is not installed or not loaded: rebuild "
                  "and load it (sudo /sbin/vboxconfig, or the distribution's virtualbox-dkms "
                  "package), and the task goes on by itself."});
    EXPECT_TRUE(contains(t.task_log(), std::string("Detected: VirtualBox ") + p.version + "\n"));
    EXPECT_LT(TASK::find_call(t.calls(), {"createvm"}), 0);
  }
}

// An ISO job on a host without the Guest Additions ISO finishes with a note naming it; nothing
// is created and the task is not postponed.
TEST(RealHostTest, IsoJobOnAHostWithoutGuestAdditionsFinishesWithANote) {
  TASK t("no_additions_iso");
  t.write_job(COMPLETION_JOB + "  <enable_isocontextualization/>\n", "write done 0\nidle\n");
  fs::copy_file(t.job / "vm_image.vdi", t.job / "vm_isocontext.iso");
  configure(t, profile("7.1.4"), "additions = none\n");
  int code = t.run_client("", {"--max-restarts", "0"}, 90);
  SCOPED_TRACE("task log:\n" + t.task_log());
  ASSERT_EQ(t.result.type, JSON::OBJECT) << code;
  EXPECT_EQ(t.result["outcome"].string, "finished");
  EXPECT_EQ(t.result["status"].number, -163);
  EXPECT_TRUE(t.result["temporary_exits"].array.empty());
  EXPECT_TRUE(contains(t.task_log(), "VBoxGuestAdditions.iso"));
  EXPECT_TRUE(contains(t.task_log(), "NOTE: This job needs VirtualBox's Guest Additions ISO"));
  EXPECT_LT(TASK::find_call(t.calls(), {"createvm"}), 0);
}

// On Linux the service answers a transient failure with NS_ERROR_ABORT; the start is retried
// like any service failure and the task completes.
TEST(RealHostTest, XpcomAbortOnStartIsRetried) {
  TASK t("xpcom_abort");
  t.write_job(COMPLETION_JOB, "sleep 2\nwrite done 0\nidle\n");
  configure(t, profile("7.1.4"));
  t.write_faults("startvm xpcom NS_ERROR_ABORT 2\n");
  int code = t.run_client("", {}, 120);
  SCOPED_TRACE("task log:\n" + t.task_log());
  ASSERT_EQ(t.result.type, JSON::OBJECT) << code;
  EXPECT_EQ(t.result["status"].number, 0);
  EXPECT_TRUE(t.result["temporary_exits"].array.empty());
  CALLS calls = t.calls();
  int first = TASK::find_call(calls, {"startvm"});
  int third = TASK::find_call(calls, {"startvm"}, TASK::find_call(calls, {"startvm"}, first + 1) + 1);
  EXPECT_GT(third, first) << "started on the third attempt";
}

}  // namespace
