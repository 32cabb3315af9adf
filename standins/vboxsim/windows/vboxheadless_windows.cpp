// VBoxHeadless.exe: the Windows face of vboxsim's VM process, for a Windows dravik under Wine.
//
// The Linux VBoxManage starts it (under Wine) in place of the Linux VBoxHeadless when the
// VBOXSIM_WINE_VM_PROCESS knob names it. It runs the Linux VBoxHeadless named by
// VBOXSIM_INTERNAL_LINUX_HEADLESS with the same arguments and waits for it, so it lives exactly
// as long as the VM: the Linux process logs this process's Windows id as its "Process ID:", the
// id a Windows wrapper opens, and dies with it (TerminateProcess ends both).
#include <windows.h>

#include <string>
#include <vector>

#include "standins/vboxsim/windows/wine_bridge.h"

int main() {
  using namespace vboxsim_windows;
  std::string exe = Env("VBOXSIM_INTERNAL_LINUX_HEADLESS");
  if (exe.empty()) {
    Complain(
        "VBoxHeadless.exe: VBOXSIM_INTERNAL_LINUX_HEADLESS is not set (vboxsim's "
        "VBoxManage sets it)\n");
    return 1;
  }
  std::vector<std::string> argv = {
      "env", "VBOXSIM_INTERNAL_PROCESS_ID=" + std::to_string(GetCurrentProcessId()), exe};
  std::vector<std::string> args = CommandLineArguments();
  for (size_t i = 1; i < args.size(); i++) argv.push_back(args[i]);
  int code = RunUnix(argv);
  return code < 0 ? 1 : code;
}
