// VBOX_VM: the VirtualBox environment: its home, version and Guest Additions, and the slot
// directory.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dravik/log.h"
#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_vm.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/portable.h"
#include "support/util.h"

int VBOX_VM::initialize() {
  std::string env_home;
  std::string home = keldo_home_directory();
  if (keldo_getenv("VBOX_USER_HOME", env_home)) {
    state.vbox_user_home = env_home;
  } else if (!home.empty()) {
    // VirtualBox's own default: "~/.VirtualBox" where it exists (older installations; always
    // on Windows), else "~/.config/VirtualBox".
    std::string legacy = home + "/.VirtualBox";
    state.vbox_user_home =
        os().file_exists(legacy) || !keldo_xdg_user_dirs() ? legacy : home + "/.config/VirtualBox";
  }

  if (options().using_sandbox || home.empty()) {
    state.vbox_user_home = options().project_dir + "/../virtualbox";
    if (!os().file_exists(state.vbox_user_home)) os().make_directory(state.vbox_user_home);
    if (keldo_setenv("VBOX_USER_HOME", state.vbox_user_home.c_str()) != 0) {
      dravik_log("Failed to modify the VBOX_USER_HOME path.\n");
    }
  }

  // Which program the periodic calls start, said once (the runner looks it up now). A plain
  // binary on PATH (no launcher) is the usual case of nothing to say.
  const DIRECT_TOOL& direct = (runner ? *runner : spawn_runner()).direct_tool();
  if (!direct.path.empty()) {
    dravik_log("VBoxManage: periodic calls go to %s directly.\n", direct.path.c_str());
  } else if (!direct.why_not.empty()) {
    dravik_log("VBoxManage: every call goes through PATH's VBoxManage: %s.\n",
               direct.why_not.c_str());
  }

  int retval = get_version_information(state.vbox_version);
  if (retval) return retval;
  // Only jobs that attach the Guest Additions ISO need it (create_vm refuses those); a host
  // without it can still run every other job.
  retval = get_guest_additions(state.guest_additions_iso);
  if (retval == ERR_NOT_FOUND) {
    dravik_log(
        "WARNING: VirtualBox reports no Guest Additions ISO image (Default Guest "
        "Additions ISO).\n");
    return 0;
  }
  return retval;
}

int VBOX_VM::get_version_information(std::string& version) {
  VBM_COMMAND command = vbm_command("--version ");
  std::string output;
  int retval = vbm_popen(command, output, {.label = "version check"});
  // VirtualBox's launcher prints its warnings before the tool's own output.
  version = vbox::parse_version_output(output);
  return retval;
}

int VBOX_VM::get_guest_additions(std::string& path) {
  VBM_COMMAND command = vbm_command("list systemproperties");
  std::string output;
  int retval = vbm_popen(command, output, {.label = "guest additions"});
  // A tool that failed says nothing about the ISO.
  if (retval) return retval;

  bool found = false;
  std::string value = vbox::text_after(output, "Default Guest Additions ISO:", '\n', &found);
  if (!found) return ERR_NOT_FOUND;
  strip_whitespace(value);
  path = value;
  if (path.empty()) return ERR_NOT_FOUND;
  return 0;
}

namespace {

// Reads a decimal number without sign at text[pos], saturating. False when there is no digit.
bool read_number(const std::string& text, size_t& pos, int& value) {
  size_t start = pos;
  long long v = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (v < 1000000000) v = v * 10 + (text[pos] - '0');
    ++pos;
  }
  value = static_cast<int>(v);
  return pos > start;
}

}  // namespace

bool VBOX_VM::is_virtualbox_version_newer(int major, int minor, int release) {
  int v[3];
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= state.vbox_version.size() || state.vbox_version[pos] != '.') return false;
      ++pos;
    }
    if (!read_number(state.vbox_version, pos, v[i])) return false;
  }
  if (v[0] != major) return v[0] > major;
  if (v[1] != minor) return v[1] > minor;
  return v[2] > release;
}

bool VBOX_VM::get_slot_directory(std::string& dir) {
  char buf[256];
  if (getcwd(buf, sizeof(buf))) {
    dir = buf;
  } else {
    dir.clear();
  }
  return !dir.empty();
}

int VBOX_VM::probe_slot() {
  VM_RUN_STATE::HOST_CONDITIONS& h = state.host_conditions;
  int error = os().replace_file(SLOT_PROBE_FILE, "dravik\n");
  if (!error) {
    os().delete_file(SLOT_PROBE_FILE);
    h.slot_unwritable = 0;
    return 0;
  }
  if (error == ENOSPC || error == EDQUOT) {
    note_write_failure(SLOT_PROBE_FILE, error);
    return error;
  }
  h.slot_unwritable = error;
  std::string dir;
  if (!get_slot_directory(dir)) dir = ".";
  dravik_log("ERROR: The slot directory '%s' cannot be written: %s.\n", dir.c_str(),
             strerror(error));
  return error;
}
