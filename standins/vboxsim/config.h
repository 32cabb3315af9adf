// The VirtualBox home of the stand-in and its configuration.
//
// The home is $VBOX_USER_HOME, else $HOME/.VirtualBox when that exists, else
// $HOME/.config/VirtualBox, created on first use (the rule of VirtualBox on Linux). It holds the
// registry, the service log, the calls log, the fault rules and `vboxsim.conf`, whose
// `key = value` lines are overridden by environment variables VBOXSIM_<KEY>.
#ifndef STANDINS_VBOXSIM_CONFIG_H_
#define STANDINS_VBOXSIM_CONFIG_H_

#include <string>
#include <vector>

namespace vboxsim {

struct Home {
  std::string dir;

  std::string Registry() const { return dir + "/VirtualBox.xml"; }
  std::string LockFile() const { return dir + "/vboxsim.lock"; }
  std::string ServiceLog() const { return dir + "/VBoxSVC.log"; }
  std::string ConfigFile() const { return dir + "/vboxsim.conf"; }
  std::string FaultsFile() const;  // $VBOXSIM_FAULTS, else <home>/vboxsim.faults
  std::string FaultCounts() const { return dir + "/vboxsim-faults.state"; }
  std::string CallsLog() const { return dir + "/vboxsim-calls.log"; }
};

// Finds (and creates) the home. False with a message when neither variable is set or the
// directory cannot be created.
bool ResolveHome(Home* home, std::string* error);

// A VirtualBox release the stand-in models: `version` picks the nearest one at or below it.
struct VersionProfile {
  int major, minor, build;
  const char* revision;    // "161095"
  const char* build_date;  // as in the VM log's banner, "Jan 15 2024 16:23:36"
  // A distribution's own build ("7.2.22_Debian"): the publisher's suffix, else "".
  const char* suffix = "";
  const char* copyright_year = "";  // of the tool's banner; "" = the build date's year
};
const std::vector<VersionProfile>& VersionProfiles();

// How the VM process's host provides hardware virtualization (hwvirt = ...).
enum class HwVirt {
  kAvailable,
  kNone,         // no VT-x (Intel host)
  kNoneAmd,      // no AMD-V (AMD host)
  kDisabled,     // VT-x switched off by the firmware
  kDisabledAmd,  // AMD-V switched off by the firmware
};

struct Config {
  std::string version = "7.0.14r161095";     // printed by --version
  bool vboxdrv_loaded = true;                // vboxdrv = loaded | missing
  bool extpack_installed = true;             // extpack = installed | vnc | none
  bool extpack_vnc = false;                  // the pack installed is the distribution's VNC one
  bool extpack_set = false;                  // extpack was configured (else the profile's)
  int processors = 1;                        // default: the host's count
  std::vector<std::string> bridged{"eth0"};  // bridged = comma-separated names
  std::string additions;                     // default: <home>/VBoxGuestAdditions.iso
  bool additions_none = false;               // additions = none: no ISO installed
  bool additions_set = false;                // additions was configured (else the profile's)
  HwVirt hwvirt = HwVirt::kAvailable;        // hwvirt = available | none | disabled | ...-amd
  double snapshot_s = 0;                     // extra time a live snapshot takes
  double startup_s = 0.5;                    // time spent in "starting" / "restoring"
  double lock_after_poweroff_s = 0;          // session stays locked after a power-off
  std::string warning;                       // a line printed before every command
  double orphan_timeout_s = 3600;            // VM powers off without any VBoxManage call
  double control_timeout_s = 60;             // wait for the VM process's answer (poweroff)
  int work_cpu_percent = 100;                // share of a guest's `work` burnt on the host
  std::string default_machine_folder;        // default: $HOME/VirtualBox VMs
  bool backend_qemu = false;                 // backend = sim | qemu (qemu_machine.h)
  std::string qemu_accel = "auto";           // qemu_accel = auto | kvm | tcg
  std::string qemu_system = "qemu-system-x86_64";  // the emulator, found on PATH
  std::string qemu_img = "qemu-img";

  // Parsed from `version`: "4.3.12r93733" gives 4, 3, 12 and "93733".
  int major = 7, minor = 0, build = 14;
  std::string revision = "161095";
  std::string suffix;  // "_Debian" in "7.2.22_Debianr175245"

  // True when the configured version is at least a.b.c.
  bool VersionAtLeast(int a, int b, int c) const;
  std::string VersionNumber() const;  // "7.0.14"
  // The version the tool's banner shows: the number and a distribution's suffix ("7.2.22_Debian").
  std::string BannerVersion() const { return VersionNumber() + suffix; }
  // The banner an argument error prints first on 7.2 (product, version, copyright, blank line).
  std::string Banner() const;
  std::string ApiVersion() const;  // "7_0"

  // The profile at or below the version (the oldest one for older versions).
  const VersionProfile& Profile() const;
  // What changed between releases (each at the release that changed it).
  // 7.0.18: the launcher warns when USER/LOGNAME are not the effective user's name.
  // A distribution's launcher script has no such check.
  bool WarnsOnUserMismatch() const { return VersionAtLeast(7, 0, 18) && !IsDistributionBuild(); }
  // 7.0: "aborted-saved" and "onlinesnapshotting" (before: "aborted", "livesnapshotting").
  bool HasAbortedSaved() const { return VersionAtLeast(7, 0, 0); }
  std::string LiveSnapshotState() const;
  // 7.1: the product lost the "VM" in its name, and so did the extension pack.
  std::string ProductName() const;  // "Oracle VM VirtualBox" | "Oracle VirtualBox"
  std::string ExtPackName() const;  // "<product> Extension Pack", or the distribution's "VNC"
  // A distribution's build (a version suffix such as "_Debian"): its own launcher script (other
  // warning texts), the VNC extension pack, no Guest Additions ISO, no hardened VM process.
  bool IsDistributionBuild() const { return !suffix.empty(); }
  // 7.0: --audio deprecated (a warning on each use) for --audio-driver and --audio-enabled.
  bool HasAudioDriverOption() const { return VersionAtLeast(7, 0, 0); }
  // 7.2: an argument error prints the banner, then the error, then the command's usage.
  bool BannerOnArgumentErrors() const { return VersionAtLeast(7, 2, 0); }
  // 4.3: storagectl --portcount replaced --sataportcount; 4.2: bandwidthctl appeared.
  bool HasPortCount() const { return VersionAtLeast(4, 3, 0); }
  bool HasBandwidthCtl() const { return VersionAtLeast(4, 2, 0); }
};

// Reads <home>/vboxsim.conf and the VBOXSIM_<KEY> environment; bad values keep the default.
Config LoadConfig(const Home& home);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_CONFIG_H_
