// Operations on machines and media shared by several VBoxManage sub-commands. Callers that
// change anything hold the HomeLock.
#ifndef STANDINS_VBOXSIM_OPS_H_
#define STANDINS_VBOXSIM_OPS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standins/vboxsim/cli.h"
#include "standins/vboxsim/store.h"

namespace vboxsim {

// Turns a session whose process died into "aborted" and saves that at once.
void ReapAndSave(Machine* m);

// The machine's session is held (running, paused, ...) or still locked after a power-off.
bool SessionLocked(const Machine& m);

// The rules for commands that change a machine: a machine whose session is held (running,
// paused, ...) or still locked after a power-off gives the session-lock error; a saved one
// gives "not mutable" unless allow_saved. Returns kExitOk or the error's status.
int CheckMutable(Ctx& ctx, const Machine& m, bool allow_saved);

// Requires a live session (controlvm, debugvm); prints "not currently running" otherwise.
int CheckRunning(Ctx& ctx, const Machine& m);

// How a sub-command opens its machine; each level does what the one before it does, and more.
enum class Access {
  kRead,         // no lock: the files are replaced whole, so a reader sees one version
  kLocked,       // the home lock, held while the OpenedMachine lives (or until Unlock)
  kReaped,       // and a session whose process died makes the machine "aborted" (ReapAndSave)
  kChangeSaved,  // and CheckMutable with allow_saved: a saved machine may still change
  kChange,       // and CheckMutable: a saved one may not
};

// The start of a sub-command on one machine: the lock, the registry, the machine and its
// checks. The lock is taken at construction, so that the command may look at the registry
// under it before Open.
class OpenedMachine {
 public:
  OpenedMachine(Ctx& ctx, Access access);
  OpenedMachine(const OpenedMachine&) = delete;
  OpenedMachine& operator=(const OpenedMachine&) = delete;

  // Loads the registry and the machine named by name or UUID (OpenMachine), then reaps and
  // checks it as the access asks. Returns kExitOk, or the error's status after printing it.
  int Open(std::string_view key, std::string_view source_file);
  // Lets go of the home lock before the object goes.
  void Unlock() { lock_.reset(); }

  Registry reg;
  Machine m;

 private:
  Ctx& ctx_;
  const Access access_;
  std::optional<HomeLock> lock_;
};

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
