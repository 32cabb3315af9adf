// VBoxHeadless: the process of one running VM.
//
// `VBoxManage startvm` launches it detached (own session, every inherited descriptor closed)
// as `VBoxHeadless --comment NAME --startvm UUID`. It claims the machine's session, writes
// Logs/VBox.log, spends `startup_s` starting (or restoring a saved state), then runs the guest
// through its back end (guest_backend.h): the guest script on a thread that burns real CPU,
// obeying pause and the CPU cap, or QEMU. Its main thread serves the control socket
// (controlvm, debugvm, snapshot take), the NAT port forwards (a small HTTP page on each host
// port) and the remote desktop port.
//
// It never outlives its machine: it powers off on `controlvm poweroff`, a guest `poweroff`,
// SIGTERM/SIGINT/SIGHUP, and ends by itself when its machine is unregistered, its settings
// file or its home disappears, or no VBoxManage has run in the home for `orphan_timeout_s`.
#ifndef STANDINS_VBOXSIM_VM_PROCESS_H_
#define STANDINS_VBOXSIM_VM_PROCESS_H_

namespace vboxsim {

// main() of VBoxHeadless. Environment: VBOX_USER_HOME (the home), and for a start fault
// VBOXSIM_INTERNAL_STARTERR (set by startvm only).
int VmProcessMain(int argc, char** argv);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_VM_PROCESS_H_
