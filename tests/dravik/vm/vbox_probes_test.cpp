// Initialization, version, slot directory and the environment probes.

#include <regex>

#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_vm.h"
#include "tests/dravik/vm/edit_job.h"
#include "tests/dravik/vm/vboxsim_fixture.h"

namespace {

// Most flags are ORed into one expression, so a failure there tells that some flag starts as true
// but not which one.
TEST(VboxVm, FreshObjectHasTheDefaults) {
  VBOX_VM vm;
  EXPECT_EQ(vm.options().vm_disk_controller_type, "ide");
  EXPECT_EQ(vm.options().vm_disk_controller_model, "PIIX4");
  EXPECT_TRUE(vm.options().run_headless);
  EXPECT_FALSE(vm.state.vm_paused || vm.state.vm_network_blocked || vm.state.vm_powered_on ||
               vm.state.vm_saving || vm.state.vm_restoring || vm.state.vm_crashed ||
               vm.options().register_only || vm.options().enable_zolk_dataformat ||
               vm.options().enable_isocontextualization || vm.options().enable_cache_disk ||
               vm.options().enable_network || vm.options().network_bridged_mode ||
               vm.options().enable_shared_directory || vm.options().enable_floppyio ||
               vm.options().enable_remotedesktop);
  EXPECT_EQ(vm.state.floppy_channel, nullptr);
  EXPECT_EQ(vm.state.peak_cpu_time, 0.0);
  EXPECT_EQ(vm.state.vm_process_id, 0);
  EXPECT_EQ(vm.state.pf_host_port, 0);
  EXPECT_EQ(vm.state.remote_desktop_port, 0);
}

// gtest builds a new fixture for each test, so every test starts with a fresh controller. Tests
// that need another one after changing the surroundings create it themselves.
class ProbeTest : public vboxsim_test::VboxsimTest {
 protected:
  VBOX_VM vm;
};

TEST_F(ProbeTest, InitializeWithVboxUserHome) {
  if (!require_vboxsim()) return;
  EXPECT_EQ(vm.initialize(), 0);
  EXPECT_EQ(vm.state.vbox_user_home, home());
  EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), home());
  // regex_match has to cover the whole string: three numbers joined by dots, then anything without
  // blanks, as in "7.1.4r165100". A warning or a line feed left in the version fails here.
  EXPECT_TRUE(std::regex_match(vm.state.vbox_version, std::regex(R"(\d+\.\d+\.\d+\S*)")))
      << vm.state.vbox_version;
  EXPECT_FALSE(vm.state.guest_additions_iso.empty());
  // This would hold for an empty path too, hence the check before it.
  EXPECT_EQ(vm.state.guest_additions_iso.find_first_of(" \n"), std::string::npos);
}

TEST_F(ProbeTest, InitializeInASandboxUsesTheProjectsHome) {
  if (!require_vboxsim()) return;
  // The home expected below goes through "project/..", which the system can resolve only while
  // project exists.
  mkdir("project", 0755);
  edit_job(vm, [&](VM_JOB_OPTIONS& job) {
    job.using_sandbox = true;
    job.project_dir = dir() + "/project";
  });
  EXPECT_EQ(vm.initialize(), 0);
  // The path is compared as text, with its ".." unresolved; the directory it names lies beside
  // project, not in it.
  std::string expected = dir() + "/project/../virtualbox";
  EXPECT_EQ(vm.state.vbox_user_home, expected);
  EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), expected);
  struct stat st;
  // The test makes only project, so the home directory must come from initialize().
  EXPECT_EQ(stat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ProbeTest, InitializeWithoutHomeFallsBackToTheProject) {
  if (!require_vboxsim()) return;
  const char* h = getenv("HOME");
  // The value is copied because the pointer from getenv() may no longer be valid once the
  // environment changes.
  std::string saved_home = h ? h : "";
  unsetenv("HOME");
  mkdir("project", 0755);
  // using_sandbox is not set here: with HOME missing, the project directory is enough to lead to
  // the same home as in a sandbox.
  edit_job(vm, [&](VM_JOB_OPTIONS& job) { job.project_dir = dir() + "/project"; });
  int r = vm.initialize();
  if (h) setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(vm.state.vbox_user_home, dir() + "/project/../virtualbox");
}

