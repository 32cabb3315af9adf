// The stand-in's own files: XML subset, machine settings and registry round trips, faults.
#include <gtest/gtest.h>

#include "standins/vboxsim/faults.h"
#include "standins/vboxsim/settings.h"
#include "standins/vboxsim/store.h"
#include "standins/vboxsim/util.h"
#include "standins/vboxsim/xml_lite.h"

namespace vboxsim {
namespace {

TEST(XmlLite, AwkwardAttributeValuesRoundTrip) {
  const std::string values[] = {"", "plain", "a \"quoted\" <tag> & 'apos'", "line\nfeed\ttab",
                                "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", std::string("nul\0byte", 8),
                                "trailing space "};
  XmlNode root("Root");
  for (size_t i = 0; i < std::size(values); i++) {
    root.Add("Item").Set("v", values[i]).SetInt("i", static_cast<long long>(i));
  }
  XmlNode back;
  std::string error;
  ASSERT_TRUE(XmlParse(XmlWrite(root), &back, &error)) << error;
  ASSERT_EQ(back.children.size(), std::size(values));
  for (size_t i = 0; i < std::size(values); i++) {
    EXPECT_EQ(back.children[i].Get("v"), values[i]) << i;
  }
}

TEST(XmlLite, RejectsDamagedDocuments) {
  const char* bad[] = {"", "<a", "<a></b>", "<a x=\"1></a>", "<a>text</a>", "<a/><b/>",
                       "<a x=\"&bogus;\"/>"};
  for (const char* text : bad) {
    XmlNode n;
    std::string error;
    EXPECT_FALSE(XmlParse(text, &n, &error)) << text;
  }
}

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
  c.attachments.push_back({0, 0, "hdd", NewUuid(), "/slot/vm image.vdi"});
  m.hw.controllers.push_back(c);
  m.hw.shared_folders.push_back({"shared", "/slot/shared", true, false});
  m.hw.bandwidth_groups.push_back({"keldo_x_net", "network", 1ull << 40, "1024G"});
  m.hw.nat_rules.push_back({1, "tcp_80_80", "tcp", "127.0.0.1", 8080, "", 80});
  Snapshot s;
  s.uuid = NewUuid();
  s.name = "keldo_600";
  s.state_file = "Snapshots/{x}.sav";
  s.hw = m.hw;
  m.snapshots.push_back(s);
  m.current_snapshot = s.uuid;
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
  ASSERT_EQ(back.snapshots.size(), 1u);
  EXPECT_EQ(back.snapshots[0].hw.controllers.size(), 1u);
  EXPECT_EQ(back.current_snapshot, s.uuid);
  ASSERT_TRUE(back.session.has_value());
  EXPECT_EQ(back.session->pid, 1234);
  EXPECT_EQ(back.session->state, "paused");
  EXPECT_EQ(back.start_result.message, "VERR_X");
}

TEST(Store, DeadSessionIsAborted) {
  Machine m;
  m.settings_file = "/nonexistent/x/x.vbox";
  m.session = Session{999999999, 1, "running", "t", WallSeconds(), ""};
  EXPECT_EQ(EffectiveState(m), "aborted");
  EXPECT_TRUE(ReapDeadSession(&m));
  EXPECT_FALSE(m.session.has_value());
  EXPECT_EQ(m.state, "aborted");
  // A session that startvm has just opened (no pid yet) counts as alive for a while.
  m.session = Session{0, 0, "starting", "t", WallSeconds(), ""};
  EXPECT_EQ(EffectiveState(m), "starting");
  m.session->spawn_time = WallSeconds() - 3600;
  EXPECT_EQ(EffectiveState(m), "aborted");
}

TEST(Settings, NatRulesAndLimits) {
  NatRule r;
  std::string error;
  ASSERT_TRUE(ParseNatRule(",tcp,127.0.0.1,5000,,80", 1, &r, &error));
  EXPECT_EQ(r.name, "tcp_5000_80");
  EXPECT_EQ(r.host_ip, "127.0.0.1");
  ASSERT_TRUE(ParseNatRule("web,TCP,,8080,,8080", 1, &r, &error));
  EXPECT_EQ(r.name, "web");
  EXPECT_EQ(r.proto, "tcp");
  for (const char* bad : {",tcp,,0,,80", ",icmp,,1,,1", ",tcp,999.1.1.1,1,,1", "tcp,1,2", ""}) {
    EXPECT_FALSE(ParseNatRule(bad, 1, &r, &error)) << bad;
  }
  uint64_t v;
  ASSERT_TRUE(ParseBandwidthLimit("1024G", &v));
  EXPECT_EQ(v, 1024ull << 30);
  ASSERT_TRUE(ParseBandwidthLimit("512K", &v));
  EXPECT_EQ(v, 512u * 1024);
  ASSERT_TRUE(ParseBandwidthLimit("10", &v));
  EXPECT_EQ(v, 10u * 1000 * 1000);
  EXPECT_FALSE(ParseBandwidthLimit("10X", &v));
  EXPECT_FALSE(ParseBandwidthLimit("K", &v));
}

TEST(Faults, RulesParse) {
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
    if (!c.ok) continue;
    EXPECT_EQ(r.subcommand, c.sub) << c.line;
    EXPECT_EQ(r.substring, c.substring) << c.line;
    EXPECT_EQ(r.action, c.action) << c.line;
    EXPECT_EQ(r.always, c.always) << c.line;
    if (!c.always) {
      EXPECT_EQ(r.count, c.count) << c.line;
    }
  }
  FaultRule r;
  ASSERT_TRUE(ParseFaultRule("showvminfo code 0x80bb0003", &r));
  EXPECT_EQ(r.code, 0x80bb0003u);
  ASSERT_TRUE(ParseFaultRule("controlvm pause lock", &r));
  EXPECT_TRUE(FaultMatches(r, "controlvm", {"keldo_x", "pause"}));
  EXPECT_FALSE(FaultMatches(r, "controlvm", {"keldo_x", "resume"}));
  EXPECT_FALSE(FaultMatches(r, "showvminfo", {"pause"}));
  ASSERT_TRUE(ParseFaultRule("* starterr VERR_X", &r));
  EXPECT_FALSE(FaultMatches(r, "showvminfo", {"x"}));  // start faults only hit startvm
  EXPECT_TRUE(FaultMatches(r, "startvm", {"x"}));
}

