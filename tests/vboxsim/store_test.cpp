// The stand-in's own files: machine settings and registry round trips, faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "standins/vboxsim/faults.h"
#include "standins/vboxsim/settings.h"
#include "standins/vboxsim/store.h"
#include "standins/vboxsim/util.h"

namespace vboxsim {
namespace {

// A home in a fresh temporary directory, removed afterwards.
struct ScratchHome {
  Home home;
  ScratchHome() {
    char tmpl[] = "/tmp/vboxsim-store-XXXXXX";
    // mkdtemp edits tmpl in place. If it fails, the home points at a path that should not exist,
    // so later writes fail the test and don't land in some other directory.
    home.dir = mkdtemp(tmpl) != nullptr ? tmpl : "/nonexistent";
  }
  ~ScratchHome() { std::filesystem::remove_all(home.dir); }
};

// Values as argv can carry them (anything but a NUL byte) come back byte for byte.
TEST(Store, AwkwardValuesRoundTrip) {
  // The values mix XML markup characters, line breaks and tabs that an XML reader would turn into
  // blanks if left raw in an attribute, multi-byte UTF-8, and outer blanks that must not be
  // trimmed. The last one already looks escaped: "&amp;" has to come back as those five
  // characters, not as "&".
  const std::string values[] = {"", "plain", "a \"quoted\" <tag> & 'apos'", "line\nfeed\ttab\rcr",
                                "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \x7f", "trailing space ",
                                "  leading", "&amp; &#x41; ]]>"};
  Machine m;
  m.uuid = NewUuid();
  for (size_t i = 0; i < std::size(values); i++) {
    // Keys k0 to k7 keep the values apart, so the single map comparison below covers all eight.
    m.hw.settings["k" + std::to_string(i)] = values[i];
  }
  // The name is stored apart from the settings map, so it needs its own check.
  m.name = values[2];
  Machine back;
  std::string error;
  ASSERT_TRUE(MachineFromText(MachineToText(m), "/slot/x/x.vbox", &back, &error)) << error;
  EXPECT_EQ(back.hw.settings, m.hw.settings);
  EXPECT_EQ(back.name, m.name);
}

// A settings file and a registry as earlier versions of the stand-in wrote them (hexadecimal
// character references, no space before "/>") still load: kept homes and slots rely on it.
TEST(Store, LoadsFilesOfTheEarlierWriter) {
  // The text is spelled out and not produced by MachineToText, because a round trip would follow
  // any change in the writer and could not show that old files still load.
  const std::string machine =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<VirtualBox xmlns=\"http://www.virtualbox.org/\" version=\"1.19-linux\" vboxsim=\"1\">\n"
      "  <Machine uuid=\"5c3f6c1e-0d7a-4c2e-9b8e-3f1f0a6b2d11\" name=\"keldo_&quot;x&quot;\" "
      "osType=\"Linux26_64\" hardwareUuid=\"5c3f6c1e-0d7a-4c2e-9b8e-3f1f0a6b2d11\" "
      "state=\"saved\" stateChangeTime=\"1700000000.250000000\" stateFile=\"Snapshots/a.sav\" "
      "currentSnapshot=\"\" lockedUntil=\"0.000000000\">\n"
      "    <Hardware>\n"
      "      <Setting key=\"description\" value=\"two&#x0a;lines&#x09;&lt;&amp;&gt;\"/>\n"
      "      <StorageController name=\"Hard Disk Controller\" bus=\"ide\" model=\"PIIX4\" "
      "portCount=\"2\" hostIoCache=\"false\" bootable=\"true\">\n"
      "        <Attachment port=\"0\" device=\"0\" type=\"hdd\" "
      "medium=\"8d1e2c3b-0000-4000-8000-000000000001\" location=\"/slot/vm image.vdi\"/>\n"
      "      </StorageController>\n"
      "    </Hardware>\n"
      "    <Session pid=\"1234\" startTicks=\"18446744073709551615\" state=\"running\" "
      "token=\"t\" spawnTime=\"1.500000000\" restoreFrom=\"\"/>\n"
      "  </Machine>\n"
      "</VirtualBox>\n";
  Machine m;
  std::string error;
  ASSERT_TRUE(MachineFromText(machine, "/slot/x/x.vbox", &m, &error)) << error;
  EXPECT_EQ(m.name, "keldo_\"x\"");
  EXPECT_EQ(m.state, "saved");
  EXPECT_DOUBLE_EQ(m.state_change_time, 1700000000.25);
  // &#x0a; and &#x09; are the hexadecimal references for newline and tab.
  EXPECT_EQ(m.hw.settings["description"], "two\nlines\t<&>");
  ASSERT_EQ(m.hw.controllers.size(), 1u);
  EXPECT_EQ(m.hw.controllers[0].port_count, 2);
  EXPECT_FALSE(m.hw.controllers[0].host_io_cache);
  EXPECT_EQ(m.hw.controllers[0].attachments.at(0).location, "/slot/vm image.vdi");
  ASSERT_TRUE(m.session.has_value());
  // This is 2^64 - 1, the largest uint64_t. Parsing it as a signed number or a double would not
  // give it back.
  EXPECT_EQ(m.session->start_ticks, 18446744073709551615ull);

  // LoadRegistry takes a home and not a text, so this half needs a real file on disk.
  ScratchHome scratch;
  const Home& home = scratch.home;
  ASSERT_TRUE(WriteFileAtomic(home.Registry(),
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<VirtualBox xmlns=\"http://www.virtualbox.org/\" "
                              "version=\"1.19-linux\" vboxsim=\"1\">\n"
                              "  <Global>\n"
                              "    <MachineRegistry>\n"
                              "      <MachineEntry uuid=\"5c3f6c1e-0d7a-4c2e-9b8e-3f1f0a6b2d11\" "
                              "name=\"keldo_x\" src=\"/slot/x/x.vbox\"/>\n"
                              "    </MachineRegistry>\n"
                              "    <MediaRegistry>\n"
                              "      <Medium uuid=\"8d1e2c3b-0000-4000-8000-000000000001\" "
                              "location=\"/slot/vm image.vdi\" device=\"hdd\" format=\"VDI\" "
                              "inode=\"42\" size=\"1024\" mtime=\"1700000000123456789\"/>\n"
                              "    </MediaRegistry>\n"
                              "  </Global>\n"
                              "</VirtualBox>\n"));
  Registry reg;
  ASSERT_TRUE(LoadRegistry(home, &reg, &error)) << error;
  ASSERT_EQ(reg.machines.size(), 1u);
  EXPECT_EQ(reg.machines[0].settings_file, "/slot/x/x.vbox");
  ASSERT_EQ(reg.media.size(), 1u);
  // Nanosecond times of this size lie far above 2^53, where doubles are 256 apart, so the value
  // must be read as an integer to keep its last digits.
  EXPECT_EQ(reg.media[0].identity.mtime_ns, 1700000000123456789);
  EXPECT_EQ(reg.media[0].location, "/slot/vm image.vdi");
}

// A torn or foreign file is an error, never an empty machine or registry.
TEST(Store, RejectsDamagedFiles) {
  Machine good;
  good.uuid = NewUuid();
  std::string text = MachineToText(good);
  // In order: empty, not XML, cut in half, an attribute whose quote never closes, a closing tag
  // that doesn't match, a wrong root element, and a well-formed file whose uuid is malformed.
  const std::string bad[] = {"",
                             "garbage",
                             text.substr(0, text.size() / 2),
                             "<VirtualBox><Machine uuid=\"x></Machine></VirtualBox>",
                             "<VirtualBox><Machine></Global></VirtualBox>",
                             "<Other><Machine/></Other>",
                             "<VirtualBox><Machine uuid=\"not-a-uuid\"/></VirtualBox>"};
  for (const std::string& t : bad) {
    // A fresh machine and error for each text, so a message left by an earlier one can't satisfy
    // the check that the error is filled in.
    Machine m;
    std::string error;
    EXPECT_FALSE(MachineFromText(t, "/slot/x/x.vbox", &m, &error)) << t;
    EXPECT_FALSE(error.empty()) << t;
  }
  ScratchHome scratch;
  const Home& home = scratch.home;
  Registry reg;
  reg.machines.push_back({good.uuid, "keldo_x", "/slot/x/x.vbox"});
  ASSERT_TRUE(SaveRegistry(home, reg));
  std::string saved;
  ASSERT_TRUE(ReadFile(home.Registry(), &saved));
  // 20 bytes is more than the 13 of "</VirtualBox>", so the root element is left open, as after a
  // write that stopped early.
  ASSERT_TRUE(WriteFileAtomic(home.Registry(), saved.substr(0, saved.size() - 20)));
  std::string error;
  // reg still holds the entry saved above, so the return value is what tells failure here, not an
  // empty list.
  EXPECT_FALSE(LoadRegistry(home, &reg, &error));
  // The message has to name the file, so that whoever sees it knows which one is damaged.
  EXPECT_THAT(error, testing::HasSubstr("VirtualBox.xml"));
}

// Puts at least one entry in each list used here, so that a field the writer or reader drops shows
// up in the comparisons. A new field needs a value here and a check below, since machines are not
// compared as a whole.
TEST(Store, MachineSettingsRoundTrip) {
  Machine m;
  m.uuid = NewUuid();
  m.name = "keldo_\"x\" & <y>";
  m.os_type = "Linux26_64";
  m.hw.settings["memory"] = "2048";
  m.hw.settings["description"] = "multi\nline \"desc\"";
  StorageController c;
  c.name = "Hard Disk Controller";
  c.bus = "sata";
  c.model = "IntelAHCI";
  c.port_count = 3;
  c.host_io_cache = false;
  // Filled by position: port, device, type, medium uuid, location. The blank in the path is
  // deliberate.
  c.attachments.push_back({0, 0, "hdd", NewUuid(), "/slot/vm image.vdi"});
  m.hw.controllers.push_back(c);
  m.hw.shared_folders.push_back({"shared", "/slot/shared", true, false});
  // 1ull << 40 is 1024 x 2^30, the number that "1024G" stands for. It doesn't fit in 32 bits, so a
  // narrower type on the way would show.
  m.hw.bandwidth_groups.push_back({"keldo_x_net", "network", 1ull << 40, "1024G"});
  m.hw.nat_rules.push_back({1, "tcp_80_80", "tcp", "127.0.0.1", 8080, "", 80});
  Snapshot s;
  s.uuid = NewUuid();
  s.name = "keldo_600";
  s.state_file = "Snapshots/{x}.sav";
  // The copy is taken after the hardware is filled in, so the snapshot carries a controller of its
  // own. The check on snapshots[0].hw below depends on this order.
  s.hw = m.hw;
  m.snapshots.push_back(s);
  // The current snapshot is a reference by uuid, not by name or position.
  m.current_snapshot = s.uuid;
  // By position: pid, start ticks, state, token, spawn time, restore file.
  m.session = Session{1234, 99, "paused", "tok", 1.5, ""};
  m.start_result = {"tok", true, false, "VERR_X", false};

  Machine back;
  std::string error;
  ASSERT_TRUE(MachineFromText(MachineToText(m), "/slot/x/x.vbox", &back, &error)) << error;
  EXPECT_EQ(back.name, m.name);
  EXPECT_EQ(back.hw.settings, m.hw.settings);
  ASSERT_EQ(back.hw.controllers.size(), 1u);
  EXPECT_EQ(back.hw.controllers[0].port_count, 3);
  EXPECT_FALSE(back.hw.controllers[0].host_io_cache);
  EXPECT_EQ(back.hw.controllers[0].attachments[0].location, "/slot/vm image.vdi");
  EXPECT_EQ(back.hw.bandwidth_groups[0].limit, 1ull << 40);
  EXPECT_EQ(back.hw.nat_rules[0].host_port, 8080);
  // A fatal check on the size comes first because indexing an empty vector is undefined.
  ASSERT_EQ(back.snapshots.size(), 1u);
  EXPECT_EQ(back.snapshots[0].hw.controllers.size(), 1u);
  EXPECT_EQ(back.current_snapshot, s.uuid);
  ASSERT_TRUE(back.session.has_value());
  EXPECT_EQ(back.session->pid, 1234);
  EXPECT_EQ(back.session->state, "paused");
  EXPECT_EQ(back.start_result.message, "VERR_X");
}

// A machine's state depends on whether its session's process still lives. EffectiveState reports
// the result, and ReapDeadSession also stores it in the machine and drops the session.
TEST(Store, DeadSessionIsAborted) {
  Machine m;
  m.settings_file = "/nonexistent/x/x.vbox";
  // The pid is above the largest that Linux hands out (4194304), so no process can have it. The
  // spawn time is now, which shows that a session with a pid gets no grace for being young.
  m.session = Session{999999999, 1, "running", "t", WallSeconds(), ""};
  EXPECT_EQ(EffectiveState(m), "aborted");
  EXPECT_TRUE(ReapDeadSession(&m));
  EXPECT_FALSE(m.session.has_value());
  EXPECT_EQ(m.state, "aborted");
  // A session that startvm has just opened (no pid yet) counts as alive for a while.
  m.session = Session{0, 0, "starting", "t", WallSeconds(), ""};
  EXPECT_EQ(EffectiveState(m), "starting");
  // With pid 0 there is no process to look up, so age decides: an hour is past the grace period
  // and the start counts as failed.
  m.session->spawn_time = WallSeconds() - 3600;
  EXPECT_EQ(EffectiveState(m), "aborted");
}

TEST(Settings, NatRulesAndLimits) {
  NatRule r;
  std::string error;
  // The fields are name, protocol, host address, host port, guest address, guest port. An empty
  // name is built from protocol and ports, here "tcp_5000_80".
  ASSERT_TRUE(ParseNatRule(",tcp,127.0.0.1,5000,,80", 1, &r, &error));
  EXPECT_EQ(r.name, "tcp_5000_80");
  EXPECT_EQ(r.host_ip, "127.0.0.1");
  ASSERT_TRUE(ParseNatRule("web,TCP,,8080,,8080", 1, &r, &error));
  EXPECT_EQ(r.name, "web");
  // The protocol is accepted in capitals but stored in lower case.
  EXPECT_EQ(r.proto, "tcp");
  // Refused in turn: host port 0, an unknown protocol, an address part above 255, too few fields,
  // and an empty rule.
  for (const char* bad : {",tcp,,0,,80", ",icmp,,1,,1", ",tcp,999.1.1.1,1,,1", "tcp,1,2", ""}) {
    EXPECT_FALSE(ParseNatRule(bad, 1, &r, &error)) << bad;
  }
  uint64_t v;
  ASSERT_TRUE(ParseBandwidthLimit("1024G", &v));
  // Suffixes count in powers of 1024: "1024G" is 1024 x 2^30 and "512K" is 524288.
  EXPECT_EQ(v, 1024ull << 30);
  ASSERT_TRUE(ParseBandwidthLimit("512K", &v));
  EXPECT_EQ(v, 512u * 1024);
  ASSERT_TRUE(ParseBandwidthLimit("10", &v));
  // A bare number counts in decimal millions, unlike the suffixed forms, so "10" gives 10000000
  // and not 10485760.
  EXPECT_EQ(v, 10u * 1000 * 1000);
  EXPECT_FALSE(ParseBandwidthLimit("10X", &v));
  // A suffix without digits is an error, not zero.
  EXPECT_FALSE(ParseBandwidthLimit("K", &v));
}

TEST(Faults, RulesParse) {
  // A rule reads: subcommand, optional substring, action, the action's own argument if it takes
  // one, then an optional count or "always". The argument comes before the count: in "code
  // 0x80bb0003 2" the count is 2, while in "hang 2.5" the number belongs to hang and the count
  // stays 1.
  struct Case {
    const char* line;
    bool ok;
    const char* sub;
    const char* substring;
    FaultAction action;
    int64_t count;
    bool always;
  } cases[] = {
      {"controlvm pause lock", true, "controlvm", "pause", FaultAction::kLock, 1, false},
      {"* svc 3", true, "*", "", FaultAction::kSvc, 3, false},
      {"snapshot restorecurrent rpc always", true, "snapshot", "restorecurrent", FaultAction::kRpc,
       1, true},
      {"showvminfo code 0x80bb0003 2", true, "showvminfo", "", FaultAction::kCode, 2, false},
      {"list hostinfo hang 2.5", true, "list", "hostinfo", FaultAction::kHang, 1, false},
      {"list empty", true, "list", "", FaultAction::kEmpty, 1, false},
      {"list garbage", true, "list", "", FaultAction::kGarbage, 1, false},
      {"startvm starterr VERR_VMX_NO_VMX", true, "startvm", "", FaultAction::kStartErr, 1, false},
      {"# comment", false, "", "", FaultAction::kLock, 0, false},
      {"controlvm", false, "", "", FaultAction::kLock, 0, false},
      {"controlvm pause explode", false, "", "", FaultAction::kLock, 0, false},
      {"showvminfo code nothex", false, "", "", FaultAction::kLock, 0, false},
      {"list hang", false, "", "", FaultAction::kLock, 0, false},
      {"list lock 3 extra", false, "", "", FaultAction::kLock, 0, false},
  };
  for (const Case& c : cases) {
    FaultRule r;
    ASSERT_EQ(ParseFaultRule(c.line, &r), c.ok) << c.line;
    // For a refused line the remaining columns are filler and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(r.subcommand, c.sub) << c.line;
    EXPECT_EQ(r.substring, c.substring) << c.line;
    EXPECT_EQ(r.action, c.action) << c.line;
    EXPECT_EQ(r.always, c.always) << c.line;
    // With "always" the count has no bearing on the test, so its value is left unchecked.
    if (!c.always) {
      EXPECT_EQ(r.count, c.count) << c.line;
    }
  }
  FaultRule r;
  ASSERT_TRUE(ParseFaultRule("showvminfo code 0x80bb0003", &r));
  EXPECT_EQ(r.code, 0x80bb0003u);
  ASSERT_TRUE(ParseFaultRule("controlvm pause lock", &r));
  // The substring may sit in any argument, here the second. The two refusals below change one
  // thing each: first the argument, then the subcommand.
  EXPECT_TRUE(FaultMatches(r, "controlvm", {"keldo_x", "pause"}));
  EXPECT_FALSE(FaultMatches(r, "controlvm", {"keldo_x", "resume"}));
  EXPECT_FALSE(FaultMatches(r, "showvminfo", {"pause"}));
  ASSERT_TRUE(ParseFaultRule("* starterr VERR_X", &r));
  EXPECT_FALSE(FaultMatches(r, "showvminfo", {"x"}));  // start faults only hit startvm
  EXPECT_TRUE(FaultMatches(r, "startvm", {"x"}));
}

TEST(Util, PathsAndNames) {
  // ".." removes "b", while "." and the empty part between the two slashes are dropped. At the
  // root ".." has nothing to remove, so "/.." stays "/".
  EXPECT_EQ(AbsolutePath("/a/b/../c/./d//e"), "/a/c/d/e");
  EXPECT_EQ(AbsolutePath("/.."), "/");
  EXPECT_EQ(SanitizeFileName("a/b:c"), "a_b_c");
  // The prefix keeps the result from naming the parent directory, and an empty name becomes "_" so
  // that there is always something to create.
  EXPECT_EQ(SanitizeFileName(".."), "_..");
  EXPECT_EQ(SanitizeFileName(""), "_");
  EXPECT_TRUE(GlobMatch("/Devices/*/TransmitBytes", "/Devices/E1k0/TransmitBytes"));
  EXPECT_FALSE(GlobMatch("/Devices/*/TransmitBytes", "/Devices/E1k0/ReceiveBytes"));
  EXPECT_TRUE(GlobMatch("*", ""));
  EXPECT_EQ(JsonStringArray({"a\"b\\c", "\n", "\xc3\xa9", "\xff"}),
            "[\"a\\\"b\\\\c\",\"\\u000a\",\"\xc3\xa9\",\"\\u00ff\"]");
  std::string u;
  // Braces are removed and letters lowered, so that both spellings of a uuid compare equal as
  // strings.
  EXPECT_TRUE(NormalizeUuid("{5C3F6C1E-0D7A-4C2E-9B8E-3F1F0A6B2D11}", &u));
  EXPECT_EQ(u, "5c3f6c1e-0d7a-4c2e-9b8e-3f1f0a6b2d11");
  // A machine name that merely contains the start of a uuid must not be taken for one.
  EXPECT_FALSE(NormalizeUuid("keldo_5c3f6c1e", &u));
}

}  // namespace
}  // namespace vboxsim