TEST_F(ProbeTest, VersionAndComparison) {
  use_canned_tool("4.3.12r93733\r\n");
  std::string version;
  EXPECT_EQ(vm.get_version_information(version), 0);
  EXPECT_EQ(version, "4.3.12r93733");
  // The comparison works on the stored version and does not ask the tool, so the test has to store
  // it first.
  vm.state.vbox_version = version;
  struct Case {
    int major, minor, release;
    bool newer;
  } cases[] = {{4, 3, 11, true},  {4, 2, 99, true},  {3, 9, 99, true},
               {4, 3, 12, false}, {4, 3, 13, false}, {5, 0, 0, false}};
  // True means that the stored version is newer than the arguments, strictly, with major before
  // minor before release: 4.3.12 is newer than 4.2.99 although 12 is less than 99, and it is not
  // newer than itself.
  for (const Case& c : cases) {
    EXPECT_EQ(vm.is_virtualbox_version_newer(c.major, c.minor, c.release), c.newer)
        << c.major << "." << c.minor << "." << c.release;
  }
  // Text that does not read as three numbers gives false even against 0.0.0, which a readable
  // version such as 4.3.12 would exceed.
  for (const char* text : {"", "garbage", "4.3", "4..3.1", "v4.3.12"}) {
    vm.state.vbox_version = text;
    EXPECT_FALSE(vm.is_virtualbox_version_newer(0, 0, 0)) << text;
  }
}

// The launcher of real installations prints its warnings on stdout before the version.
TEST_F(ProbeTest, VersionIsTheLineThatReadsAsOne) {
  // The kernel release in this text, 6.8.0-45, looks like a version but stands inside a line.
  // Taking the first such number anywhere in the output would return it instead of VirtualBox's
  // own.
  const std::string kernel_warning =
      "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
      "         available for the current kernel (6.8.0-45-generic) or it failed to\n"
      "         load. Please recompile the kernel module and install it by\n"
      "\n"
      "           sudo /sbin/vboxconfig\n"
      "\n"
      "         You will not be able to start VMs until this problem is fixed.\n";
  const std::string user_warning =
      "WARNING: Environment variable LOGNAME or USER does not correspond to effective user id.\n";
  struct Case {
    std::string output;
    const char* version;
    int result = 0;
  } cases[] = {
      {user_warning + "7.1.4r165100\n", "7.1.4r165100"},
      {user_warning + kernel_warning + "7.0.20r163906\n", "7.0.20r163906"},
      {kernel_warning + "6.1.50r161033\r\n", "6.1.50r161033"},
      {"6.1.50_Ubuntur161033\n", "6.1.50_Ubuntur161033"},
      {"7.0.16_BETA1r162000 \n", "7.0.16_BETA1r162000"},
      {"7.2.4\n", "7.2.4"},
      {"7.1.4r165100", "7.1.4r165100"},
      {"WARNING: 7.1.4r1 is not it\n7.1.4r165100\n", "7.1.4r165100"},
      {"  7.1.4r165100\n", ""},
      {"7.1.4r165100 and words\n", ""},
      {"7.1\n", ""},
      {"VBoxManage: error: Failed to create the VirtualBox object!\n", "", VBM_FAILED_WITHOUT_CODE},
      {"", ""},
  };
  // A failing command is retried, and this hook takes the place of the wait between attempts.
  vm.vbm_retry_sleep = [](double) {};
  for (const Case& c : cases) {
    use_canned_tool(c.output);
    // The start value shows that the string is cleared whenever no version is found, also when the
    // call fails.
    std::string version = "previous";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.get_version_information(version), c.result) << c.output;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(version, c.version) << c.output;
  }
}

