// VBOX_VM: construction and the hand-over of the job's options. What the controller does
// lives in the vbox_*.cpp files, one concern each; they all build on this one.

#include "dravik/vm/vbox_vm.h"

#include <utility>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dravik/log.h"
#include "dravik/vm/floppyio.h"

VBOX_VM::VBOX_VM() = default;

VBOX_VM::~VBOX_VM() = default;

void VBOX_VM::set_options(VM_JOB_OPTIONS options) {
  options_ = std::move(options);
  state.forwarded_ports = options_.forwarded_ports;
  state.pf_host_port = options_.pf_host_port;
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
  state.host_conditions.disk_full = true;
  if (state.host_conditions.disk_full_said) return;
  state.host_conditions.disk_full_said = true;
  dravik_log("ERROR: No space left in the slot: could not write '%s' (%s).\n", path.c_str(),
             strerror(error));
}

void VBOX_VM::note_disk_full_reported(const std::string& what) {
  state.host_conditions.disk_full = true;
  if (state.host_conditions.disk_full_said) return;
  state.host_conditions.disk_full_said = true;
  dravik_log("ERROR: No space left in the slot: VirtualBox could not write the VM's files (%s).\n",
             what.c_str());
}

bool VBOX_VM::tool_unavailable() const {
  const VM_RUN_STATE::HOST_CONDITIONS& h = state.host_conditions;
  if (!h.spawn_error) return false;
  return is_lasting_spawn_error(h.spawn_error) || h.spawn_failures_in_a_row >= 3;
}
