// VBoxManage sub-commands as the wrapper uses them: the success paths, and the errors whose
// texts and codes the wrapper depends on. The VM is not started here (see vm_test.cpp).
#include <sys/stat.h>

#include <filesystem>

#include "tests/vboxsim/sim_fixture.h"

namespace vboxsim_test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Adds nothing to the fixture and only gives these tests a suite name of their own. The tests call
// Run where the status or an error text matters, Ok where the command has to succeed, and Info to
// read one value back from a machine.
class Commands : public VboxsimTest {};

TEST_F(Commands, VersionAndUsage) {
  RunResult r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  // The whole line is compared, newline included. The next run shows that VBOXSIM_VERSION replaces
  // the version for a single command.
  EXPECT_EQ(r.out, "7.0.14r161095\n");
  r = Run({"--version"}, {{"VBOXSIM_VERSION", "4.3.12r93733"}});
  EXPECT_EQ(r.out, "4.3.12r93733\n");

  // An unknown option: the command's usage, then the error line; no status code.
  r = Run({"showvminfo", "x", "--foo"});
  EXPECT_EQ(r.status, 2);
  // A find result of 0 means that the usage text opens stderr; together with the EndsWith check
  // below it fixes the order of the two parts.
  EXPECT_EQ(r.err.find("Usage:\n\nVBoxManage showvminfo <uuid|vmname>"), 0u) << r.err;
  EXPECT_THAT(r.err, EndsWith("\nVBoxManage: error: Unknown option: --foo\n"));
  // A mistake in the command line has no hexadecimal code in either stream, which sets it apart
  // from errors such as a missing machine.
  EXPECT_THAT(r.all(), Not(HasSubstr("(0x")));
  r = Run({"frobnicate"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Invalid command 'frobnicate'"));
}

TEST_F(Commands, CallsLogKeepsEveryArgumentByteForByte) {
  // The argument mixes characters that a shell would change with ones that JSON must escape, so
  // damage on either path shows up in the log.
  std::vector<std::string> args = {"showvminfo", "a \"quoted\" $HOME `x` \\ name", "--machinereadable"};
  Run(args);
  Run({"--version"});
  std::string log = ReadText(home_ + "/vboxsim-calls.log");
  // Each call is one JSON array on its own line. Quotes and backslashes gain a backslash, while
  // the dollar sign, backticks and spaces stay as they are. The -q is not in args; it is put in
  // before the call is logged.
  EXPECT_EQ(log,
            "[\"VBoxManage\",\"-q\",\"showvminfo\",\"a \\\"quoted\\\" $HOME `x` \\\\ name\","
            "\"--machinereadable\"]\n"
            "[\"VBoxManage\",\"-q\",\"--version\"]\n");
  EXPECT_THAT(ReadText(home_ + "/VBoxSVC.log"), HasSubstr("showvminfo"));
}

TEST_F(Commands, ServiceLogStaysBounded) {
  CreateVm("keldo_l", "#vboxsim-guest\nidle\n");
  // The log starts at 5 MiB, and the single command below must be enough to move it aside to
  // VBoxSVC.log.1 and leave a current log of less than 1 MiB.
  WriteText(home_ + "/VBoxSVC.log", std::string(5 << 20, 'x') + "\n");
  // An error logged while the command holds the home lock.
  RunResult r = Run({"modifyvm", "keldo_l", "--cpus", "0"}, {}, 10);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(std::filesystem::exists(home_ + "/VBoxSVC.log.1"));
  // file_size throws when the file is missing, so this also needs a new log to have been started
  // after the old one was moved.
  EXPECT_LT(std::filesystem::file_size(home_ + "/VBoxSVC.log"), 1u << 20);
}

TEST_F(Commands, ListProbesFollowTheConfiguration) {
  std::string out = Ok({"list", "hostinfo"});
  EXPECT_THAT(out, HasSubstr("Host Information:\n\nHost time: "));
  EXPECT_THAT(out, HasSubstr("Processor count: "));
  out = Ok({"list", "systemproperties"});
  // The API version is made of the first two parts of the version joined by an underscore: 7.0.14
  // gives 7_0, and 4.2.18 further down gives 4_2.
  EXPECT_THAT(out, HasSubstr("API version:                     7_0\n"));
  EXPECT_THAT(out, HasSubstr("Default Guest Additions ISO:     " + home_ +
                             "/VBoxGuestAdditions.iso\n"));
  // The path printed above has to lead to a real file, not just be a plausible text.
  EXPECT_TRUE(std::filesystem::exists(home_ + "/VBoxGuestAdditions.iso"));
  out = Ok({"list", "bridgedifs"});
  EXPECT_THAT(out, HasSubstr("Name:            eth0\nGUID:            30687465-0000-4000-8000-"));
  out = Ok({"list", "extpacks"});
  EXPECT_THAT(out, HasSubstr("Oracle VM VirtualBox Extension Pack"));
  EXPECT_THAT(out, HasSubstr("VRDE Module:  VBoxVRDP"));

  // From here on the answers come from the configuration file. The bridged value is a
  // comma-separated list, and its order is the order of the output, with a blank line between the
  // interfaces.
  SetConfig("processors = 3\nbridged = br0, wlan0\nextpack = none\nversion = 4.2.18r88780\n");
  EXPECT_THAT(Ok({"list", "hostinfo"}), HasSubstr("Processor count: 3\n"));
  out = Ok({"list", "bridgedifs"});
  EXPECT_EQ(out.find("Name:            br0"), 0u);
  EXPECT_THAT(out, HasSubstr("\n\nName:            wlan0\n"));
  EXPECT_EQ(Ok({"list", "extpacks"}), "Extension Packs: 0\n");
  EXPECT_THAT(Ok({"list", "systemproperties"}), HasSubstr("API version:                     4_2\n"));
  // An empty value means no interface, and then nothing is printed. The extension pack list
  // differs: with none installed it still prints its header with a count of 0.
  SetConfig("bridged =\n");
  EXPECT_EQ(Ok({"list", "bridgedifs"}), "");
  // The environment overrides the file.
  RunResult r = Run({"list", "hostinfo"}, {{"VBOXSIM_PROCESSORS", "7"}});
  EXPECT_THAT(r.out, HasSubstr("Processor count: 7\n"));
}

TEST_F(Commands, WarningsPrecedeEveryCommandOnStdout) {
  SetConfig("vboxdrv = missing\nwarning = WARNING: something the launcher says\n");
  RunResult r = Run({"list", "hostinfo"});
  EXPECT_EQ(r.status, 0);
  // The warnings leave stderr and the exit status untouched, so code that reads stdout has to look
  // past them to find the answer.
  EXPECT_EQ(r.err, "");
  // The configured warning comes first and the driver warning second. The text inside the
  // parentheses is not checked, so the message is matched in two pieces, and the second piece ends
  // with the first line of the command's own output.
  EXPECT_EQ(r.out.find("WARNING: something the launcher says\n"
                       "WARNING: The vboxdrv kernel module is not loaded. Either there is no "
                       "module\n         available for the current kernel ("),
            0u)
      << r.out;
  EXPECT_THAT(r.out, HasSubstr(") or it failed to\n         load. Please recompile the kernel "
                               "module and install it by\n\n           sudo /sbin/vboxconfig\n\n"
                               "         You will not be able to start VMs until this problem is "
                               "fixed.\nHost Information:\n"));
  // Before the command's own error too.
  r = Run({"showvminfo", "nosuchvm"});
  // Here the two streams are split: the warning opens stdout as before, while the failure itself
  // is reported on stderr.
  EXPECT_EQ(r.out.find("WARNING: something the launcher says\n"), 0u);
  EXPECT_THAT(r.err, HasSubstr("VBOX_E_OBJECT_NOT_FOUND"));
}

TEST_F(Commands, CreateVmMakesFolderAndRegisters) {
  std::string out = Ok({"createvm", "--name", "keldo_a", "--basefolder", slot_, "--ostype",
                        "Linux26_64", "--register"});
  // The machine folder is named after the machine, and the settings file inside it repeats the
  // name, which gives keldo_a/keldo_a.vbox under the base folder.
  EXPECT_THAT(out, HasSubstr("Virtual machine 'keldo_a' is created and registered.\nUUID: "));
  EXPECT_TRUE(std::filesystem::exists(slot_ + "/keldo_a/keldo_a.vbox"));
  EXPECT_EQ(Info("keldo_a", "name"), "keldo_a");
  // The type is given by its short identifier, Linux26_64, but is read back as a description, so
  // the two cannot be compared directly.
  EXPECT_EQ(Info("keldo_a", "ostype"), "Linux 2.6 / 3.x / 4.x (64-bit)");
  EXPECT_EQ(Info("keldo_a", "CfgFile"), slot_ + "/keldo_a/keldo_a.vbox");
  EXPECT_EQ(State("keldo_a"), "poweroff");
  std::string uuid = Info("keldo_a", "UUID");
  EXPECT_EQ(Info(uuid, "name"), "keldo_a");  // by UUID as well
  EXPECT_THAT(Ok({"list", "vms"}), HasSubstr("\"keldo_a\" {" + uuid + "}\n"));

  // The name is taken by now. The clash is reported with 0x80bb0004, the code that the media tests
  // show as VBOX_E_FILE_ERROR.
  RunResult r = Run({"createvm", "--name", "keldo_a", "--basefolder", slot_, "--register"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("already exists"));
  EXPECT_THAT(r.err, HasSubstr("(0x80bb0004)"));
  r = Run({"createvm", "--name", "keldo_b", "--basefolder", slot_, "--ostype", "Plan9", "--register"});
  EXPECT_THAT(r.err, HasSubstr("Guest OS type 'Plan9' is invalid"));
  // 0x80070057 is the standard COM code for an invalid argument.
  EXPECT_THAT(r.err, HasSubstr("(0x80070057)"));
  // A name cannot lead the machine folder out of the base folder.
  Ok({"createvm", "--name", "../escape", "--basefolder", slot_, "--register"});
  // The slash turns into an underscore, so "../escape" becomes the single folder name ".._escape"
  // below slot_.
  EXPECT_TRUE(std::filesystem::exists(slot_ + "/.._escape/.._escape.vbox"));
}

TEST_F(Commands, ShowVmInfoNotFoundTextIsExact) {
  RunResult r = Run({"showvminfo", "nosuchvm", "--machinereadable"});
  EXPECT_EQ(r.status, 1);
  // All of stderr is compared, so a change to one character in any of the three lines fails here.
  // The machine name appears only in the first line; the other two are fixed text.
  EXPECT_EQ(r.err,
            "VBoxManage: error: Could not find a registered machine named 'nosuchvm'\n"
            "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
            "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"
            "VBoxManage: error: Context: \"FindMachine(Bstr(a->argv[0]).raw(), "
            "machine.asOutParam())\" at line 2863 of file VBoxManageInfo.cpp\n");
}

TEST_F(Commands, MachineReadableEscapesQuotesAndBackslashes) {
  CreateVm("keldo_q", "#vboxsim-guest\nidle\n");
  // The description holds both characters that need escaping. In the output each gets a backslash
  // in front, so a reader that does not undo this would see the wrong text.
  Ok({"modifyvm", "keldo_q", "--description", "say \"hi\" \\ bye"});
  std::string out = Ok({"showvminfo", "keldo_q", "--machinereadable"});
  EXPECT_THAT(out, HasSubstr("description=\"say \\\"hi\\\" \\\\ bye\"\n"));
  // These three keys must open the output in exactly this order.
  EXPECT_EQ(out.find("name=\"keldo_q\"\ngroups=\"/\"\nostype="), 0u);
  // Numbers stand without quotes, while text values have them. A key that contains spaces, such as
  // the disk's below, is quoted as well.
  EXPECT_THAT(out, HasSubstr("\nmemory=128\n"));
  EXPECT_THAT(out, HasSubstr("\"Hard Disk Controller-0-0\"=\"" + slot_ + "/keldo_q.vdi\"\n"));
  EXPECT_THAT(out, HasSubstr("SharedFolderNameMachineMapping1=\"shared\"\n"));
  // The human form says the same in words.
  std::string human = Ok({"showvminfo", "keldo_q"});
  EXPECT_THAT(human, HasSubstr("State:                       powered off (since "));
}

// Runs in three stages that depend on each other: valid changes that are read back, a table of
// refused ones, and a check that the refusals left the earlier values in place.
TEST_F(Commands, ModifyVmSetsAndValidates) {
  CreateVm("keldo_m", "#vboxsim-guest\nidle\n");
  Ok({"modifyvm", "keldo_m", "--cpus", "2"});
  Ok({"modifyvm", "keldo_m", "--memory", "2048"});
  Ok({"modifyvm", "keldo_m", "--acpi", "on", "--ioapic", "on"});
  Ok({"modifyvm", "keldo_m", "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"});
  Ok({"modifyvm", "keldo_m", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"});
  Ok({"modifyvm", "keldo_m", "--usb", "off"});
  Ok({"modifyvm", "keldo_m", "--uart1", "off", "--uart2", "off"});
  Ok({"modifyvm", "keldo_m", "--lpt1", "off", "--lpt2", "off"});
  Ok({"modifyvm", "keldo_m", "--audio", "none"});
  Ok({"modifyvm", "keldo_m", "--clipboard", "disabled"});
  Ok({"modifyvm", "keldo_m", "--draganddrop", "disabled"});
  Ok({"modifyvm", "keldo_m", "--hwvirtex", "off"});
  Ok({"modifyvm", "keldo_m", "--nicspeed1", "0"});
  // A rule reads name, protocol, host address, host port, guest address, guest port. With the name
  // left empty, one is made from protocol and ports: this rule becomes tcp_8080_8080, the next one
  // tcp_5000_80.
  Ok({"modifyvm", "keldo_m", "--natpf1", ",tcp,,8080,,8080"});
  Ok({"modifyvm", "keldo_m", "--natpf1", ",tcp,127.0.0.1,5000,,80"});
  Ok({"modifyvm", "keldo_m", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
      "default", "--vrdeauthtype", "null", "--vrdeport", "5000", "--vrdeaddress", "127.0.0.1"});
  EXPECT_EQ(Info("keldo_m", "cpus"), "2");
  EXPECT_EQ(Info("keldo_m", "memory"), "2048");
  EXPECT_EQ(Info("keldo_m", "boot1"), "disk");
  EXPECT_EQ(Info("keldo_m", "cableconnected1"), "off");
  EXPECT_EQ(Info("keldo_m", "audio"), "none");
  EXPECT_EQ(Info("keldo_m", "hwvirtex"), "off");
  // Listed by name, as the tool keeps them.
  EXPECT_EQ(Info("keldo_m", "Forwarding(0)"), "tcp_5000_80,tcp,127.0.0.1,5000,,80");
  // Sorting by name puts tcp_5000_80 at index 0 although it was added second, so an index says
  // nothing about the order of adding.
  EXPECT_EQ(Info("keldo_m", "Forwarding(1)"), "tcp_8080_8080,tcp,,8080,,8080");
  EXPECT_EQ(Info("keldo_m", "vrde"), "on");
  EXPECT_EQ(Info("keldo_m", "vrdeaddress"), "127.0.0.1");

  // In this table status 2 means that the words could not be read as a request, and status 1 that
  // the request was understood but refused: --memory lots gives 2, --memory 2 gives 1.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {{"--cpus", "0"}, 1, "Invalid virtual CPU count: 0 (must be in range [1, 64])"},
      {{"--memory", "2"}, 1, "(0x80070057)"},
      {{"--memory", "lots"}, 2, "Invalid --memory argument 'lots'"},
      {{"--acpi", "maybe"}, 2, "Invalid --acpi argument 'maybe'"},
      {{"--boot1", "tape"}, 2, "Invalid --boot1 argument 'tape'"},
      {{"--nic1", "wifi"}, 2, "Invalid --nic1 argument 'wifi'"},
      {{"--natpf1", ",tcp,,8080,,8080"}, 1, "A NAT rule of this name already exists"},
      {{"--natpf1", ",tcp,,99999,,80"}, 2, "Invalid port number"},
      {{"--natpf1", "delete", "nosuch"}, 1, "A NAT rule of this name does not exist"},
      {{"--frobnicate", "1"}, 2, "Unknown option: --frobnicate"},
      {{"--memory"}, 2, "requires a value"},
      {{"--nicbandwidthgroup1", "nosuch"}, 1, "Could not find a bandwidth group named 'nosuch'"},
  };
  // The cases share one machine with the settings made above. The duplicate NAT case relies on
  // this: its unnamed rule gets the name tcp_8080_8080 again, which is already taken.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"modifyvm", "keldo_m"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.all();
    EXPECT_THAT(r.err, HasSubstr(c.text)) << c.args[0];
  }
  // A rejected command changes nothing, not even its valid options.
  Run({"modifyvm", "keldo_m", "--cpus", "4", "--memory", "1"});
  // Four CPUs would be valid alone, but the memory size of 1 is refused, so the count stays at the
  // 2 set earlier.
  EXPECT_EQ(Info("keldo_m", "cpus"), "2");
  Ok({"modifyvm", "keldo_m", "--natpf1", "delete", "tcp_8080_8080"});
  // A rule is deleted by its name, and for an unnamed rule that is the generated one.
  EXPECT_EQ(Info("keldo_m", "Forwarding(0)"), "tcp_5000_80,tcp,127.0.0.1,5000,,80");
}

// Words are read as the real tool reads them: anything starting with '-' is an option, the word
// after an option is its value whatever it looks like, and the first fault in order is reported.
TEST_F(Commands, OptionWordsReadAsTheRealTool) {
  CreateVm("keldo_w", "#vboxsim-guest\nidle\n");
  // Some rows hold two faults to show which is reported. For "--foo --log" it is the unknown
  // --foo, not the missing value of --log. A short word is not split into letters, so -lv is one
  // unknown option, and --foo=bar is reported without its value.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* error;  // the last line of stderr; "" for none
  } cases[] = {
      {{"showvminfo", "--"}, 2, "Unknown option: --"},
      {{"showvminfo", "-5"}, 2, "Unknown option: -5"},
      {{"showvminfo", "keldo_w", "---x"}, 2, "Unknown option: ---x"},
      {{"list", "-lv", "vms"}, 2, "Unknown option: -lv"},
      {{"startvm", "keldo_w", "-Eputenv"}, 2, "Unknown option: -Eputenv"},
      {{"showvminfo", "keldo_w", "--foo=bar"}, 2, "Unknown option: --foo"},
      {{"showvminfo", "keldo_w", "--help"}, 2, "Unknown option: --help"},
      {{"showvminfo", "keldo_w", "--machinereadable=yes"}, 2,
       "The option --machinereadable does not take a value"},
      {{"showvminfo", "keldo_w", "--log"}, 2, "The option --log requires a value"},
      {{"showvminfo", "--foo", "--log"}, 2, "Unknown option: --foo"},
      {{"showvminfo", "--machinereadable=1", "--foo"}, 2,
       "The option --machinereadable does not take a value"},
      {{"storagectl", "keldo_w", "--name", "--odd", "--add", "sata"}, 0, ""},
      {{"storagectl", "keldo_w", "--name=-5", "--add", "scsi"}, 0, ""},
      {{"snapshot", "keldo_w", "take", "s1", "--description="}, 0, ""},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    std::string where = c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.status, c.status) << where << "\n" << r.all();
    // An empty error marks a row that has to succeed; for those only the status is checked.
    if (*c.error != '\0') {
      EXPECT_THAT(r.err, EndsWith("VBoxManage: error: " + std::string(c.error) + "\n")) << where;
    }
  }
  std::string info = Ok({"showvminfo", "keldo_w", "--machinereadable"});
  // The controller from CreateVm holds index 0, so the two added by the table follow as 1 and 2.
  // Their names prove that "--odd" and "-5" were taken as values and not as options.
  EXPECT_THAT(info, HasSubstr("storagecontrollername1=\"--odd\""));
  EXPECT_THAT(info, HasSubstr("storagecontrollername2=\"-5\""));
}

TEST_F(Commands, RemoteDesktopNeedsTheExtensionPack) {
  CreateVm("keldo_r", "#vboxsim-guest\nidle\n");
  SetConfig("extpack = none\n");
  RunResult r = Run({"modifyvm", "keldo_r", "--vrde", "on"});
  // A missing pack counts as an object not found: status 1 with 0x80bb0001, rather than a usage
  // error with status 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("(0x80bb0001)"));
  // The refused switch must not stick, so the machine still reports remote desktop as off.
  EXPECT_EQ(Info("keldo_r", "vrde"), "off");
}

TEST_F(Commands, StorageCtlControllersAndPortCounts) {
  Ok({"createvm", "--name", "keldo_s", "--basefolder", slot_, "--register"});
  Ok({"storagectl", "keldo_s", "--name", "Hard Disk Controller", "--add", "sata", "--controller",
      "IntelAHCI", "--hostiocache", "off", "--portcount", "3"});
  Ok({"storagectl", "keldo_s", "--name", "Floppy Controller", "--add", "floppy"});
  // The type was given as IntelAHCI but comes back as IntelAhci, so the two spellings do not match
  // in a case-sensitive comparison.
  EXPECT_EQ(Info("keldo_s", "storagecontrollertype0"), "IntelAhci");
  EXPECT_EQ(Info("keldo_s", "storagecontrollerportcount0"), "3");
  // No --controller was given for the floppy; the type follows from the kind of controller.
  EXPECT_EQ(Info("keldo_s", "storagecontrollertype1"), "I82078");

  RunResult r = Run({"storagectl", "keldo_s", "--name", "Hard Disk Controller", "--add", "sata"});
  EXPECT_THAT(r.err, HasSubstr("already exists"));
  EXPECT_THAT(r.err, HasSubstr("(0x80bb000c)"));
  r = Run({"storagectl", "keldo_s", "--name", "X", "--add", "nvram"});
  EXPECT_EQ(r.status, 1);
  // Unlike a bad value in modifyvm, an unusable --add word exits with 1, not 2.
  EXPECT_THAT(r.err, HasSubstr("Invalid --add argument 'nvram'"));
  r = Run({"storagectl", "keldo_s", "--name", "Y", "--add", "ide", "--controller", "IntelAHCI"});
  EXPECT_EQ(r.status, 1);
  // The value came in through --controller, yet the message calls the option --type. Code that
  // searches for the text has to expect that name.
  EXPECT_THAT(r.err, HasSubstr("Invalid --type argument 'IntelAHCI'"));
  // This sets the count on an existing controller, as there is no --add. The value 31 is over the
  // limit and gives the invalid-argument code.
  r = Run({"storagectl", "keldo_s", "--name", "Hard Disk Controller", "--portcount", "31"});
  EXPECT_THAT(r.err, HasSubstr("(0x80070057)"));
  r = Run({"storagectl", "keldo_s", "--name", "Nope", "--remove"});
  EXPECT_THAT(r.err, HasSubstr("Could not find a storage controller named 'Nope'"));
  EXPECT_THAT(r.err, HasSubstr("(0x80bb0001)"));
  Ok({"storagectl", "keldo_s", "--name", "Floppy Controller", "--remove"});
  // Info yields an empty string for a key that is not listed, which is how the tests see that
  // something is gone.
  EXPECT_EQ(Info("keldo_s", "storagecontrollername1"), "");

  // VirtualBox 4.2 knows only --sataportcount.
  r = Run({"storagectl", "keldo_s", "--name", "Hard Disk Controller", "--portcount", "3"},
          {{"VBOXSIM_VERSION", "4.2.18r88780"}});
  // An option that this version does not know is a usage error, so the status is 2 and nothing
  // reaches the controller.
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Unknown option: --portcount"));
  r = Run({"storagectl", "keldo_s", "--name", "Hard Disk Controller", "--sataportcount", "4"},
          {{"VBOXSIM_VERSION", "4.2.18r88780"}});
  EXPECT_EQ(r.status, 0) << r.all();
  // The two calls above posed as 4.2 but worked on the same home, so the new count is visible to
  // the default version too.
  EXPECT_EQ(Info("keldo_s", "storagecontrollerportcount0"), "4");
}

TEST_F(Commands, StorageAttachMediaRules) {
  Ok({"createvm", "--name", "keldo_t", "--basefolder", slot_, "--register"});
  Ok({"storagectl", "keldo_t", "--name", "Hard Disk Controller", "--add", "ide"});
  Ok({"storagectl", "keldo_t", "--name", "Floppy Controller", "--add", "floppy"});
  std::string disk = slot_ + "/vm_image.vdi";
  WriteText(disk, "disk");
  // Fixes everything but the port and the medium, so the calls below differ only in what they
  // test. The empty --setuuid argument is passed on as a word of its own.
  auto attach = [&](const std::string& port, const std::string& medium) {
    return Run({"storageattach", "keldo_t", "--storagectl", "Hard Disk Controller", "--port", port,
                "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", medium});
  };
  RunResult r = attach("0", slot_ + "/missing.vdi");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Could not find file for the medium '" + slot_ +
                               "/missing.vdi' (VERR_FILE_NOT_FOUND)"));
  EXPECT_THAT(r.err, HasSubstr("VBOX_E_FILE_ERROR (0x80bb0004)"));
  // An IDE controller has two ports, 0 and 1, so 2 is the first number out of range.
  r = attach("2", disk);
  EXPECT_THAT(r.err, HasSubstr("The port and/or device parameter are out of range: port=2"));
  EXPECT_THAT(r.err, HasSubstr("(0x80070057)"));
  // A controller the VM lacks is an argument error: exit 1, no status code.
  r = Run({"storageattach", "keldo_t", "--storagectl", "SATA", "--port", "0", "--device", "0",
           "--type", "hdd", "--medium", disk});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "VBoxManage: error: Could not find a controller named 'SATA'\n");
  r = Run({"storageattach", "nosuchvm", "--storagectl", "Hard Disk Controller", "--port", "0",
           "--device", "0", "--type", "hdd", "--medium", disk});
  EXPECT_THAT(r.err, HasSubstr("Could not find a registered machine named 'nosuchvm'"));

  // The failed attempts above must have left port 0 free to use.
  EXPECT_EQ(attach("0", disk).status, 0);
  std::string first_uuid = Info("keldo_t", "Hard Disk Controller-ImageUUID-0-0");
  // A UUID in text form has 32 hexadecimal digits and four hyphens, 36 characters in all.
  EXPECT_EQ(first_uuid.size(), 36u);
  // --setuuid "" gives the medium a new random UUID.
  EXPECT_EQ(attach("0", disk).status, 0);
  // Attaching the same image to the same port again is accepted, but its UUID changes, so one read
  // earlier no longer fits.
  EXPECT_NE(Info("keldo_t", "Hard Disk Controller-ImageUUID-0-0"), first_uuid);
  std::string floppy = slot_ + "/floppy.img";
  WriteText(floppy, std::string(28672, '\0'));
  r = Run({"storageattach", "keldo_t", "--storagectl", "Floppy Controller", "--port", "0",
           "--device", "0", "--medium", floppy});
  EXPECT_EQ(r.status, 0) << r.all();  // the floppy controller implies --type fdd
  EXPECT_EQ(Info("keldo_t", "Floppy Controller-0-0"), floppy);

  std::string info = Ok({"showhdinfo", disk});
  EXPECT_THAT(info, HasSubstr("Location:       " + disk + "\n"));
  // The medium knows its user by name and by UUID, and both must agree with what the machine
  // itself reports.
  EXPECT_THAT(info, HasSubstr("In use by VMs:  keldo_t (UUID: " + Info("keldo_t", "UUID") + ")\n"));
  // The disk is still attached, so closing it is refused with 0x80bb000c, and --delete must not
  // have touched the file by then.
  r = Run({"closemedium", "disk", disk, "--delete"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("(0x80bb000c)"));
  EXPECT_TRUE(std::filesystem::exists(disk));
}