// Every version profile, with the user warning and the kernel-module text on: the version is
// read, and the newer-than tests creation relies on hold.
TEST_F(ProbeTest, InitializeOnEveryProfile) {
  if (!require_vboxsim()) return;
  // The pointer is kept only to tell later whether the variable existed; its value is copied,
  // since changing the environment may invalidate what getenv() returned.
  const char* saved = getenv("USER");
  std::string user = saved ? saved : "";
  const char* saved_logname = getenv("LOGNAME");
  std::string logname = saved_logname ? saved_logname : "";
  unsetenv("USER");
  setenv("LOGNAME", "nobody_in_particular", 1);
  struct Case {
    const char* profile;
    const char* version;
  } cases[] = {{"6.1.50", "6.1.50r161033"},
               {"7.0.14", "7.0.14r161095"},
               {"7.0.20", "7.0.20r163906"},
               {"7.1.4", "7.1.4r165100"},
               {"7.2.4", "7.2.4r170995"}};
  for (const Case& c : cases) {
    vboxsim_test::write_file(home() + "/vboxsim.conf",
                             std::string("version = ") + c.profile + "\nvboxdrv = missing\n");
    // A new controller for each profile, so that a version or path from the previous round cannot
    // satisfy the checks.
    VBOX_VM fresh;
    testing::internal::CaptureStderr();
    EXPECT_EQ(fresh.initialize(), 0) << c.profile;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fresh.state.vbox_version, c.version) << c.profile;
    EXPECT_TRUE(fresh.is_virtualbox_version_newer(4, 3, 0)) << c.profile;
    EXPECT_FALSE(fresh.state.guest_additions_iso.empty()) << c.profile;
    // The launcher's warnings are in the tool's output but must not turn into messages of the
    // controller.
    EXPECT_EQ(err, "") << c.profile;
  }
  // A variable that did not exist is removed again; setting it to "" would leave a different
  // environment for later tests.
  saved ? setenv("USER", user.c_str(), 1) : unsetenv("USER");
  saved_logname ? setenv("LOGNAME", logname.c_str(), 1) : unsetenv("LOGNAME");
}

// VirtualBox's home without VBOX_USER_HOME: ~/.VirtualBox when it exists, else
// ~/.config/VirtualBox.
TEST_F(ProbeTest, HomeWithoutVboxUserHome) {
  // This output has no Guest Additions line, so initialize() finds no ISO and still returns 0.
  // What it writes to stderr about that is captured below and dropped.
  use_canned_tool("7.1.4r165100\n");
  const char* h = getenv("HOME");
  std::string saved_home = h ? h : "";
  std::string user_home = dir() + "/user";
  mkdir(user_home.c_str(), 0755);
  setenv("HOME", user_home.c_str(), 1);
  unsetenv("VBOX_USER_HOME");

  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.initialize(), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(vm.state.vbox_user_home, user_home + "/.config/VirtualBox");
  EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr) << "the environment is left alone";

  mkdir((user_home + "/.VirtualBox").c_str(), 0755);
  // A second controller, because the home is chosen in initialize() and the first one already
  // holds its choice.
  VBOX_VM legacy;
  testing::internal::CaptureStderr();
  EXPECT_EQ(legacy.initialize(), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(legacy.state.vbox_user_home, user_home + "/.VirtualBox");
  if (h) setenv("HOME", saved_home.c_str(), 1);
}

