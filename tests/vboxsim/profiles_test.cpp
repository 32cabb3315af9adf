// The version profiles: every fact a real Linux host of that version shows, checked on each
// profile in one loop (the failure names the profile and the fact), plus how a configured
// version picks its profile.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "standins/vboxsim/config.h"
#include "tests/vboxsim/sim_fixture.h"

namespace vboxsim_test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// One row of expected values for one version. Rows are filled by position, so a new field belongs
// at the end with a default, as with the two flags that default to false.
struct Profile {
  const char* version;  // as configured
  const char* printed;  // what --version prints
  // Ends at the opening parenthesis; what the log puts after it is not compared.
  const char* log_banner;
  const char* api;
  bool user_warning;  // the launcher warns about USER/LOGNAME
  bool new_states;    // aborted-saved, onlinesnapshotting
  const char* extpack;
  bool banner_errors = false;  // 7.2: argument errors print the banner first
  bool distribution = false;   // a distribution's build: its launcher, no hardening
};

// The log banner splits version and revision with a space where the printed version does not:
// 7.2.22_Debianr175245 is logged as "7.2.22_Debian r175245".
const Profile kProfiles[] = {
    {"6.1.50", "6.1.50r161033", "VirtualBox VM 6.1.50 r161033 linux.amd64 (", "6_1", false, false,
     "Oracle VM VirtualBox Extension Pack"},
    {"7.0.14", "7.0.14r161095", "VirtualBox VM 7.0.14 r161095 linux.amd64 (", "7_0", false, true,
     "Oracle VM VirtualBox Extension Pack"},
    {"7.0.20", "7.0.20r163906", "VirtualBox VM 7.0.20 r163906 linux.amd64 (", "7_0", true, true,
     "Oracle VM VirtualBox Extension Pack"},
    {"7.1.4", "7.1.4r165100", "VirtualBox VM 7.1.4 r165100 linux.amd64 (", "7_1", true, true,
     "Oracle VirtualBox Extension Pack"},
    {"7.2.4", "7.2.4r170995", "VirtualBox VM 7.2.4 r170995 linux.amd64 (", "7_2", true, true,
     "Oracle VirtualBox Extension Pack", true},
    {"7.2.22_Debianr175245", "7.2.22_Debianr175245",
     "VirtualBox VM 7.2.22_Debian r175245 linux.amd64 (", "7_2", false, true, "VNC", true, true},
};

// Expected on standard output, not on standard error. The final newline belongs to it, because
// UserWarning compares whole outputs.
const char kUserWarning[] =
    "WARNING: Environment variable LOGNAME or USER does not correspond to effective user id.\n";

// Goes by the effective user id, as the warning text does. The name is copied out of the static
// buffer of getpwuid; an id without a passwd entry gives an empty string.
std::string EffectiveUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// The fixture, open to the row functions of the table below.
class Profiles : public VboxsimTest {
 public:
  using VboxsimTest::dir_;
  using VboxsimTest::home_;
  using VboxsimTest::Info;
  using VboxsimTest::Ok;
  using VboxsimTest::Run;
  using VboxsimTest::slot_;
  using VboxsimTest::State;
  using VboxsimTest::VmLog;
  using VboxsimTest::VmProcesses;
  using VboxsimTest::WaitFor;
  using VboxsimTest::WaitState;

 protected:
  void SetUp() override {
    VboxsimTest::SetUp();
    // The launcher's user check stays quiet unless a row asks otherwise.
    for (const char* var : {"USER", "LOGNAME"}) {
      const char* v = std::getenv(var);
      // A variable that is absent is stored as kUnset, so that TearDown can tell it from one that
      // is set but empty.
      saved_env_.emplace_back(var, v == nullptr ? std::string(kUnset) : v);
      // This changes the environment of the test process itself, which is why TearDown has to put
      // the old values back.
      setenv(var, EffectiveUser().c_str(), 1);
    }
  }
  void TearDown() override {
    for (const auto& [var, value] : saved_env_) {
      if (value == kUnset) {
        unsetenv(var.c_str());
      } else {
        setenv(var.c_str(), value.c_str(), 1);
      }
    }
    VboxsimTest::TearDown();
  }


