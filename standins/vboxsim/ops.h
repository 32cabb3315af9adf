// Operations on machines and media shared by several VBoxManage sub-commands. Callers that
// change anything hold the HomeLock.
#ifndef STANDINS_VBOXSIM_OPS_H_
#define STANDINS_VBOXSIM_OPS_H_

#include <string>
#include <string_view>
#include <vector>

#include "standins/vboxsim/cli.h"
#include "standins/vboxsim/store.h"

namespace vboxsim {

// Turns a session whose process died into "aborted" and saves that at once.
void ReapAndSave(Machine* m);

// The rules for commands that change a machine: a machine whose session is held (running,
// paused, ...) or still locked after a power-off gives the session-lock error; a saved one
// gives "not mutable" unless allow_saved. Returns kExitOk or the error's status.
int CheckMutable(Ctx& ctx, const Machine& m, bool allow_saved);

// Requires a live session (controlvm, debugvm); prints "not currently running" otherwise.
int CheckRunning(Ctx& ctx, const Machine& m);

struct MediumUse {
  std::string machine_name;
  std::string machine_uuid;
  std::string snapshot_name;  // empty: the machine's current state
  std::string snapshot_uuid;
};
// Every registered machine (and snapshot) that has the medium attached.
std::vector<MediumUse> FindMediumUses(const Registry& reg, std::string_view medium_uuid);

// "hdd" -> "hdd", "dvddrive" -> "dvd", "fdd" -> "floppy".
std::string MediumDeviceForType(std::string_view attachment_type);
std::string FormatForPath(std::string_view path);
// A stable pseudo-UUID for what a medium file holds now (to report identity mismatches).
std::string UuidOfFileIdentity(const FileIdentity& id);

// "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n" on stderr
void PrintProgress(Ctx& ctx);

// Every hard disk attached to the machine, in its current state and in its snapshots.
std::vector<std::string> AttachedMediumUuids(const Machine& m, std::string_view device_type);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_OPS_H_
