// VBOX_VM: CPU and network limits, network access, the VM's traffic and CPU time, and the
// floppy channel to the guest.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dravik/log.h"
#include "dravik/vm/floppyio.h"
#include "dravik/vm/vbm_command.h"
#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_vm.h"
#include "support/error_numbers.h"
#include "support/portable.h"
#include "support/unique_fd.h"

namespace {}  // namespace

// Sends the cap through controlvm, which acts on a running VM; the percentage is passed on as
// given.
int VBOX_VM::set_cpu_usage(int percentage) {
  dravik_log("Setting CPU throttle for VM. (%d%%)\n", percentage);
  VBM_COMMAND command =
      vbm_command("controlvm \"{target_vm_name}\" cpuexecutioncap {n} ",
                  {{"target_vm_name", target_vm_name_}, {"n", std::to_string(percentage)}});
  std::string output;
  return vbm_popen(command, output, {.label = "CPU throttle"});
}

// Limits the VM's network rate, with 0 meaning no throttle. VirtualBox newer than 4.2.0 gets the
// limit through a bandwidth group, older versions through the adapter's speed setting.
int VBOX_VM::set_network_usage(int kilobytes) {
  if (kilobytes) {
    dravik_log("Setting network throttle for VM. (%dKB)\n", kilobytes);
  } else {
    dravik_log("Setting network throttle for VM. (1024GB)\n");
  }
  VBM_COMMAND command;
  const char* label;
  if (is_virtualbox_version_newer(4, 2, 0)) {
    // deregister_vm derives the group's name in the same way, so the two must change together.
    std::string group = target_vm_name_ + "_net";
    if (kilobytes) {
      // The capital K matters, since VirtualBox reads K as kilobytes and k as kilobits per second:
      // 512 becomes --limit 512K.
      command = vbm_command("bandwidthctl \"{target_vm_name}\" set \"{group}\" --limit {n}K ",
                            {{"target_vm_name", target_vm_name_},
                             {"group", group},
                             {"n", std::to_string(kilobytes)}});
      label = "network throttle (set)";
    } else {
      // No throttle is expressed as a limit too high to be reached, so the group stays in place
      // and a later call can lower it again.
      command = vbm_command("bandwidthctl \"{target_vm_name}\" set \"{group}\" --limit 1024G ",
                            {{"target_vm_name", target_vm_name_}, {"group", group}});
      label = "network throttle (set default value)";
    }
  } else {
    command =
        vbm_command("modifyvm \"{target_vm_name}\" --nicspeed1 {n} ",
                    {{"target_vm_name", target_vm_name_}, {"n", std::to_string(kilobytes)}});
    label = "network throttle";
  }
  std::string output;
  return vbm_popen(command, output, {.label = label});
}

int VBOX_VM::set_network_access(bool enabled) {
  // Records what was asked for before the command runs; whether it took effect is told by the
  // return value alone.
  state.vm_network_blocked = !enabled;
  dravik_log("%s",
             enabled ? "Enabling network access for VM.\n" : "Disabling network access for VM.\n");
  // A running machine cannot be modified; its link is switched through the VM process.
  const char* tmpl = state.vm_powered_on
                         ? "controlvm \"{target_vm_name}\" setlinkstate1 {state}"
                         : "modifyvm \"{target_vm_name}\" --cableconnected1 {state} ";
  VBM_COMMAND command = vbm_command(
      tmpl, {{"target_vm_name", target_vm_name_}, {"state", enabled ? "on" : "off"}});
  std::string output;
  return vbm_popen(command, output, {.label = enabled ? "enable network" : "disable network"});
}

namespace {

// Shared by the two counters below. `bytes` is written only on success, so after an error the
// caller still has its old value.
int network_bytes(VBOX_VM& vm, const char* tmpl, const char* label, double& bytes) {
  VBM_COMMAND command = vbm_command(tmpl, {{"target_vm_name", vm.target_vm_name()}});
  std::string output;
  // A VM that is no longer running keeps answering so: one attempt is enough.
  int retval =
      vm.vbm_popen(command, output, {.label = label, .retry_not_running = false, .direct = true});
  if (retval) return retval;
  // The pattern's * can match several devices, so their counters are added up: 1000 and 500 give
  // 1500.
  bytes = vbox::sum_statistics_counters(output);
  return 0;
}

}  // namespace

int VBOX_VM::get_vm_network_bytes_sent(double& bytes) {
  return network_bytes(
      *this, "debugvm \"{target_vm_name}\" statistics --pattern \"/Devices/*/TransmitBytes\" ",
      "get bytes sent", bytes);
}

int VBOX_VM::get_vm_network_bytes_received(double& bytes) {
  return network_bytes(
      *this, "debugvm \"{target_vm_name}\" statistics --pattern \"/Devices/*/ReceiveBytes\" ",
      "get bytes received", bytes);
}

// Returns the highest CPU time measured so far, so the value never falls. If 120 seconds were
// measured and the process is then gone, the measurement drops but 120 is still returned.
double VBOX_VM::get_vm_cpu_time() {
  // Without the VM's process id there is no tree to measure.
  double measured = state.vm_process_id > 0 ? os().process_tree_cpu_time(state.vm_process_id) : 0.0;
  if (measured > state.peak_cpu_time) state.peak_cpu_time = measured;
  return state.peak_cpu_time;
}

// Returns 1 when there is no floppy channel, 0 once the data was sent, and otherwise the channel's
// negative error, after its errno was noted for the image file.
int VBOX_VM::write_floppy(std::string& data) {
  if (!options().enable_floppyio || !state.floppy_channel) return 1;
  int retval = state.floppy_channel->send(data);
  if (retval >= 0) return 0;
  note_write_failure(options().floppy_image_filename, state.floppy_channel->write_errno);
  return retval;
}

// Clears the floppy image and opens a new channel on it. With `fresh` the file is replaced;
// otherwise it is overwritten in place, so a program that has it open keeps seeing the same file.
int VBOX_VM::open_floppy_channel(bool fresh) {
  // Dropped before the image is touched: if clearing it fails, write_floppy finds no channel and
  // returns 1.
  state.floppy_channel.reset();
  const std::string& image = options().floppy_image_filename;
  std::string zeros(FLOPPY_IMAGE_SIZE, '\0');
  int error = 0;
  // -1 leads straight to the replacement below, as does an image that cannot be opened. O_NOFOLLOW
  // makes a symbolic link such a case, so the link is not written through.
  UNIQUE_FD fd(fresh ? -1 : os().open_file(image, O_WRONLY | O_NOFOLLOW, 0));
  if (fd.get() >= 0) {
    // The mode given to an open applies only to a file it creates, so an existing image gets its
    // permissions here.
    keldo_set_mode(fd.get(), 0600);
    error = os().write_file_data(image, fd.get(), zeros.data(), zeros.size(), 0);
  } else {
    // Every block written now, so the channel's later writes need no new space.
    error = os().replace_file(image, zeros, 0600);
  }
  if (error) {
    note_write_failure(image, error);
    return ERR_FWRITE;
  }
  // The image exists at full size and is zeroed by now, so the channel neither creates nor clears
  // it.
  state.floppy_channel = std::make_unique<FloppyIO>(image.c_str(), F_NOCREATE | F_KEEP_CONTENTS);
  // The channel keeps a plain pointer to the host, which must therefore outlive it.
  state.floppy_channel->host = &os();
  return state.floppy_channel->ready() ? 0 : ERR_FWRITE;
}