 public:
  // The extra settings are appended as they stand, so each must be a whole line ending in a
  // newline. Rows call this again in the middle to change a setting, and HardwareVirtualization
  // counts on a call without extras to undo the one before.
  void Use(const Profile& p, const std::string& extra = "") {
    SetConfig(std::string("version = ") + p.version + "\n" + extra);
  }
  // The machine is created but not started. The name comes back unchanged for convenience.
  std::string NewVm(const std::string& name) {
    CreateVm(name, "#vboxsim-guest\nidle\n");
    return name;
  }
  // startvm that must fail; the VM log and the tool's errors are returned.
  RunResult FailedStart(const std::string& name) {
    RunResult r = Run({"startvm", name, "--type", "headless"});
    EXPECT_EQ(r.status, 1) << r.all();
    // Looks at whatever VmProcesses lists, not just this machine, so a row must not keep another
    // VM running when it calls this. A failed expectation here does not end the row; the result is
    // returned either way.
    EXPECT_TRUE(VmProcesses().empty());
    return r;
  }
  // Rows that start a VM finish with this, since later rows expect to find no VM process at all.
  void PowerOff(const std::string& name) { Ok({"controlvm", name, "poweroff"}); }

 private:
  std::vector<std::pair<std::string, std::string>> saved_env_;
};

// ---- the facts, one function a row ----

void VersionAndLog(Profiles& t, const Profile& p, const std::string& vm) {
  t.Use(p);
  EXPECT_EQ(t.Ok({"--version"}), std::string(p.printed) + "\n");
  EXPECT_THAT(t.Ok({"list", "systemproperties"}),
              HasSubstr(std::string("API version:                     ") + p.api + "\n"));
  t.NewVm(vm);
  t.Ok({"startvm", vm, "--type", "headless"});
  // Position 0 means the log has to begin with the banner; merely containing it is not enough. The
  // message shows just the first 80 characters to keep a failure readable.
  EXPECT_EQ(t.VmLog(vm).find(p.log_banner), 0u) << t.VmLog(vm).substr(0, 80);
  EXPECT_THAT(t.VmLog(vm).substr(0, 200), HasSubstr(") release log\n"));
  t.PowerOff(vm);
}