// Distribution packages come without the Guest Additions ISO: the hypervisor is still found.
TEST_F(ProbeTest, InitializeWithoutGuestAdditions) {
  if (!require_vboxsim()) return;
  configure("additions", "none");
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.initialize(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(vm.state.guest_additions_iso, "");
  EXPECT_FALSE(vm.state.vbox_version.empty());
  EXPECT_NE(err.find(" WARNING: VirtualBox reports no Guest Additions ISO image"),
            std::string::npos)
      << err;

  // A tool that fails is still a failure of initialize.
  set_faults("list systemproperties code 0x80004005 always\n");
  vm.vbm_retry_sleep = [](double) {};
  VBOX_VM failing;
  failing.vbm_retry_sleep = [](double) {};
  testing::internal::CaptureStderr();
  // The code has its top bit set, so as an int it is negative, -2147467259. Callers have to test
  // for a nonzero result, not for a positive one.
  EXPECT_EQ(failing.initialize(), static_cast<int>(0x80004005u));
  testing::internal::GetCapturedStderr();
}

TEST_F(ProbeTest, GuestAdditionsPath) {
  struct Case {
    const char* output;
    int result;
    const char* path;  // after the call; starts as "previous"
  } cases[] = {
      {"API version: 7_0\nDefault Guest Additions ISO:   /opt/vbox/additions.iso  \nOther: x\n", 0,
       "/opt/vbox/additions.iso"},
      {"Default Guest Additions ISO: /at/the/end.iso", 0, "/at/the/end.iso"},
      {"Default Guest Additions ISO:      \nOther: x\n", -161, ""},
      {"API version: 7_0\n", -161, "previous"},
      {"", -161, "previous"},
      {"VBoxManage: error: Failed to create the VirtualBox object!\n", VBM_FAILED_WITHOUT_CODE,
       "previous"},
  };
  vm.vbm_retry_sleep = [](double) {};
  for (const Case& c : cases) {
    // The row with the error message also makes the tool itself fail, through the second argument;
    // the -161 rows come from a tool that succeeds.
    use_canned_tool(c.output, c.result == VBM_FAILED_WITHOUT_CODE ? 1 : 0);
    std::string path = "previous";
    EXPECT_EQ(vm.get_guest_additions(path), c.result) << c.output;
    EXPECT_EQ(path, c.path) << c.output;
  }
}

TEST_F(ProbeTest, SlotDirectory) {
  std::string slot;
  EXPECT_TRUE(vm.get_slot_directory(slot));
  EXPECT_EQ(slot, dir());

  // Two levels, because a single file name is commonly limited to 255 bytes. They add 1 + 200 + 1
  // + 50 = 252 bytes to dir(), which takes the path over the limit.
  std::string deep = dir() + "/" + std::string(200, 'd') + "/" + std::string(50, 'e');
  std::filesystem::create_directories(deep);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  EXPECT_FALSE(vm.get_slot_directory(slot)) << "longer than 255 bytes";
  EXPECT_EQ(slot, "");

  std::string gone = dir() + "/gone";
  mkdir(gone.c_str(), 0755);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  // Once the current directory is removed it has no path any more, so getcwd() fails. The result
  // must then be false with an empty string, not the "x" from before.
  rmdir(gone.c_str());
  slot = "x";
  EXPECT_FALSE(vm.get_slot_directory(slot));
  EXPECT_EQ(slot, "");
  // Goes back to a directory that exists; from the removed one, relative paths would no longer
  // resolve.
  ASSERT_EQ(chdir(dir().c_str()), 0);
}

TEST_F(ProbeTest, SystemReadyOnCannedOutputs) {
  struct Case {
    const char* what;
    const char* output;
    bool ready;
    const char* message;  // starts as "untouched"
    std::vector<std::string> warnings;
  } cases[] = {
      {"answers", "Host Information:\nProcessor count: 4\n", true, "untouched", {}},
      {"empty output",
       "",
       false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
        "WARNING: Communication with VM Hypervisor failed.\n"}},
      {"no processor count",
       "Host Information:\n",
       false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed.\n"}},
      {"vboxdrv warning",
       "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
       "Processor count: 4\n",
       false,
       vbox::KERNEL_DRIVER_MISSING_MESSAGE,
       {"WARNING: The vboxdrv kernel module is not loaded.\n",
        "WARNING: Please update/recompile VirtualBox kernel drivers.\n",
        std::string(vbox::KERNEL_DRIVER_MISSING_MESSAGE) + "\n"}},
      // A distribution's launcher looks for the device node instead.
      {"no vboxdrv device",
       "WARNING: The character device /dev/vboxdrv does not exist.\n"
       "\t Please install the virtualbox-dkms package and the appropriate\n"
       "\t headers, most likely linux-headers-amd64.\n\n"
       "\t You will not be able to start VMs until this problem is fixed.\n"
       "Host Information:\nProcessor count: 4\n",
       false,
       vbox::KERNEL_DRIVER_MISSING_MESSAGE,
       {"WARNING: The vboxdrv kernel module is not loaded.\n",
        "WARNING: Please update/recompile VirtualBox kernel drivers.\n",
        std::string(vbox::KERNEL_DRIVER_MISSING_MESSAGE) + "\n"}},
  };
  for (const Case& c : cases) {
    use_canned_tool(c.output);
    // A ready system must leave the message alone, which the first row checks by expecting this
    // text again.
    std::string message = "untouched";
    testing::internal::CaptureStderr();
    bool ready = vm.is_system_ready(message);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ready, c.ready) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
    // Moves past each match, so the warnings have to appear in the order listed, while other text
    // may stand between them.
    size_t pos = 0;
    for (const std::string& w : c.warnings) {
      // Turns the expected text into a pattern. Dots and parentheses get a backslash, so "failed."
      // becomes "failed\." and matches only itself. In front comes a number in parentheses, a
      // colon and a blank, with the digits left open.
      std::regex line(R"(\(\d+\): )" + std::regex_replace(w, std::regex(R"([.()])"), R"(\$&)"));
      std::smatch m;
      std::string rest = err.substr(pos);
      EXPECT_TRUE(std::regex_search(rest, m, line)) << c.what << ": " << w << " in " << err;
      pos += m.position(0) + m.length(0);
    }
    // The loop checks nothing when the list is empty, so silence needs its own test.
    if (c.warnings.empty()) {
      EXPECT_EQ(err, "") << c.what;
    }
  }
}

