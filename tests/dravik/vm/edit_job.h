// Tests set a VM's job options as the start-up does: the whole record handed over at once.

#ifndef TESTS_DRAVIK_VM_EDIT_JOB_H_
#define TESTS_DRAVIK_VM_EDIT_JOB_H_

#include <utility>

#include "dravik/vm/vbox_vm.h"

// Hands `vm` its current options as `edit` changes them. Like every hand-over, this seeds the
// run-time forwarding rules and short-form host port from the options: set those afterwards.
template <class EDIT>
void edit_job(VBOX_VM& vm, EDIT edit) {
  VM_JOB_OPTIONS job = vm.options();
  edit(job);
  vm.set_options(std::move(job));
}

#endif  // TESTS_DRAVIK_VM_EDIT_JOB_H_