// Both streams are compared in full for --version. With USER missing, 7.0.14 must print just
// "7.0.14r161095", while 7.0.20 must print the warning line and then "7.0.20r163906".
void UserWarning(Profiles& t, const Profile& p, const std::string&) {
  t.Use(p);
  std::string me = EffectiveUser();
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool mismatch;
  } cases[] = {
      {"both match", {{"USER", me}, {"LOGNAME", me}}, false},
      {"USER missing", {{"USER", kUnset}, {"LOGNAME", me}}, true},
      {"LOGNAME missing", {{"USER", me}, {"LOGNAME", kUnset}}, true},
      {"USER differs", {{"USER", me + "x"}, {"LOGNAME", me}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = t.Run({"--version"}, c.env);
    // A mismatch alone is not enough: profiles with user_warning false stay silent in all four
    // cases.
    bool warns = p.user_warning && c.mismatch;
    EXPECT_EQ(r.out, (warns ? std::string(kUserWarning) : "") + p.printed + "\n");
    EXPECT_EQ(r.err, "");
    // The machine does not exist, so the command has nothing to print on standard output but the
    // warning, if one is due.
    r = t.Run({"showvminfo", "nosuchvm"}, c.env);  // before errors too
    EXPECT_EQ(r.out, warns ? kUserWarning : "");
  }
}

void DriverMissing(Profiles& t, const Profile& p, const std::string& vm) {
  t.Use(p);
  t.NewVm(vm);
  // The driver goes missing after the machine has been created, so the setting affects the version
  // query and the start but not the setup.
  t.Use(p, "vboxdrv = missing\n");
  RunResult r = t.Run({"--version"});
  // Both launchers print their warning on standard output ahead of the version. The tests pin the
  // beginning and the end of it and leave the middle open.
  if (p.distribution) {
    // The distribution's launcher looks for the device node; its VM process fails before it
    // writes a log, and is not hardened.
    EXPECT_EQ(r.out.find("WARNING: The character device /dev/vboxdrv does not exist.\n\t Please "
                         "install the virtualbox-dkms package and the appropriate\n"),
              0u)
        << r.out;
    EXPECT_THAT(r.out, EndsWith("\t You will not be able to start VMs until this problem is "
                                "fixed.\n" +
                                std::string(p.printed) + "\n"));
    r = t.FailedStart(vm);
    EXPECT_EQ(r.err, "VBoxManage: error: The virtual machine '" + vm +
                         "' has terminated unexpectedly during startup with exit code 1 (0x1)\n"
                         "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
                         "component MachineWrap, interface IMachine\n");
    EXPECT_FALSE(std::filesystem::exists(t.slot_ + "/" + vm + "/Logs/VBox.log"));
    EXPECT_EQ(t.State(vm), "poweroff");
    return;
  }
  // The text stops at the parenthesis because the kernel named there depends on the host that runs
  // the test.
  EXPECT_EQ(r.out.find("WARNING: The vboxdrv kernel module is not loaded. Either there is no "
                       "module\n         available for the current kernel ("),
            0u);
  EXPECT_THAT(r.out, EndsWith("You will not be able to start VMs until this problem is fixed.\n" +
                              std::string(p.printed) + "\n"));
  EXPECT_EQ(r.err, "");
  r = t.FailedStart(vm);
  EXPECT_THAT(r.err, HasSubstr("terminated unexpectedly during startup"));
  EXPECT_EQ(t.State(vm), "poweroff");
}

// The machine is made with a bare createvm, so it has no storage controller yet and the test can
// tell whether the refused command added one.
void SataPortCountUnknown(Profiles& t, const Profile& p, const std::string& vm) {
  t.Use(p);
  t.Ok({"createvm", "--name", vm, "--basefolder", t.slot_, "--register"});
  RunResult r =
      t.Run({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
             "IntelAHCI", "--hostiocache", "off", "--sataportcount", "3"});
  // An unknown option exits with 2, unlike the bad option values in CodelessArgumentErrors, which
  // exit with 1.
  EXPECT_EQ(r.status, 2);
  // The banner shows the version without its revision, so the printed version is cut at its last
  // 'r': "7.2.4r170995" becomes "7.2.4" and "7.2.22_Debianr175245" becomes "7.2.22_Debian".
  if (p.banner_errors) {
    // The banner, the error, then the usage.
    EXPECT_EQ(r.err.find(std::string("Oracle VirtualBox Command Line Management Interface "
                                     "Version ") +
                         std::string(p.printed).substr(0, std::string(p.printed).rfind('r')) +
                         "\nCopyright (C) 2005-"),
              0u)
        << r.err;
    EXPECT_THAT(r.err, HasSubstr(" Oracle and/or its affiliates\n\nVBoxManage: error: Unknown "
                                 "option: --sataportcount\nUsage:\n\nVBoxManage storagectl "));
  } else {
    // The order is reversed here: the usage comes first and the error is the last line.
    EXPECT_EQ(r.err.find("Usage:\n\nVBoxManage storagectl "), 0u) << r.err;
    EXPECT_THAT(r.err, EndsWith("\nVBoxManage: error: Unknown option: --sataportcount\n"));
  }
  // Result codes are printed as "(0x...)", so this shows that the error carries none, on either
  // stream.
  EXPECT_THAT(r.all(), Not(HasSubstr("(0x")));
  EXPECT_EQ(t.Info(vm, "storagecontrollername0"), "");  // nothing was done
  // The same command with --portcount succeeds, which proves that the option name was the one
  // thing wrong with the first attempt.
  t.Ok({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
        "IntelAHCI", "--hostiocache", "off", "--portcount", "3"});
  EXPECT_EQ(t.Info(vm, "storagecontrollerportcount0"), "3");
}

void CodelessArgumentErrors(Profiles& t, const Profile& p, const std::string& vm) {
  t.Use(p);
  // NewVm would not do here: its machines come with a "Hard Disk Controller", and the first case
  // needs that controller to be absent.
  t.Ok({"createvm", "--name", vm, "--basefolder", t.slot_, "--register"});
  std::string disk = t.slot_ + "/" + vm + ".vdi";
  // The medium exists, so the attach cannot fail for want of the file before it gets to the
  // controller.
  WriteText(disk, "disk");
  // The error is the text right after the "VBoxManage: error: " prefix; whatever follows it is not
  // compared. The unreadable limit is worded differently by the profiles with banner_errors.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
        "--type", "hdd", "--setuuid", "", "--medium", disk},
       "Could not find a controller named 'Hard Disk Controller'"},
      {{"bandwidthctl", vm, "add", vm + "_net", "--type", "wire", "--limit", "1024G"},
       "Invalid bandwidth group type"},
      {{"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "lots"},
       p.banner_errors ? "No digits in limit specifier" : "Invalid --limit argument"},
      {{"bandwidthctl", vm, "add", vm + "_net", "--limit", "1024G"},
       "Bandwidth group type not specified"},
      {{"bandwidthctl", vm, "add", vm + "_net", "--type", "network"},
       "Bandwidth limit not specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    RunResult r = t.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("VBoxManage: error: " + c.error), 0u) << r.err;
    EXPECT_THAT(r.all(), Not(HasSubstr("(0x")));
  }
  // An empty list shows that none of the refused commands left a bandwidth group behind.
  EXPECT_EQ(t.Ok({"bandwidthctl", vm, "list"}), "");
}

