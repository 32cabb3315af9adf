/*
 * Finds the settings directory and builds the configuration that decides which VirtualBox release
 * is imitated. ResolveHome comes first, since LoadConfig reads its file from the directory found
 * there. LoadConfig layers its sources from weakest to strongest: built-in defaults, the file,
 * then the environment, with both of the latter going through Apply. ParseVersion then turns the
 * final version string into numbers, suffix and revision, on which the version queries and the
 * profile lookup rest.
 */
#include "standins/vboxsim/config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "standins/vboxsim/util.h"

namespace vboxsim {

// An empty variable counts as unset. The path is returned as given, so a relative one is resolved
// against the working directory of whichever process opens it.
std::string Home::FaultsFile() const {
  const char* env = std::getenv("VBOXSIM_FAULTS");
  if (env != nullptr && *env != '\0') return env;
  return dir + "/vboxsim.faults";
}

// Writes *home only on success and *error only on failure. An empty variable is treated like a
// missing one, so VBOX_USER_HOME="" falls through to HOME.
bool ResolveHome(Home* home, std::string* error) {
  const char* vbox_home = std::getenv("VBOX_USER_HOME");
  std::string dir;
  if (vbox_home != nullptr && *vbox_home != '\0') {
    dir = AbsolutePath(vbox_home);
  } else {
    const char* user_home = std::getenv("HOME");
    if (user_home == nullptr || *user_home == '\0') {
      *error = "Failed to initialize COM because the global settings directory is not accessible "
               "(neither VBOX_USER_HOME nor HOME is set)";
      return false;
    }
    // The old place when it is there, else the XDG one (created below).
    dir = AbsolutePath(std::string(user_home) + "/.VirtualBox");
    if (!IsDirectory(dir)) dir = AbsolutePath(std::string(user_home) + "/.config/VirtualBox");
  }
  // Mode 0700 keeps a newly created directory private to its user.
  if (!MakeDirs(dir, 0700)) {
    *error = "Failed to initialize COM because the global settings directory '" + dir +
             "' is not accessible!";
    return false;
  }
  home->dir = dir;
  return true;
}

// Compares field by field, and the first difference decides: 7.1.0 is at least 7.0.20 because
// minor 1 beats 0, and the builds are never looked at.
bool Config::VersionAtLeast(int a, int b, int c) const {
  if (major != a) return major > a;
  if (minor != b) return minor > b;
  return build >= c;
}

std::string Config::VersionNumber() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::string Config::ApiVersion() const {
  return std::to_string(major) + "_" + std::to_string(minor);
}

const std::vector<VersionProfile>& VersionProfiles() {
  // Keep the entries in ascending version order: Profile() takes the last one that fits and falls
  // back to the first. Being static, the table outlives the references Profile() hands out.
  static const std::vector<VersionProfile> profiles = {
      {6, 1, 50, "161033", "Jan 11 2024 17:20:36"},
      {7, 0, 14, "161095", "Jan 15 2024 16:23:36"},
      {7, 0, 20, "163906", "Jul 10 2024 13:50:45"},
      {7, 1, 4, "165100", "Oct 10 2024 10:34:02"},
      {7, 2, 4, "170995", "Oct 17 2025 09:12:44"},
      // Debian's own build of 7.2.22 (the distribution's virtualbox package).
      {7, 2, 22, "175245", "Oct 21 2026 20:11:05", "_Debian", "2026"},
  };
  return profiles;
}

// For example, 7.0.16 gets the 7.0.14 entry and 4.3.12 the 6.1.50 one. A plain 7.2.22 gets 7.2.4,
// because the only 7.2.22 entry carries the "_Debian" suffix.
const VersionProfile& Config::Profile() const {
  const std::vector<VersionProfile>& all = VersionProfiles();
  const VersionProfile* best = &all.front();
  for (const VersionProfile& p : all) {
    // A distribution's profile serves only that distribution's builds.
    if (*p.suffix != '\0' && suffix != p.suffix) continue;
    if (VersionAtLeast(p.major, p.minor, p.build)) best = &p;
  }
  return *best;
}

std::string Config::Banner() const {
  const VersionProfile& p = Profile();
  std::string year = p.copyright_year;
  if (year.empty()) {
    std::string date = p.build_date;  // "Oct 17 2025 09:12:44"
    // The year sits at offset 7 only while the month takes three characters and the day two, so
    // table dates must keep that width.
    year = date.size() >= 11 ? date.substr(7, 4) : "2025";
  }
  return ProductName() + " Command Line Management Interface Version " + BannerVersion() +
         "\nCopyright (C) 2005-" + year + " Oracle and/or its affiliates\n\n";
}

std::string Config::LiveSnapshotState() const {
  return HasAbortedSaved() ? "onlinesnapshotting" : "livesnapshotting";
}

std::string Config::ProductName() const {
  return VersionAtLeast(7, 1, 0) ? "Oracle VirtualBox" : "Oracle VM VirtualBox";
}

std::string Config::ExtPackName() const {
  return extpack_vnc ? "VNC" : ProductName() + " Extension Pack";
}

namespace {

// Sets the parsed fields from the version string. If three dotted numbers aren't found, major,
// minor, build and revision keep their defaults while the version string stays as configured.
void ParseVersion(Config* c) {
  int a = 0, b = 0, d = 0, consumed = 0;
  // %n stores how many characters were read and doesn't count towards the result, hence the test
  // for 3. For "7.2.22_Debianr175245" it stores 6, leaving "_Debianr175245".
  if (std::sscanf(c->version.c_str(), "%d.%d.%d%n", &a, &b, &d, &consumed) == 3) {
    c->major = a;
    c->minor = b;
    c->build = d;
    std::string rest = c->version.substr(static_cast<size_t>(consumed));
    // A distribution's suffix runs from the '_' to the revision's 'r' ("_Debianr175245").
    if (!rest.empty() && rest[0] == '_') {
      // The last 'r' starts the revision only if nothing but digits follow it: here it's at index
      // 7, giving suffix "_Debian" and revision "175245". Otherwise the whole remainder is the
      // suffix, so a suffix may itself contain an 'r'.
      size_t r = rest.find_last_of('r');
      bool digits = r != std::string::npos && r + 1 < rest.size() &&
                    rest.find_first_not_of("0123456789", r + 1) == std::string::npos;
      c->suffix = digits ? rest.substr(0, r) : rest;
      rest = digits ? rest.substr(r) : "";
    }
    if (!rest.empty() && rest[0] == 'r') rest.erase(0, 1);
    c->revision = rest;
    // A bare release number of a known profile gets that release's revision.
    if (rest.empty()) {
      // "7.0.20" becomes "7.0.20r163906". A release without an exact entry, such as 7.0.16, ends
      // with an empty revision.
      for (const VersionProfile& p : VersionProfiles()) {
        if (p.major == a && p.minor == b && p.build == d && *p.suffix == '\0') {
          c->revision = p.revision;
          c->version += "r" + c->revision;
        }
      }
    }
  }
}

// Applies one setting over whatever an earlier source left. Unknown keys are ignored, and numbers
// that don't parse or are out of range leave the previous value standing.
void Apply(Config* c, const std::string& key, const std::string& value) {
  double d;
  int64_t n;
  if (key == "version") {
    if (!value.empty()) c->version = value;
  } else if (key == "vboxdrv") {
    c->vboxdrv_loaded = value != "missing";
  } else if (key == "extpack") {
    c->extpack_installed = value != "none";
    c->extpack_vnc = value == "vnc";
    // Records that the key was given at all, so that LoadConfig doesn't replace the choice with a
    // distribution's default.
    c->extpack_set = true;
  } else if (key == "processors") {
    if (ParseInt64(value, &n) && n > 0 && n < 4096) c->processors = static_cast<int>(n);
  } else if (key == "bridged") {
    // The new list replaces the old one instead of extending it; an empty value leaves no bridged
    // interfaces.
    c->bridged.clear();
    for (const std::string& name : Split(value, ',')) {
      std::string t = Trim(name);
      if (!t.empty()) c->bridged.push_back(t);
    }
  } else if (key == "additions") {
    c->additions_none = value == "none";
    c->additions_set = true;
    // An empty value keeps the current path but still counts as configured.
    if (!value.empty() && !c->additions_none) c->additions = AbsolutePath(value);
  } else if (key == "hwvirt") {
    if (value == "available") c->hwvirt = HwVirt::kAvailable;
    if (value == "none") c->hwvirt = HwVirt::kNone;
    if (value == "none-amd") c->hwvirt = HwVirt::kNoneAmd;
    if (value == "disabled") c->hwvirt = HwVirt::kDisabled;
    if (value == "disabled-amd") c->hwvirt = HwVirt::kDisabledAmd;
  } else if (key == "snapshot_s") {
    if (ParseDouble(value, &d) && d >= 0 && d < 3600) c->snapshot_s = d;
  } else if (key == "startup_s") {
    if (ParseDouble(value, &d) && d >= 0 && d < 3600) c->startup_s = d;
  } else if (key == "lock_after_poweroff_s") {
    if (ParseDouble(value, &d) && d >= 0 && d < 3600) c->lock_after_poweroff_s = d;
  } else if (key == "warning") {
    c->warning = value;
  } else if (key == "control_timeout_s") {
    // Unlike the delays above, zero is refused here.
    if (ParseDouble(value, &d) && d > 0 && d < 3600) c->control_timeout_s = d;
  } else if (key == "work_cpu_percent") {
    if (ParseInt64(value, &n) && n >= 1 && n <= 100) c->work_cpu_percent = static_cast<int>(n);
  } else if (key == "orphan_timeout_s") {
    if (ParseDouble(value, &d) && d >= 0) c->orphan_timeout_s = d;
  } else if (key == "default_machine_folder") {
    if (!value.empty()) c->default_machine_folder = AbsolutePath(value);
  } else if (key == "backend") {
    if (value == "sim" || value == "qemu") c->backend_qemu = value == "qemu";
  } else if (key == "qemu_accel") {
    if (value == "auto" || value == "kvm" || value == "tcg") c->qemu_accel = value;
  } else if (key == "qemu_system") {
    if (!value.empty()) c->qemu_system = value;
  } else if (key == "qemu_img") {
    if (!value.empty()) c->qemu_img = value;
  }
}

// The keys looked up in the environment. A key added to Apply must be listed here too, or it will
// work only from the file.
const char* kKeys[] = {"version", "vboxdrv", "extpack", "processors", "bridged", "additions",
                       "hwvirt", "snapshot_s", "startup_s", "lock_after_poweroff_s", "warning",
                       "orphan_timeout_s", "default_machine_folder", "control_timeout_s",
                       "work_cpu_percent", "backend", "qemu_accel", "qemu_system", "qemu_img"};

}  // namespace

Config LoadConfig(const Home& home) {
  Config c;
  unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown.
  c.processors = hw == 0 ? 1 : static_cast<int>(hw);
  c.additions = home.dir + "/VBoxGuestAdditions.iso";
  const char* user_home = std::getenv("HOME");
  c.default_machine_folder =
      std::string(user_home != nullptr && *user_home ? user_home : "/root") + "/VirtualBox VMs";

  std::string text;
  if (ReadFile(home.ConfigFile(), &text, 1 << 20)) {
    for (const std::string& raw : Split(text, '\n')) {
      std::string line = Trim(raw);
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      // Splitting at the first '=' lets a value contain further ones. When a key is repeated, the
      // later valid line wins.
      Apply(&c, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
    }
  }
  for (const char* key : kKeys) {
    std::string env = "VBOXSIM_" + std::string(key);
    // "snapshot_s" is looked up as VBOXSIM_SNAPSHOT_S.
    for (char& ch : env) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const char* v = std::getenv(env.c_str());
    // A variable that is set but empty is applied too, so an empty VBOXSIM_WARNING clears a
    // warning from the file.
    if (v != nullptr) Apply(&c, key, Trim(v));
  }
  // Must follow both sources, as either may change the version, and precede the distribution
  // check, which reads the parsed suffix.
  ParseVersion(&c);
  // What a distribution's package brings unless configured otherwise.
  if (c.IsDistributionBuild()) {
    if (!c.extpack_set) c.extpack_vnc = true;
    if (!c.additions_set) c.additions_none = true;
  }
  return c;
}

}  // namespace vboxsim
