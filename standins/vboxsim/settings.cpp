/*
 * Holds the table of machine settings and the lookups over it, plus parsers for bandwidth limits
 * and NAT rules, the list of guest OS types and a MAC address generator. A machine stores its
 * settings as text by key; reading one takes the stored text first and falls back to the default
 * in the table. The typed readers build on that text reader, so defaults are written down in one
 * place. The tables are built on first use and never change afterwards, which is why lookups can
 * hand out plain pointers into them. The parsers report failure by returning false and write their
 * result only on success.
 */
#include "standins/vboxsim/settings.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>

#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

// Fills the fields common to the kinds of setting; the helpers below add ranges or choices, and
// what they do not set keeps the defaults of SettingDef.
SettingDef MakeSetting(std::string key, std::vector<std::string> options, SettingKind kind,
                       std::string fallback) {
  SettingDef s;
  s.key = std::move(key);
  s.options = std::move(options);
  s.kind = kind;
  s.fallback = std::move(fallback);
  return s;
}

SettingDef OnOff(std::string key, std::vector<std::string> options, std::string fallback) {
  return MakeSetting(std::move(key), std::move(options), SettingKind::kOnOff, std::move(fallback));
}

// The fallback is text even for an integer, because values are kept as text and converted only
// when read. The limits are merely recorded here; this helper does not check the fallback against
// them.
SettingDef Int(std::string key, std::vector<std::string> options, std::string fallback, int64_t min,
               int64_t max, bool numeric, std::string range_label = "") {
  SettingDef s =
      MakeSetting(std::move(key), std::move(options), SettingKind::kInt, std::move(fallback));
  s.min = min;
  s.max = max;
  s.numeric = numeric;
  s.range_label = std::move(range_label);
  return s;
}

// The fallback should be spelled exactly like one of the choices, since nothing here compares the
// two.
SettingDef Enum(std::string key, std::vector<std::string> options, std::string fallback,
                std::vector<std::string> choices) {
  SettingDef s =
      MakeSetting(std::move(key), std::move(options), SettingKind::kEnum, std::move(fallback));
  s.choices = std::move(choices);
  return s;
}

SettingDef Text(std::string key, std::vector<std::string> options, std::string fallback) {
  return MakeSetting(std::move(key), std::move(options), SettingKind::kString, std::move(fallback));
}

SettingDef Port(std::string key, std::vector<std::string> options) {
  SettingDef s;
  s.key = std::move(key);
  s.options = std::move(options);
  s.kind = SettingKind::kPort;
  s.fallback = "off";
  return s;
}