void HardwareVirtualization(Profiles& t, const Profile& p, const std::string& vm) {
  t.Use(p);
  t.NewVm(vm);
  t.Ok({"modifyvm", vm, "--hwvirtex", "off"});  // accepted, and changes nothing
  struct Case {
    const char* hwvirt;
    const char* name;
  } cases[] = {
      {"none", "VERR_VMX_NO_VMX"},
      {"none-amd", "VERR_SVM_NO_SVM"},
      {"disabled", "VERR_VMX_MSR_ALL_VMX_DISABLED"},
      {"disabled-amd", "VERR_SVM_DISABLED"},
  };
  // The same machine is started under each setting in turn; the specific status has to appear both
  // in the tool's error and in the VM log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hwvirt);
    t.Use(p, std::string("hwvirt = ") + c.hwvirt + "\n");
    RunResult r = t.FailedStart(vm);
    EXPECT_THAT(r.err, HasSubstr(c.name));
    EXPECT_THAT(r.err, HasSubstr("NS_ERROR_FAILURE (0x80004005)"));
    EXPECT_THAT(t.VmLog(vm), HasSubstr(c.name));
    EXPECT_THAT(t.VmLog(vm), Not(HasSubstr("VERR_VMX_MSR_LOCKED_OR_DISABLED")));
    // Tests for the prefix "none", so "none" and "none-amd" expect "no". The two disabled settings
    // expect "yes", because the processor has the feature and it is merely switched off.
    bool none = std::string(c.hwvirt).rfind("none", 0) == 0;
    EXPECT_THAT(t.Ok({"list", "hostinfo"}),
                HasSubstr(std::string("Processor supports HW virtualization: ") +
                          (none ? "no" : "yes") + "\n"));
  }
  // With the plain configuration back, the machine must start despite its four failed starts and
  // the --hwvirtex off from above.
  t.Use(p);
  t.Ok({"startvm", vm, "--type", "headless"});
  t.PowerOff(vm);
}