TEST_F(ProbeTest, SystemReadyAgainstVboxsim) {
  if (!require_vboxsim()) return;
  std::string message = "untouched";
  EXPECT_TRUE(vm.is_system_ready(message));
  EXPECT_EQ(message, "untouched");

  // Both launcher wordings: the vendor's and the distribution's.
  for (const char* version : {"7.2.4", "7.2.22_Debianr175245"}) {
    configure("version", version);
    configure("vboxdrv", "missing");
    // Set again in each round, or the message from the first version would satisfy the check for
    // the second.
    message = "untouched";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm.is_system_ready(message)) << version;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, vbox::KERNEL_DRIVER_MISSING_MESSAGE) << version;
  }
}

TEST_F(ProbeTest, DefaultNetworkInterface) {
  struct Case {
    const char* output;
    int result;
    const char* iface;  // starts as "previous"
  } cases[] = {
      {"Name:            en0: Wi-Fi (AirPort)\nGUID: 1\n\nName: en1\n", 0, "en0: Wi-Fi (AirPort)"},
      {"Name:      \t  \nGUID: 1\n", -161, ""},
      {"", -161, "previous"},
  };
  for (const Case& c : cases) {
    use_canned_tool(c.output);
    std::string iface = "previous";
    EXPECT_EQ(vm.get_default_network_interface(iface), c.result) << c.output;
    EXPECT_EQ(iface, c.iface) << c.output;
  }
}

TEST_F(ProbeTest, DefaultNetworkInterfaceAgainstVboxsim) {
  if (!require_vboxsim()) return;
  // With two interfaces configured, the first in the list is the one expected.
  configure("bridged", "br0,eth1");
  std::string iface;
  EXPECT_EQ(vm.get_default_network_interface(iface), 0);
  EXPECT_EQ(iface, "br0");
}

TEST_F(ProbeTest, ExtensionPack) {
  // The pack's name alone is not enough; the output must also mention the VBoxVRDP module.
  use_canned_tool("Pack no. 0:   Oracle VM VirtualBox Extension Pack\nUsable: true\n");
  EXPECT_FALSE(vm.is_extpack_installed()) << "no VBoxVRDP";
  use_canned_tool("Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n");
  EXPECT_TRUE(vm.is_extpack_installed());
  // Name and module are both there, but the error code in the text marks the answer as a failure.
  use_canned_tool("Oracle VM VirtualBox Extension Pack VBoxVRDP (0x80004005)\n");
  EXPECT_FALSE(vm.is_extpack_installed()) << "a failed query";
  use_canned_tool("Pack no. 0:   Oracle VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n");
  EXPECT_TRUE(vm.is_extpack_installed()) << "the name from 7.1 on";
  // The same output counted as installed above; here only the tool's failure makes the difference.
  use_canned_tool("Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n", 1);
  EXPECT_FALSE(vm.is_extpack_installed()) << "the tool failed";

  if (!require_vboxsim()) return;
  // The canned tool has taken over the VBoxManage found through PATH, so vboxsim's directory is
  // put back in front for the remaining checks.
  setenv("PATH", (vboxsim_test::vboxsim_bin_dir() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_TRUE(vm.is_extpack_installed());
  configure("version", "7.1.4");
  EXPECT_TRUE(vm.is_extpack_installed()) << "7.1's name";
  configure("extpack", "none");
  EXPECT_FALSE(vm.is_extpack_installed());
}

}  // namespace
