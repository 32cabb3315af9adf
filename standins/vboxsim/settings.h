// The machine settings that `modifyvm` changes and `showvminfo` prints: one table that gives
// each setting's key, its options, its allowed values, its default and its output form, plus
// the guest OS types the tool knows.
#ifndef STANDINS_VBOXSIM_SETTINGS_H_
#define STANDINS_VBOXSIM_SETTINGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "standins/vboxsim/store.h"

namespace vboxsim {

enum class SettingKind {
  kOnOff,   // "on" | "off"
  kInt,     // decimal within [min, max]
  kEnum,    // one of `choices` (case-insensitive; stored as listed)
  kString,  // any text
  kPort,    // "off" or "IOBASE IRQ" (serial and parallel ports; two arguments)
};

struct SettingDef {
  std::string key;                   // machine-readable key, e.g. "memory", "nic1"
  std::vector<std::string> options;  // e.g. {"--memory"}; the first is the canonical one
  SettingKind kind = SettingKind::kString;
  std::string fallback;  // default value
  int64_t min = 0, max = 0;
  std::vector<std::string> choices;
  bool numeric = false;  // printed without quotes
  // For range errors: the message form and the property in the context line.
  std::string range_label;
};

const std::vector<SettingDef>& SettingSchema();
const SettingDef* FindSettingByOption(std::string_view option);
const SettingDef* FindSettingByKey(std::string_view key);

// The effective value: the stored one or the default.
std::string SettingValue(const Hardware& hw, std::string_view key);
int64_t SettingInt(const Hardware& hw, std::string_view key);
bool SettingOn(const Hardware& hw, std::string_view key);

struct OsType {
  const char* id;
  const char* description;
  bool is_64bit;
};
// Case-insensitive lookup of a guest OS type identifier such as "Linux26_64".
const OsType* FindOsType(std::string_view id);
const std::vector<OsType>& OsTypes();

// A random MAC address with VirtualBox's prefix, as 12 upper-case hex digits.
std::string NewMacAddress();

// Parses a bandwidth limit: a number with an optional unit (k, m, g for bits; K, M, G for
// bytes; none for megabytes) into bytes per second.
bool ParseBandwidthLimit(std::string_view text, uint64_t* bytes_per_second);

// Parses a NAT rule "[name],tcp|udp,[hostip],hostport,[guestip],guestport".
bool ParseNatRule(std::string_view text, int nic, NatRule* rule, std::string* error);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_SETTINGS_H_