void MemoryStartErrors(Profiles& t, const Profile& p, const std::string& vm) {
  t.Use(p);
  t.NewVm(vm);
  for (const char* name : {"VERR_NO_MEMORY", "VERR_NO_PHYS_MEMORY", "VERR_NO_PAGE_MEMORY",
                           "VERR_NO_LOW_MEMORY", "VERR_GMM_OUT_OF_MEMORY"}) {
    SCOPED_TRACE(name);
    WriteText(t.home_ + "/vboxsim.faults", std::string("startvm starterr ") + name + "\n");
    RunResult r = t.FailedStart(vm);
    EXPECT_THAT(r.err, HasSubstr(name));
    EXPECT_THAT(t.VmLog(vm), HasSubstr(name));
  }
  // All rows share one home directory, so a rule left behind could fail the startvm of a later
  // row.
  std::filesystem::remove(t.home_ + "/vboxsim.faults");
}

// The pack's name is shown in two listings, and both have to agree with the profile.
void ExtensionPackName(Profiles& t, const Profile& p, const std::string&) {
  t.Use(p);
  EXPECT_THAT(t.Ok({"list", "extpacks"}),
              HasSubstr(std::string("Pack no. 0:   ") + p.extpack + "\n"));
  EXPECT_THAT(t.Ok({"list", "systemproperties"}),
              HasSubstr(std::string("Remote desktop ExtPack:          ") + p.extpack + "\n"));
}

void AbortedSavedState(Profiles& t, const Profile& p, const std::string& vm) {
  t.Use(p);
  t.NewVm(vm);
  t.Ok({"startvm", vm, "--type", "headless"});
  t.Ok({"controlvm", vm, "savestate"});
  ASSERT_EQ(t.State(vm), "saved");
  // Read while the machine is still saved, to be compared after the crash.
  std::string state_file = t.Info(vm, "VMStateFile");
  // Killed while it restores: the saved state was never used.
  RunResult start;
  // startvm waits for the start to finish, so it runs in its own thread while this one watches the
  // state and kills the VM process halfway.
  std::thread starter(
      [&] { start = t.Run({"startvm", vm, "--type", "headless"}, {{"VBOXSIM_STARTUP_S", "5"}}); });
  // The result is kept and asserted only after the join. A failing ASSERT returns at once, and
  // destroying a thread that has not been joined terminates the whole test program.
  bool restoring = t.WaitState(vm, "restoring");
  // startvm shows "restoring" before the VM process exists, and until that process rotates the
  // log, VBox.log names the previous run's pid: take the home's live VM process.
  int pid = 0;
  t.WaitFor([&] {
    std::vector<int> vms = t.VmProcesses();
    pid = vms.empty() ? 0 : vms.front();
    return pid > 0;
  }, 10);
  // The pid is still 0 if no process showed up within the 10 seconds, and kill with 0 would signal
  // the test's own process group.
  if (pid > 0) kill(pid, SIGKILL);
  starter.join();
  ASSERT_TRUE(restoring);
  // Reading the result is allowed only from here on, since the other thread writes it until the
  // join.
  EXPECT_EQ(start.status, 1);
  if (p.new_states) {
    EXPECT_EQ(t.State(vm), "aborted-saved");
    EXPECT_EQ(t.Info(vm, "VMStateFile"), state_file);
    EXPECT_TRUE(std::filesystem::exists(state_file));
    // Not mutable, and a start resumes the saved state.
    EXPECT_EQ(t.Run({"modifyvm", vm, "--cpus", "2"}).status, 1);
    t.Ok({"startvm", vm, "--type", "headless"});
    // This log line is the evidence that the start loaded the saved state instead of booting
    // afresh.
    EXPECT_THAT(t.VmLog(vm), HasSubstr("SSM: File header"));
    t.PowerOff(vm);
  } else {
    // Profiles without the newer state drop the saved state: the machine is plainly aborted and
    // the file is gone.
    EXPECT_EQ(t.State(vm), "aborted");
    EXPECT_FALSE(std::filesystem::exists(state_file));
  }
}