TEST(Util, PathsAndNames) {
  EXPECT_EQ(AbsolutePath("/a/b/../c/./d//e"), "/a/c/d/e");
  EXPECT_EQ(AbsolutePath("/.."), "/");
  EXPECT_EQ(SanitizeFileName("a/b:c"), "a_b_c");
  EXPECT_EQ(SanitizeFileName(".."), "_..");
  EXPECT_EQ(SanitizeFileName(""), "_");
  EXPECT_TRUE(GlobMatch("/Devices/*/TransmitBytes", "/Devices/E1k0/TransmitBytes"));
  EXPECT_FALSE(GlobMatch("/Devices/*/TransmitBytes", "/Devices/E1k0/ReceiveBytes"));
  EXPECT_TRUE(GlobMatch("*", ""));
  EXPECT_EQ(JsonStringArray({"a\"b\\c", "\n", "\xc3\xa9", "\xff"}),
            "[\"a\\\"b\\\\c\",\"\\u000a\",\"\xc3\xa9\",\"\\u00ff\"]");
  std::string u;
  EXPECT_TRUE(NormalizeUuid("{5C3F6C1E-0D7A-4C2E-9B8E-3F1F0A6B2D11}", &u));
  EXPECT_EQ(u, "5c3f6c1e-0d7a-4c2e-9b8e-3f1f0a6b2d11");
  EXPECT_FALSE(NormalizeUuid("keldo_5c3f6c1e", &u));
}

}  // namespace
}  // namespace vboxsim
