// VBOX_VM: construction and the hand-over of the job's options. What the controller does
// lives in the vbox_*.cpp files, one concern each; they all build on this one.

#include "dravik/vm/vbox_vm.h"

#include <utility>

#include "dravik/vm/floppyio.h"

VBOX_VM::VBOX_VM() = default;

VBOX_VM::~VBOX_VM() = default;

void VBOX_VM::set_options(VM_JOB_OPTIONS options) {
  options_ = std::move(options);
  state.forwarded_ports = options_.forwarded_ports;
  state.pf_host_port = options_.pf_host_port;
}