void LiveSnapshotState(Profiles& t, const Profile& p, const std::string& vm) {
  // The snapshot is made to last 1.5 seconds so that the passing state can be caught by polling.
  t.Use(p, "snapshot_s = 1.5\n");
  t.NewVm(vm);
  t.Ok({"startvm", vm, "--type", "headless"});
  RunResult take;
  std::thread taker([&] { take = t.Run({"snapshot", vm, "take", "keldo_60"}); });
  std::string want = p.new_states ? "onlinesnapshotting" : "livesnapshotting";
  // Deliberately not an ASSERT, as the thread below must be joined even when the state was never
  // seen.
  EXPECT_TRUE(t.WaitState(vm, want, 5)) << t.State(vm);
  taker.join();
  EXPECT_EQ(take.status, 0) << take.all();
  EXPECT_EQ(t.State(vm), "running");
  t.PowerOff(vm);
}

void XpcomServiceFaults(Profiles& t, const Profile& p, const std::string& vm) {
  t.Use(p);
  t.NewVm(vm);
  // A rule begins with the command it applies to, or * for any command, and ends with the error to
  // raise. Each text must occur somewhere in standard error.
  struct Case {
    std::string rule;
    std::vector<std::string> args;
    std::vector<std::string> texts;
  } cases[] = {
      {"* xpcom NS_ERROR_FACTORY_NOT_REGISTERED",
       {"list", "hostinfo"},
       {"VBoxManage: error: Failed to create the VirtualBox object!\n",
        "NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154)"}},
      {"controlvm xpcom NS_ERROR_ABORT", {"controlvm", vm, "pause"}, {"NS_ERROR_ABORT (0x80004004)"}},
      {"startvm xpcom NS_ERROR_CALL_FAILED",
       {"startvm", vm, "--type", "headless"},
       {"NS_ERROR_CALL_FAILED (0x800706be)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    WriteText(t.home_ + "/vboxsim.faults", c.rule + "\n");
    RunResult r = t.Run(c.args);
    EXPECT_EQ(r.status, 1);
    for (const std::string& text : c.texts) EXPECT_THAT(r.err, HasSubstr(text));
  }
  std::filesystem::remove(t.home_ + "/vboxsim.faults");
  EXPECT_TRUE(t.VmProcesses().empty());
}

void NoAdditionsIso(Profiles& t, const Profile& p, const std::string& vm) {
  t.Use(p, "additions = none\n");
  // The line stays in the listing with an empty value; it is not left out.
  EXPECT_THAT(t.Ok({"list", "systemproperties"}),
              HasSubstr("\nDefault Guest Additions ISO:     \n"));
  t.NewVm(vm);
  RunResult r = t.Run({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "1",
                       "--device", "0", "--type", "dvddrive", "--medium", "additions"});
  EXPECT_EQ(r.status, 1);
  if (p.banner_errors) {
    // 7.2 takes the word for a file name then.
    EXPECT_THAT(r.err, HasSubstr("Could not find file for the medium '"));
    EXPECT_THAT(r.err, EndsWith("VBoxManage: error: Invalid UUID or filename \"additions\"\n"));
  } else {
    EXPECT_EQ(r.err, "VBoxManage: error: Cannot find the Guest Additions ISO image\n");
  }
}

// Does not call Use: with VBOX_USER_HOME unset the tool has to find its home through HOME, so the
// version is passed in the environment instead. HOME points to a directory of this row's own,
// which keeps the real user's files out of it.
void HomeRule(Profiles& t, const Profile& p, const std::string& vm) {
  std::string user_home = t.dir_ + "/user-" + vm;
  std::filesystem::create_directories(user_home);
  std::map<std::string, std::string> env = {{"VBOX_USER_HOME", kUnset}, {"HOME", user_home},
                                            {"VBOXSIM_VERSION", p.version}};
  EXPECT_EQ(t.Run({"list", "vms"}, env).status, 0);
  // The call log tells which directory the tool took as its home.
  EXPECT_TRUE(std::filesystem::exists(user_home + "/.config/VirtualBox/vboxsim-calls.log"));
  EXPECT_FALSE(std::filesystem::exists(user_home + "/.VirtualBox"));
  // An existing ~/.VirtualBox wins.
  std::filesystem::create_directories(user_home + "/.VirtualBox");
  // Both directories exist by now, so this run shows which of them is preferred.
  EXPECT_EQ(t.Run({"list", "vms"}, env).status, 0);
  EXPECT_TRUE(std::filesystem::exists(user_home + "/.VirtualBox/vboxsim-calls.log"));
}

void UnusedDiskInfo(Profiles& t, const Profile& p, const std::string& vm) {
  t.Use(p);
  // The file is neither registered nor attached to a machine, so the listing must leave out the
  // usage line altogether rather than print it empty.
  std::string disk = t.slot_ + "/" + vm + "-loose.vdi";
  WriteText(disk, "disk");
  RunResult r = t.Run({"showhdinfo", disk});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_THAT(r.out, HasSubstr("Location:       " + disk + "\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("In use by VMs:")));
}

void RestoreWithoutSnapshots(Profiles& t, const Profile& p, const std::string& vm) {
  t.Use(p);
  t.NewVm(vm);
  RunResult r = t.Run({"snapshot", vm, "restorecurrent"});
  EXPECT_EQ(r.status, 1);
  // The message goes to standard output although the command fails, and standard error stays
  // empty.
  EXPECT_EQ(r.out, "This machine does not have any snapshots\n");
  EXPECT_EQ(r.err, "");
}

// A row of the table: a name for failure messages and the function that checks it. Facts that need
// no machine leave the third parameter unnamed.
struct Fact {
  const char* name;
  void (*check)(Profiles&, const Profile&, const std::string& vm);
};

// A fact added here runs on all profiles, 15 facts times 6 profiles making 90 checks. They run in
// this order in one home, so each has to clean up its machines' processes and its fault rules.
const Fact kFacts[] = {
    {"version and VM log banner", VersionAndLog},
    {"launcher warning about USER/LOGNAME", UserWarning},
    {"kernel module not loaded", DriverMissing},
    {"storagectl --sataportcount unknown", SataPortCountUnknown},
    {"argument errors without a code", CodelessArgumentErrors},
    {"hardware virtualization", HardwareVirtualization},
    {"memory start errors", MemoryStartErrors},
    {"extension pack name", ExtensionPackName},
    {"aborted-saved", AbortedSavedState},
    {"live snapshot state", LiveSnapshotState},
    {"XPCOM service faults", XpcomServiceFaults},
    {"no Guest Additions ISO", NoAdditionsIso},
    {"home rule", HomeRule},
    {"showhdinfo of an unused disk", UnusedDiskInfo},
    {"restorecurrent without snapshots", RestoreWithoutSnapshots},
};

TEST_F(Profiles, EveryProfileShowsItsFacts) {
  // Counts across profiles and is never reset, because machines of earlier rows stay in the same
  // home. The first fact of the second profile gets "keldo_p15".
  int row = 0;
  for (const Profile& p : kProfiles) {
    for (const Fact& f : kFacts) {
      SCOPED_TRACE(std::string("profile ") + p.version + ", fact: " + f.name);
      f.check(*this, p, "keldo_p" + std::to_string(row++));
      // An ASSERT that fails inside a fact returns from that function alone, so the loop has to
      // stop itself. Failed EXPECTs do not stop it, and the remaining rows still run.
      if (HasFatalFailure()) return;
    }
  }
}

// How a configured version picks its profile and the facts that changed between releases.
TEST(ProfileChoice, NearestProfileBelowAndReleaseThresholds) {
  // A version equal to a profile's gains its revision, so "7.2.4" prints as "7.2.4r170995", while
  // "7.2.22" matches no vendor profile exactly and stays as written.
  struct Case {
    const char* version;
    const char* printed;
    // The revision of the chosen profile, not of the version. 7.1.0 lies between 7.0.20 and 7.1.4
    // and takes 163906 from the lower one, yet has the product name of 7.1. 4.2.18 lies below all
    // profiles and takes the lowest.
    const char* profile_revision;
    // These follow the version itself, not the profile: 7.0.16 and 7.0.18 share profile 161095,
    // but the warning starts with the second.
    bool user_warning, new_states;
    const char* product;
  } cases[] = {
      {"4.2.18r88780", "4.2.18r88780", "161033", false, false, "Oracle VM VirtualBox"},
      {"6.1.50", "6.1.50r161033", "161033", false, false, "Oracle VM VirtualBox"},
      {"7.0.16r162802", "7.0.16r162802", "161095", false, true, "Oracle VM VirtualBox"},
      {"7.0.18r162988", "7.0.18r162988", "161095", true, true, "Oracle VM VirtualBox"},
      {"7.0.20", "7.0.20r163906", "163906", true, true, "Oracle VM VirtualBox"},
      {"7.1.0r164728", "7.1.0r164728", "163906", true, true, "Oracle VirtualBox"},
      {"7.2.4", "7.2.4r170995", "170995", true, true, "Oracle VirtualBox"},
      {"7.2.6r172000", "7.2.6r172000", "170995", true, true, "Oracle VirtualBox"},
      // A distribution's build takes its own profile; the vendor's builds never take it.
      {"7.2.22_Debianr175245", "7.2.22_Debianr175245", "175245", false, true, "Oracle VirtualBox"},
      {"7.3.0_Debianr180000", "7.3.0_Debianr180000", "175245", false, true, "Oracle VirtualBox"},
      {"7.2.22", "7.2.22", "170995", true, true, "Oracle VirtualBox"},
      {"7.2.22r175000", "7.2.22r175000", "170995", true, true, "Oracle VirtualBox"},
  };
  const char* old = std::getenv("VBOXSIM_VERSION");
  // Copied before the loop, because setenv may invalidate the pointer that getenv returned. From
  // then on the pointer only tells whether the variable was set.
  std::string saved = old != nullptr ? old : "";
  vboxsim::Home home;
  // A directory that does not exist holds no configuration file, so the version comes from the
  // environment variable alone.
  home.dir = "/nonexistent-vboxsim-home";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    setenv("VBOXSIM_VERSION", c.version, 1);
    vboxsim::Config cfg = vboxsim::LoadConfig(home);
    EXPECT_EQ(cfg.version, c.printed);
    EXPECT_STREQ(cfg.Profile().revision, c.profile_revision);
    EXPECT_EQ(cfg.WarnsOnUserMismatch(), c.user_warning);
    EXPECT_EQ(cfg.HasAbortedSaved(), c.new_states);
    EXPECT_EQ(cfg.ProductName(), c.product);
    // The underscore is what sets a distribution's version apart in this table.
    bool distribution = std::string(c.version).find('_') != std::string::npos;
    EXPECT_EQ(cfg.IsDistributionBuild(), distribution);
    // The distribution's package: the VNC pack, no Guest Additions ISO.
    EXPECT_EQ(cfg.ExtPackName() == "VNC", distribution);
    // Comparing with the flag checks both directions: the vendor's builds must not have this set
    // either, though nothing configures it here.
    EXPECT_EQ(cfg.additions_none, distribution);
  }
  // The variable would otherwise leak into later tests of this process. The loop uses EXPECT
  // throughout, so this point is reached even after a mismatch.
  if (old != nullptr) {
    setenv("VBOXSIM_VERSION", saved.c_str(), 1);
  } else {
    unsetenv("VBOXSIM_VERSION");
  }
}

}  // namespace
}  // namespace vboxsim_test