TEST_F(Commands, ShowHdInfoAndCloseMediumStates) {
  std::string disk = slot_ + "/loose.vdi";
  RunResult r = Run({"showhdinfo", disk});
  // A path with no file behind it is a file error, whereas the unknown UUID further down is an
  // object not found.
  EXPECT_THAT(r.err, HasSubstr("VBOX_E_FILE_ERROR"));
  WriteText(disk, "x");
  // There but never registered: the tool opens it; no machine uses it.
  r = Run({"showhdinfo", disk});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_THAT(r.out, HasSubstr("Location:       " + disk + "\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("In use by VMs:")));
  EXPECT_THAT(Ok({"list", "hdds"}), Not(HasSubstr(disk)));  // opened for the query only
  r = Run({"showhdinfo", "0c3f6c1e-0d7a-4c2e-9b8e-3f1f0a6b2d11"});
  EXPECT_THAT(r.err, HasSubstr("VBOX_E_OBJECT_NOT_FOUND"));  // an unknown UUID is no file

  CreateVm("keldo_h", "#vboxsim-guest\nidle\n");
  std::string vm_disk = slot_ + "/keldo_h.vdi";
  // Removing the controller detaches its disk but leaves the disk registered, the state that the
  // next query needs.
  Ok({"storagectl", "keldo_h", "--name", "Hard Disk Controller", "--remove"});
  std::string info = Ok({"showhdinfo", vm_disk});
  EXPECT_THAT(info, Not(HasSubstr("(UUID: ")));  // registered, attached to nothing
  // A new copy of the image under the same name no longer matches the registration.
  std::filesystem::remove(vm_disk);
  // Only the content changes. The path still finds the old registration, and the comparison with
  // it then fails.
  WriteText(vm_disk, "#vboxsim-guest\nidle\n# a different image\n");
  r = Run({"showhdinfo", vm_disk});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("does not match the value"));
  EXPECT_THAT(r.err, HasSubstr("VBOX_E_FILE_ERROR"));

  // Without --delete this only drops the registration. It works even though the image no longer
  // matches, and it is the way out of that state.
  Ok({"closemedium", "disk", vm_disk});
  EXPECT_TRUE(std::filesystem::exists(vm_disk));
  // The file is still there, but closing needs a registration, so a second close finds no object.
  r = Run({"closemedium", "disk", vm_disk});
  EXPECT_THAT(r.err, HasSubstr("VBOX_E_OBJECT_NOT_FOUND"));
  // --delete removes the file as well.
  Ok({"storagectl", "keldo_h", "--name", "Hard Disk Controller", "--add", "ide"});
  // Attaching registers the image again, which closemedium needs in order to find it.
  Ok({"storageattach", "keldo_h", "--storagectl", "Hard Disk Controller", "--port", "0",
      "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", vm_disk});
  // The disk has to be detached before it is closed, since a medium in use is refused.
  Ok({"storagectl", "keldo_h", "--name", "Hard Disk Controller", "--remove"});
  Ok({"closemedium", "disk", vm_disk, "--delete"});
  EXPECT_FALSE(std::filesystem::exists(vm_disk));
}

TEST_F(Commands, UnregisterDeleteRemovesFilesAndAttachedDisks) {
  std::string disk = CreateVm("keldo_u", "#vboxsim-guest\nidle\n");
  // The second machine is the counterexample: its disk is detached before the machine is deleted,
  // so the file has to survive.
  std::string kept = CreateVm("keldo_k", "#vboxsim-guest\nidle\n");
  Ok({"storagectl", "keldo_k", "--name", "Hard Disk Controller", "--remove"});
  Ok({"unregistervm", "keldo_u", "--delete"});
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/keldo_u"));
  EXPECT_FALSE(std::filesystem::exists(disk));  // still attached, so deleted with the VM
  RunResult r = Run({"showvminfo", "keldo_u"});
  EXPECT_THAT(r.err, HasSubstr("VBOX_E_OBJECT_NOT_FOUND"));
  Ok({"unregistervm", "keldo_k", "--delete"});
  EXPECT_TRUE(std::filesystem::exists(kept));  // detached first: the wrapper's order
  EXPECT_EQ(Ok({"list", "vms"}), "");

  // A machine whose slot was removed is inaccessible: unknown by name, removable by UUID.
  CreateVm("keldo_gone", "#vboxsim-guest\nidle\n");
  // Read the UUID while the folder still exists; afterwards the name no longer finds the machine.
  std::string uuid = Info("keldo_gone", "UUID");
  std::filesystem::remove_all(slot_ + "/keldo_gone");
  // The entry stays in the list under a placeholder instead of its name, so a search of the list
  // by name would miss it.
  EXPECT_EQ(Ok({"list", "vms"}), "\"<inaccessible>\" {" + uuid + "}\n");
  EXPECT_THAT(Run({"showvminfo", "keldo_gone"}).err, HasSubstr("VBOX_E_OBJECT_NOT_FOUND"));
  Ok({"unregistervm", uuid});
  EXPECT_EQ(Ok({"list", "vms"}), "");
}

TEST_F(Commands, RegisterVmBringsMachineBackWithSnapshots) {
  std::string disk = CreateVm("keldo_g", "#vboxsim-guest\nidle\n");
  // The snapshot is taken before unregistering, so that its return below proves it was kept in the
  // machine's own files.
  Ok({"snapshot", "keldo_g", "take", "keldo_0"});
  std::string uuid = Info("keldo_g", "UUID");
  Ok({"unregistervm", "keldo_g"});
  EXPECT_EQ(Ok({"list", "vms"}), "");
  std::string cfg = slot_ + "/keldo_g/keldo_g.vbox";
  // Without --delete the settings file must survive. The rest of the test depends on it, so a
  // missing file ends the test here.
  ASSERT_TRUE(std::filesystem::exists(cfg));
  Ok({"registervm", cfg});
  // Registering restores the old identity and does not create a new machine: the same UUID and the
  // same current snapshot.
  EXPECT_EQ(Info("keldo_g", "UUID"), uuid);
  EXPECT_EQ(Info("keldo_g", "CurrentSnapshotName"), "keldo_0");
  RunResult r = Run({"registervm", cfg});
  // A machine that is already registered cannot be registered a second time.
  EXPECT_EQ(r.status, 1);
  r = Run({"registervm", slot_ + "/nope/nope.vbox"});
  EXPECT_THAT(r.err, HasSubstr("VBOX_E_FILE_ERROR"));

  // With a fresh home the disk comes back with the machine.
  std::string other_home = dir_ + "/home2";
  std::filesystem::create_directories(other_home);
  r = Run({"registervm", cfg}, {{"VBOX_USER_HOME", other_home}});
  EXPECT_EQ(r.status, 0) << r.all();
  r = Run({"showhdinfo", disk}, {{"VBOX_USER_HOME", other_home}});
  EXPECT_THAT(r.out, HasSubstr("In use by VMs:  keldo_g (UUID: " + uuid + ")"));
}

TEST_F(Commands, SnapshotListAndDeleteWhilePoweredOff) {
  CreateVm("keldo_n", "#vboxsim-guest\nidle\n");
  RunResult r = Run({"snapshot", "keldo_n", "list"});
  // An empty list counts as a failure by its status, yet the message goes to stdout, so a caller
  // that looks only at stderr would miss the reason.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "This machine does not have any snapshots\n");
  std::string a = Ok({"snapshot", "keldo_n", "take", "keldo_600"});
  EXPECT_THAT(a, HasSubstr("Snapshot taken. UUID: "));
  Ok({"snapshot", "keldo_n", "take", "keldo_1200"});
  std::string list = Ok({"snapshot", "keldo_n", "list"});
  // The keys follow the depth in the tree: the root snapshot has no suffix, and its child gets -1.
  std::string u1 = Info("keldo_n", "SnapshotUUID"), u2 = Info("keldo_n", "SnapshotUUID-1");
  // Each level is indented by three more spaces, and the asterisk marks the current snapshot, here
  // the one taken last.
  EXPECT_EQ(list, "   Name: keldo_600 (UUID: " + u1 + ")\n      Name: keldo_1200 (UUID: " + u2 +
                      ") *\n");
  Ok({"snapshot", "keldo_n", "delete", u1});
  // Deleting the parent moves its child up to the root: the indent shrinks from six spaces to
  // three, while UUID and asterisk stay.
  EXPECT_EQ(Ok({"snapshot", "keldo_n", "list"}), "   Name: keldo_1200 (UUID: " + u2 + ") *\n");
  r = Run({"snapshot", "keldo_n", "delete", u1});
  // A snapshot that is already deleted is an error with a code, so a repeated delete does not pass
  // as success.
  EXPECT_THAT(r.err, HasSubstr("VBOX_E_OBJECT_NOT_FOUND"));
  // Restoring an offline snapshot leaves the machine powered off.
  Ok({"snapshot", "keldo_n", "restorecurrent"});
  EXPECT_EQ(State("keldo_n"), "poweroff");
  // This removes the last snapshot, this time by name instead of by UUID, and sets up the case
  // without snapshots below.
  Ok({"snapshot", "keldo_n", "delete", "keldo_1200"});
  // Without snapshots the real tool answers on stdout, exit 1, with no error line or code.
  r = Run({"snapshot", "keldo_n", "restorecurrent"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "This machine does not have any snapshots\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(State("keldo_n"), "poweroff");
  // A snapshot named but not there keeps its error and code.
  r = Run({"snapshot", "keldo_n", "restore", "keldo_600"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Could not find a snapshot named 'keldo_600'"));
  EXPECT_THAT(r.err, HasSubstr("(0x80bb0001)"));
}

TEST_F(Commands, BandwidthCtlAndSharedFolder) {
  CreateVm("keldo_w", "#vboxsim-guest\nidle\n");
  // The limit is listed in the unit it was given in: 1024G comes back as 1024 Gbytes, not as a
  // larger unit.
  Ok({"bandwidthctl", "keldo_w", "add", "keldo_w_net", "--type", "network", "--limit", "1024G"});
  EXPECT_EQ(Ok({"bandwidthctl", "keldo_w", "list"}),
            "Name: 'keldo_w_net', Type: Network, Limit: 1024 Gbytes/sec\n");
  // Changes the existing group in place; adding the name again, as tried below, is refused as
  // already in use.
  Ok({"bandwidthctl", "keldo_w", "set", "keldo_w_net", "--limit", "512K"});
  EXPECT_EQ(Ok({"bandwidthctl", "keldo_w", "list"}),
            "Name: 'keldo_w_net', Type: Network, Limit: 512 Kbytes/sec\n");
  RunResult r = Run({"bandwidthctl", "keldo_w", "add", "keldo_w_net", "--type", "network",
                     "--limit", "1G"});
  EXPECT_THAT(r.err, HasSubstr("(0x80bb000c)"));
  r = Run({"bandwidthctl", "keldo_w", "remove", "nosuch"});
  EXPECT_THAT(r.err, HasSubstr("(0x80bb0001)"));
  // A group that an adapter uses cannot be removed until the adapter lets go of it.
  Ok({"modifyvm", "keldo_w", "--nicbandwidthgroup1", "keldo_w_net"});
  EXPECT_EQ(Info("keldo_w", "nicbandwidthgroup1"), "keldo_w_net");
  r = Run({"bandwidthctl", "keldo_w", "remove", "keldo_w_net"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("The bandwidth group 'keldo_w_net' is currently in use"));
  EXPECT_THAT(r.err, HasSubstr("(0x80bb000c)"));
  Ok({"modifyvm", "keldo_w", "--nicbandwidthgroup1", "none"});
  // The word none clears the setting, and the key then reads as empty rather than as "none".
  EXPECT_EQ(Info("keldo_w", "nicbandwidthgroup1"), "");
  Ok({"bandwidthctl", "keldo_w", "remove", "keldo_w_net"});
  EXPECT_EQ(Ok({"bandwidthctl", "keldo_w", "list"}), "");

  r = Run({"sharedfolder", "add", "keldo_w", "--name", "shared", "--hostpath", slot_ + "/shared"});
  // The folder named shared comes with the machine from CreateVm, so adding it again is a clash.
  EXPECT_THAT(r.err, HasSubstr("already exists"));
  r = Run({"sharedfolder", "add", "keldo_w", "--name", "rel", "--hostpath", "relative/path"});
  // The host path must be absolute.
  EXPECT_THAT(r.err, HasSubstr("is not absolute"));
  Ok({"sharedfolder", "remove", "keldo_w", "--name", "shared"});
  // With its only folder gone, the first mapping key is no longer listed.
  EXPECT_EQ(Info("keldo_w", "SharedFolderNameMachineMapping1"), "");
}

TEST_F(Commands, RunningOnlyCommandsOnAPoweredOffMachine) {
  CreateVm("keldo_o", "#vboxsim-guest\nidle\n");
  // The first element spells out its type because the compiler cannot deduce one from nested
  // braces alone; the others follow it.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"controlvm", "keldo_o", "pause"},
        {"controlvm", "keldo_o", "poweroff"},
        {"controlvm", "keldo_o", "setlinkstate1", "on"},
        {"debugvm", "keldo_o", "statistics", "--pattern", "/Devices/*/TransmitBytes"}}) {
    RunResult r = Run(args);
    // Element 2 is the request itself, such as pause, which tells the cases apart in a failure
    // message.
    EXPECT_EQ(r.status, 1) << args[2];
    // Like the real tool: no status code, so the wrapper's runner sees success.
    EXPECT_EQ(r.err, "VBoxManage: error: Machine 'keldo_o' is not currently running.\n") << args[2];
  }
  // The running VM is looked for before the request is read.
  RunResult r = Run({"controlvm", "keldo_o", "explode"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "VBoxManage: error: Machine 'keldo_o' is not currently running.\n");
}

}  // namespace
}  // namespace vboxsim_test