// Each key has to be unique, as lookups return the first match and a later duplicate would never
// be found. An entry may list several option spellings, which then all lead to the same key and so
// to one stored value.
std::vector<SettingDef> BuildSchema() {
  std::vector<SettingDef> v;
  v.push_back(Text("description", {"--description"}, ""));
  v.push_back(Int("memory", {"--memory"}, "128", 4, 2097152, true, "RAM size"));
  v.push_back(OnOff("pagefusion", {"--pagefusion"}, "off"));
  v.push_back(Int("vram", {"--vram"}, "8", 0, 256, true, "VRAM size"));
  v.push_back(Int("cpuexecutioncap", {"--cpuexecutioncap"}, "100", 1, 100, true,
                  "CPU execution cap value"));
  v.push_back(OnOff("hpet", {"--hpet"}, "off"));
  v.push_back(Enum("chipset", {"--chipset"}, "piix3", {"piix3", "ich9"}));
  v.push_back(Enum("firmware", {"--firmware"}, "BIOS", {"BIOS", "EFI", "EFI32", "EFI64"}));
  v.push_back(Int("cpus", {"--cpus"}, "1", 1, 64, true, "virtual CPU count"));
  v.push_back(OnOff("pae", {"--pae"}, "on"));
  v.push_back(OnOff("longmode", {"--longmode"}, "off"));
  v.push_back(OnOff("apic", {"--apic"}, "on"));
  v.push_back(OnOff("x2apic", {"--x2apic"}, "on"));
  // Indexed by i - 1 below: boot1 defaults to floppy, boot2 to dvd, boot3 to disk and boot4 to
  // none.
  const char* boot_defaults[] = {"floppy", "dvd", "disk", "none"};
  for (int i = 1; i <= 4; i++) {
    v.push_back(Enum("boot" + std::to_string(i), {"--boot" + std::to_string(i)},
                     boot_defaults[i - 1], {"none", "floppy", "dvd", "disk", "net"}));
  }
  v.push_back(OnOff("acpi", {"--acpi"}, "on"));
  v.push_back(OnOff("ioapic", {"--ioapic"}, "on"));
  v.push_back(OnOff("rtcuseutc", {"--rtcuseutc"}, "off"));
  v.push_back(OnOff("hwvirtex", {"--hwvirtex"}, "on"));
  v.push_back(OnOff("nestedpaging", {"--nestedpaging"}, "on"));
  v.push_back(OnOff("largepages", {"--largepages"}, "off"));
  v.push_back(OnOff("vtxvpid", {"--vtxvpid"}, "on"));
  v.push_back(OnOff("vtxux", {"--vtxux"}, "on"));
  v.push_back(Enum("paravirtprovider", {"--paravirtprovider"}, "default",
                   {"none", "default", "legacy", "minimal", "hyperv", "kvm"}));
  v.push_back(Enum("graphicscontroller", {"--graphicscontroller"}, "vboxvga",
                   {"none", "vboxvga", "vmsvga", "vboxsvga"}));
  v.push_back(Int("monitorcount", {"--monitorcount"}, "1", 1, 64, true, "monitor count"));
  v.push_back(OnOff("accelerate3d", {"--accelerate3d"}, "off"));
  // Every adapter gets its own set of numbered keys, such as nic1 and macaddress1. Only the first
  // is attached by default ("nat"); adapters 2 to 8 start as "none".
  for (int i = 1; i <= 8; i++) {
    std::string n = std::to_string(i);
    v.push_back(Enum("nic" + n, {"--nic" + n}, i == 1 ? "nat" : "none",
                     {"none", "null", "nat", "bridged", "intnet", "hostonly", "generic",
                      "natnetwork"}));
    v.push_back(Enum("nictype" + n, {"--nictype" + n}, "82540EM",
                     {"Am79C970A", "Am79C973", "Am79C960", "82540EM", "82543GC", "82545EM",
                      "virtio"}));
    v.push_back(OnOff("cableconnected" + n, {"--cableconnected" + n}, "on"));
    // The only integer entry that passes false for numeric.
    v.push_back(Int("nicspeed" + n, {"--nicspeed" + n}, "0", 0, 100000000, false,
                    "adapter speed"));
    v.push_back(Text("macaddress" + n, {"--macaddress" + n}, ""));
    v.push_back(Text("bridgeadapter" + n, {"--bridgeadapter" + n}, ""));
    v.push_back(Text("intnet" + n, {"--intnet" + n}, "intnet"));
    v.push_back(OnOff("natdnsproxy" + n, {"--natdnsproxy" + n}, "off"));
    v.push_back(OnOff("natdnshostresolver" + n, {"--natdnshostresolver" + n}, "off"));
    v.push_back(Text("nicbandwidthgroup" + n, {"--nicbandwidthgroup" + n}, "none"));
  }
  for (int i = 1; i <= 4; i++) {
    v.push_back(Port("uart" + std::to_string(i), {"--uart" + std::to_string(i)}));
  }
  for (int i = 1; i <= 2; i++) {
    v.push_back(Port("lpt" + std::to_string(i), {"--lpt" + std::to_string(i)}));
  }
  // Both spellings set the key "audio", so a reader needs to look up just that one.
  v.push_back(Enum("audio", {"--audio", "--audio-driver"}, "default",
                   {"none", "null", "default", "pulse", "alsa", "oss"}));
  v.push_back(OnOff("audio_out", {"--audioout", "--audio-out"}, "off"));
  v.push_back(OnOff("audio_in", {"--audioin", "--audio-in"}, "off"));
  v.push_back(Enum("clipboard", {"--clipboard", "--clipboard-mode"}, "disabled",
                   {"disabled", "hosttoguest", "guesttohost", "bidirectional"}));
  v.push_back(Enum("draganddrop", {"--draganddrop", "--drag-and-drop"}, "disabled",
                   {"disabled", "hosttoguest", "guesttohost", "bidirectional"}));
  v.push_back(OnOff("vrde", {"--vrde"}, "off"));
  // Kept as a string, so unlike the Int entries it carries no range.
  v.push_back(Text("vrdeport", {"--vrdeport"}, "3389"));
  v.push_back(Text("vrdeaddress", {"--vrdeaddress"}, ""));
  v.push_back(Enum("vrdeauthtype", {"--vrdeauthtype"}, "null", {"null", "external", "guest"}));
  v.push_back(Text("vrdeauthlibrary", {"--vrdeauthlibrary"}, "default"));
  v.push_back(Text("vrdeextpack", {"--vrdeextpack"}, "default"));
  v.push_back(OnOff("vrdemulticon", {"--vrdemulticon"}, "off"));
  v.push_back(OnOff("vrdereusecon", {"--vrdereusecon"}, "off"));
  // Three spellings share the key "usb", whereas ehci and xhci are separate settings that can be
  // switched on their own.
  v.push_back(OnOff("usb", {"--usb", "--usbohci", "--usb-ohci"}, "off"));
  v.push_back(OnOff("ehci", {"--usbehci", "--usb-ehci"}, "off"));
  v.push_back(OnOff("xhci", {"--usbxhci", "--usb-xhci"}, "off"));
  return v;
}

}  // namespace

