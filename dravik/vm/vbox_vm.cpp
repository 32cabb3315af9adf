// VBOX_VM: construction and the hand-over of the job's options. What the controller does
// lives in the vbox_*.cpp files, one concern each; they all build on this one.

#include "dravik/vm/vbox_vm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dravik/log.h"
#include "dravik/vm/floppyio.h"
#include "support/portable.h"

VBOX_VM::VBOX_VM() = default;

VBOX_VM::~VBOX_VM() = default;

void VBOX_VM::set_options(VM_JOB_OPTIONS options) {
  options_ = std::move(options);
  state.forwarded_ports = options_.forwarded_ports;
  state.pf_host_port = options_.pf_host_port;
  target_vm_name_ = options_.job_vm_name;
}

namespace {

bool is_out_of_space(int error) { return error == ENOSPC || error == EDQUOT; }

// Start failures that no retry mends: the program is not there, or may not be run.
bool is_lasting_spawn_error(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ENOEXEC;
}

}  // namespace

void VBOX_VM::note_write_failure(const std::string& path, int error) {
  if (!error) return;
  if (!is_out_of_space(error)) {
    dravik_log("ERROR: could not write '%s': %s\n", path.c_str(), strerror(error));
    return;
  }
  if (!declare_disk_full()) return;
  dravik_log("ERROR: No space left in the slot: could not write '%s' (%s).\n", path.c_str(),
             strerror(error));
}

void VBOX_VM::note_disk_full_reported(const std::string& what) {
  if (!declare_disk_full()) return;
  dravik_log("ERROR: No space left in the slot: VirtualBox could not write the VM's files (%s).\n",
             what.c_str());
}

bool VBOX_VM::declare_disk_full() {
  state.host_conditions.disk_full = true;
  if (state.host_conditions.disk_full_said) return false;
  state.host_conditions.disk_full_said = true;
  // The reserve's room is what the line about to be written and the marker need.
  if (state.space_reserved) {
    os().delete_file(SPACE_RESERVE_FILE);
    state.space_reserved = false;
  }
  return true;
}

int VBOX_VM::reserve_space() {
  int error = os().replace_file(SPACE_RESERVE_FILE, std::string(SPACE_RESERVE_BYTES, '\0'));
  state.space_reserved = error == 0;
  note_write_failure(SPACE_RESERVE_FILE, error);
  return error;
}

bool VBOX_VM::tool_unavailable() const {
  const VM_RUN_STATE::HOST_CONDITIONS& h = state.host_conditions;
  if (!h.spawn_error) return false;
  return is_lasting_spawn_error(h.spawn_error) || h.spawn_failures_in_a_row >= 3;
}
