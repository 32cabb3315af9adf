// The VBoxManage sub-commands. Each takes the context (its arguments in ctx.args, the first
// one usually naming the machine) and returns the tool's exit status.
#ifndef STANDINS_VBOXSIM_COMMANDS_H_
#define STANDINS_VBOXSIM_COMMANDS_H_

#include "standins/vboxsim/cli.h"

namespace vboxsim {

int CmdList(Ctx& ctx);
int CmdCreateVm(Ctx& ctx);
int CmdRegisterVm(Ctx& ctx);
int CmdUnregisterVm(Ctx& ctx);
int CmdModifyVm(Ctx& ctx);
int CmdShowVmInfo(Ctx& ctx);
int CmdStorageCtl(Ctx& ctx);
int CmdStorageAttach(Ctx& ctx);
int CmdCloseMedium(Ctx& ctx);
int CmdShowMediumInfo(Ctx& ctx);  // showhdinfo and showmediuminfo
int CmdStartVm(Ctx& ctx);
int CmdControlVm(Ctx& ctx);
int CmdDebugVm(Ctx& ctx);
int CmdSnapshot(Ctx& ctx);
int CmdDiscardState(Ctx& ctx);
int CmdBandwidthCtl(Ctx& ctx);
int CmdSharedFolder(Ctx& ctx);

// main() of VBoxManage.
int VBoxManageMain(int argc, char** argv);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_COMMANDS_H_
