// Environment probes: is VirtualBox usable, which interface to bridge, is the extension pack
// with the remote desktop server installed.

#include <cstdio>

#include "dravik/log.h"
#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_vm.h"
#include "support/error_numbers.h"
#include "support/util.h"

bool VBOX_VM::is_system_ready(std::string& message) {
  VBM_COMMAND command = vbm_command("list hostinfo ");
  std::string output;
  int retval = vbm_popen(command, output, {.label = "host info"});
  bool ready = retval == 0;

  if (output.empty()) {
    dravik_log("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n");
    message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
    ready = false;
  }
  if (output.find("Processor count:") == std::string::npos) {
    dravik_log("WARNING: Communication with VM Hypervisor failed.\n");
    message = "Communication with VM Hypervisor failed.";
    ready = false;
  }
  // The launcher prints its warning before every command, in one of its two wordings; no VM
  // can start then, so nothing is built until the host is mended.
  if (vbox::mentions_missing_kernel_driver(output)) {
    dravik_log("WARNING: The vboxdrv kernel module is not loaded.\n");
    dravik_log("WARNING: Please update/recompile VirtualBox kernel drivers.\n");
    dravik_log("%s\n", vbox::KERNEL_DRIVER_MISSING_MESSAGE);
    message = vbox::KERNEL_DRIVER_MISSING_MESSAGE;
    ready = false;
  }
  return ready;
}

int VBOX_VM::get_default_network_interface(std::string& iface) {
  VBM_COMMAND command = vbm_command("list bridgedifs");
  std::string output;
  int retval = vbm_popen(command, output, {.label = "default interface"});

  bool found = false;
  std::string value = vbox::text_after(output, "Name:", '\n', &found);
  if (!found) return ERR_NOT_FOUND;
  strip_whitespace(value);
  iface = value;
  if (iface.empty()) return ERR_NOT_FOUND;
  return retval;
}

bool VBOX_VM::is_extpack_installed() {
  VBM_COMMAND command = vbm_command("list extpacks");
  std::string output;
  int retval = vbm_popen(command, output,
                         {.label = "extpack detection", .log_errors = false, .retry_any = false});
  // The pack is named "Oracle VirtualBox Extension Pack" from VirtualBox 7.1 on.
  bool named = output.find("Oracle VM VirtualBox Extension Pack") != std::string::npos ||
               output.find("Oracle VirtualBox Extension Pack") != std::string::npos;
  // The pack's name is not enough: its entry must also mention the remote desktop module.
  return retval == 0 && named && output.find("VBoxVRDP") != std::string::npos;
}