// The static local is initialised once, even if several threads make the first call together.
// Callers keep pointers into the vector, so it must not be modified or rebuilt.
const std::vector<SettingDef>& SettingSchema() {
  static const std::vector<SettingDef> schema = BuildSchema();
  return schema;
}

// Compares whole option names, with the leading dashes and any adapter number: "--nic1" is found,
// while "--nic9" and "nic1" give nullptr. The result points into the static table and must not be
// freed.
const SettingDef* FindSettingByOption(std::string_view option) {
  for (const SettingDef& s : SettingSchema()) {
    for (const std::string& o : s.options) {
      if (o == option) return &s;
    }
  }
  return nullptr;
}

const SettingDef* FindSettingByKey(std::string_view key) {
  for (const SettingDef& s : SettingSchema()) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// A stored value wins even when it is an empty string. An unknown key that is not stored yields an
// empty string too, so the caller cannot tell it from a setting whose default is empty, such as
// "description".
std::string SettingValue(const Hardware& hw, std::string_view key) {
  auto it = hw.settings.find(std::string(key));
  if (it != hw.settings.end()) return it->second;
  const SettingDef* s = FindSettingByKey(key);
  return s == nullptr ? std::string() : s->fallback;
}

// The result of the parse is ignored, so a caller gets no sign that the text was not a number.
// Limits from the table are not applied either; a caller that depends on a range has to clamp the
// value itself.
int64_t SettingInt(const Hardware& hw, std::string_view key) {
  int64_t v = 0;
  ParseInt64(SettingValue(hw, key), &v);
  return v;
}

// Only the exact text "on" counts: "ON", "1" and an unknown key all read as false.
bool SettingOn(const Hardware& hw, std::string_view key) { return SettingValue(hw, key) == "on"; }

// The flag is true for exactly those entries whose id ends in "_64"; keep the two in step when
// adding a type.
const std::vector<OsType>& OsTypes() {
  static const std::vector<OsType> types = {
      {"Other", "Other/Unknown", false},
      {"Other_64", "Other/Unknown (64-bit)", true},
      {"Linux", "Other Linux (32-bit)", false},
      {"Linux_64", "Other Linux (64-bit)", true},
      {"Linux22", "Linux 2.2 (32-bit)", false},
      {"Linux24", "Linux 2.4 (32-bit)", false},
      {"Linux24_64", "Linux 2.4 (64-bit)", true},
      {"Linux26", "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)", false},
      {"Linux26_64", "Linux 2.6 / 3.x / 4.x (64-bit)", true},
      {"ArchLinux", "Arch Linux (32-bit)", false},
      {"ArchLinux_64", "Arch Linux (64-bit)", true},
      {"Debian", "Debian (32-bit)", false},
      {"Debian_64", "Debian (64-bit)", true},
      {"Fedora", "Fedora (32-bit)", false},
      {"Fedora_64", "Fedora (64-bit)", true},
      {"Gentoo", "Gentoo (32-bit)", false},
      {"Gentoo_64", "Gentoo (64-bit)", true},
      {"Mandriva", "Mandriva (32-bit)", false},
      {"Mandriva_64", "Mandriva (64-bit)", true},
      {"OpenSUSE", "openSUSE (32-bit)", false},
      {"OpenSUSE_64", "openSUSE (64-bit)", true},
      {"Oracle", "Oracle Linux (32-bit)", false},
      {"Oracle_64", "Oracle Linux (64-bit)", true},
      {"RedHat", "Red Hat (32-bit)", false},
      {"RedHat_64", "Red Hat (64-bit)", true},
      {"Turbolinux", "Turbolinux (32-bit)", false},
      {"Turbolinux_64", "Turbolinux (64-bit)", true},
      {"Ubuntu", "Ubuntu (32-bit)", false},
      {"Ubuntu_64", "Ubuntu (64-bit)", true},
      {"Xandros", "Xandros (32-bit)", false},
      {"Xandros_64", "Xandros (64-bit)", true},
      {"FreeBSD", "FreeBSD (32-bit)", false},
      {"FreeBSD_64", "FreeBSD (64-bit)", true},
      {"OpenBSD", "OpenBSD (32-bit)", false},
      {"OpenBSD_64", "OpenBSD (64-bit)", true},
      {"NetBSD", "NetBSD (32-bit)", false},
      {"NetBSD_64", "NetBSD (64-bit)", true},
      {"Solaris", "Oracle Solaris 10 5/09 and earlier (32-bit)", false},
      {"Solaris_64", "Oracle Solaris 10 5/09 and earlier (64-bit)", true},
      {"DOS", "DOS", false},
      {"Windows7", "Windows 7 (32-bit)", false},
      {"Windows7_64", "Windows 7 (64-bit)", true},
      {"Windows10", "Windows 10 (32-bit)", false},
      {"Windows10_64", "Windows 10 (64-bit)", true},
  };
  return types;
}

// Case is ignored, so "linux26_64" finds "Linux26_64". Take the id from the returned entry when
// the table's own spelling matters.
const OsType* FindOsType(std::string_view id) {
  for (const OsType& t : OsTypes()) {
    if (EqualsIgnoreCase(t.id, id)) return &t;
  }
  return nullptr;
}

std::string NewMacAddress() {
  uint64_t r = RandomU64();
  char buf[16];
  // The mask keeps 24 bits, which is at most six hex digits, and %06 pads shorter values: low bits
  // 0xABCD give "08002700ABCD". The address is therefore always 12 characters, and with the
  // terminator it fits the 16-byte buffer.
  std::snprintf(buf, sizeof buf, "080027%06llX", static_cast<unsigned long long>(r & 0xFFFFFF));
  return buf;
}

// Converts a limit to bytes per second. Lower-case units count bits in powers of 1000 and are
// divided by 8; upper-case units count bytes in powers of 1024. So "10" gives 10,000,000, "10m"
// gives 1,250,000 and "10M" gives 10,485,760.
bool ParseBandwidthLimit(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  char unit = text.back();
  uint64_t mult = 1000 * 1000;  // megabytes per second by default
  std::string_view digits = text;
  // A last character that is a digit means there is no unit, and the whole text is the number. The
  // cast is needed because isdigit is undefined for negative char values.
  if (!std::isdigit(static_cast<unsigned char>(unit))) {
    digits.remove_suffix(1);
    switch (unit) {
      case 'k': mult = 1000 / 8; break;
      case 'K': mult = 1024; break;
      case 'm': mult = 1000 * 1000 / 8; break;
      case 'M': mult = 1024 * 1024; break;
      case 'g': mult = 1000ull * 1000 * 1000 / 8; break;
      case 'G': mult = 1024ull * 1024 * 1024; break;
      default: return false;
    }
  }
  uint64_t n;
  if (!ParseUint64(digits, &n) || n > (1ull << 40)) return false;
  *out = n * mult;
  return true;
}

namespace {

// An empty address passes because both addresses of a NAT rule are optional. Otherwise inet_pton
// must accept the text as a dotted IPv4 address, so host names are refused.
bool ValidIpv4(const std::string& s) {
  in_addr a;
  return s.empty() || inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

// Checks run in the order field count, protocol, ports, addresses, and the first failure decides
// the message. For example "ssh,tcp,,2222,,22" forwards host port 2222 to guest port 22 with both
// addresses left open.
bool ParseNatRule(std::string_view text, int nic, NatRule* rule, std::string* error) {
  std::vector<std::string> f = Split(text, ',');
  // Optional fields may be empty, but their commas must be there, because the fields are taken by
  // position.
  if (f.size() != 6) {
    *error = "Invalid NAT rule '" + std::string(text) +
             "': expected [name],tcp|udp,[hostip],hostport,[guestip],guestport";
    return false;
  }
  NatRule r;
  r.nic = nic;
  r.name = f[0];
  // Lower-cased so that "TCP" is accepted and stored as "tcp"; the error message below still
  // quotes what the user typed.
  r.proto = ToLower(f[1]);
  r.host_ip = f[2];
  r.guest_ip = f[4];
  int64_t hp, gp;
  if (r.proto != "tcp" && r.proto != "udp") {
    *error = "Invalid proto '" + f[1] + "' specified for NAT rule";
    return false;
  }
  // The range is checked on the 64-bit values, so the casts to int further down lose nothing. Port
  // 0 is refused on both sides.
  if (!ParseInt64(f[3], &hp) || hp < 1 || hp > 65535 || !ParseInt64(f[5], &gp) || gp < 1 ||
      gp > 65535) {
    *error = "Invalid port number in NAT rule '" + std::string(text) + "'";
    return false;
  }
  if (!ValidIpv4(r.host_ip) || !ValidIpv4(r.guest_ip)) {
    *error = "Invalid IP address in NAT rule '" + std::string(text) + "'";
    return false;
  }
  r.host_port = static_cast<int>(hp);
  r.guest_port = static_cast<int>(gp);
  // An unnamed rule gets a name built from its protocol and ports, for example "tcp_2222_22". This
  // has to follow the port checks, since it uses the converted numbers.
  if (r.name.empty()) {
    r.name = r.proto + "_" + std::to_string(r.host_port) + "_" + std::to_string(r.guest_port);
  }
  *rule = r;
  return true;
}

}  // namespace vboxsim
