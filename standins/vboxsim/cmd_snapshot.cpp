// snapshot take | delete | restore | restorecurrent | list | edit.
#include <cctype>
#include <functional>

#include "standins/vboxsim/commands.h"
#include "standins/vboxsim/control.h"
#include "standins/vboxsim/ops.h"
#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

// Runs the snapshot subcommands on one machine: CmdSnapshot picks a handler from the second
// argument, and the handler opens the machine, works on its snapshot list and, except for listing,
// writes it back with SaveMachine. The snapshots sit in a flat list where parent UUIDs form the
// tree, an empty parent marks a root, and current_snapshot names the node the next snapshot will
// hang from. A snapshot carries its own copy of the hardware and, if there was one, a saved state
// file, so handlers that change the list must keep those files in step with it.
const char* kSource = "VBoxManageSnapshot.cpp";

int SnapshotNotFound(Ctx& ctx, const std::string& key) {
  return ComError(ctx, "Could not find a snapshot named '" + key + "'", kObjectNotFound,
                  "MachineWrap", "IMachine",
                  "\"FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())\" at line 787 "
                  "of file VBoxManageSnapshot.cpp");
}

// Visits the tree depth first, a parent before its children and siblings in list order, by
// scanning the whole list again at each node. Start it with an empty parent to reach the roots.
// The visitor must not add or remove snapshots, because the loop and the parent reference both
// point into the vector.
void Walk(const Machine& m, const std::string& parent, int depth,
          const std::function<void(const Snapshot&, int)>& visit) {
  for (const Snapshot& s : m.snapshots) {
    if (s.parent == parent) {
      visit(s, depth);
      Walk(m, s.uuid, depth + 1, visit);
    }
  }
}

// Works in two stages: the state file is produced first, with the machine unlocked, and the
// snapshot is then recorded under a new lock.
int Take(Ctx& ctx, const std::string& key, const std::vector<std::string>& rest) {
  ParsedArgs a;
  int rc = ParseArgs(ctx, rest, 0,
                     {{"--description", true}, {"--live", false}, {"--pause", false},
                      {"--uniquename", true}},
                     &a);
  if (rc != kExitOk) return rc;
  if (a.positional.size() != 1) return SyntaxError(ctx, "Missing snapshot name");
  std::string name = a.positional[0];
  // The UUID is chosen before anything else happens because it names the state file, which has to
  // be written before the snapshot record exists.
  std::string uuid = NewUuid();
  std::string rel = "Snapshots/{" + uuid + "}.sav";
  OpenedMachine open(ctx, Access::kReaped);
  rc = open.Open(key, kSource);
  if (rc != kExitOk) return rc;
  const Machine& m = open.m;
  bool online = SessionAlive(m);
  // With no live session, a locked_until time still in the future counts as a lock held by someone
  // else.
  if (!online && m.locked_until > WallSeconds()) return SessionLockError(ctx, m.name);
  if (online) {
    std::string state = EffectiveState(m);
    if (state != "running" && state != "paused") {
      std::string word = state;
      // The cast to unsigned char is needed because toupper is undefined for negative values. A
      // state of "starting" is reported as "Starting".
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      return ComError(ctx,
                      "Cannot take a snapshot of the machine while it is changing the "
                      "state (machine state: " +
                          word + ")",
                      kInvalidVmState, "SessionMachine", "IMachine");
    }
  }
  // The control call below may wait up to 120 seconds, so the lock is given up first. From here on
  // open.m may be out of date and serves only for names and paths.
  open.Unlock();
  bool with_state = online;
  if (online) {
    ControlReply reply;
    if (!ControlCall(m.ControlSocket(), "snapshot " + rel, &reply, 120.0)) {
      return ComError(ctx, "The VM process of '" + m.name + "' does not respond", kFailure,
                      "ConsoleWrap", "IConsole");
    }
    if (!reply.ok) return ComError(ctx, reply.message, reply.code, "SessionMachine", "IMachine");
  } else if (m.HasSavedState() && !m.state_file.empty()) {
    // A stopped machine with a saved state gets its own copy of that file for the snapshot. If the
    // copy fails, with_state is false and the snapshot is recorded without a state.
    MakeDirs(m.SnapshotFolder(), 0755);
    with_state = CopyFile(m.Resolve(m.state_file), m.Resolve(rel));
  }
  {
    HomeLock lock(ctx.home);
    Machine now;
    std::string error;
    // Loads the settings again instead of saving open.m, so that changes written while the lock
    // was released are kept.
    if (!LoadMachine(m.settings_file, &now, &error)) {
      return ComError(ctx, error, kFileError, "MachineWrap", "IMachine");
    }
    Snapshot s;
    s.uuid = uuid;
    s.name = name;
    s.description = a.Get("--description");
    // The new snapshot becomes a child of the current one and then takes its place as current. For
    // the first snapshot the parent is empty, which makes it a root for Walk.
    s.parent = now.current_snapshot;
    s.time = WallSeconds();
    s.state_file = with_state ? rel : "";
    s.hw = now.hw;
    now.snapshots.push_back(s);
    now.current_snapshot = uuid;
    if (!SaveMachine(now)) return SettingsSaveError(ctx);
  }
  PrintProgress(ctx);
  ctx.Out("Snapshot taken. UUID: " + uuid + "\n");
  return kExitOk;
}

// Removes one node and joins its only child, if it has one, to its parent. With A, B and C in a
// chain, deleting B leaves C as a child of A.
int Delete(Ctx& ctx, const std::string& key, const std::vector<std::string>& rest) {
  if (rest.size() != 1) return UsageError(ctx, "Missing snapshot name");
  OpenedMachine open(ctx, Access::kReaped);
  int rc = open.Open(key, kSource);
  if (rc != kExitOk) return rc;
  Machine& m = open.m;
  if (!SessionAlive(m) && m.locked_until > WallSeconds()) return SessionLockError(ctx, m.name);
  Snapshot* s = m.FindSnapshot(rest[0]);
  if (s == nullptr) return SnapshotNotFound(ctx, rest[0]);
  int children = 0;
  for (const Snapshot& other : m.snapshots) children += other.parent == s->uuid ? 1 : 0;
  if (children > 1) {
    return ComError(ctx,
                    "Snapshot '" + s->name +
                        "' has more than one child snapshot. Only a snapshot with one child "
                        "snapshot can be deleted",
                    kInvalidObjectState, "SessionMachine", "IMachine");
  }
  // These copies are needed because erasing from the vector makes s point to another element or
  // past the end, while the values are still used afterwards.
  std::string uuid = s->uuid, parent = s->parent, state_file = s->state_file, name = s->name;
  for (Snapshot& other : m.snapshots) {
    if (other.parent == uuid) other.parent = parent;
  }
  // If the root was the current snapshot, this becomes empty, and the next snapshot taken starts
  // as a root.
  if (m.current_snapshot == uuid) m.current_snapshot = parent;
  for (size_t i = 0; i < m.snapshots.size(); i++) {
    if (m.snapshots[i].uuid == uuid) {
      m.snapshots.erase(m.snapshots.begin() + static_cast<long>(i));
      break;
    }
  }
  if (!SaveMachine(m)) return SettingsSaveError(ctx);
  // The state file goes only after the settings are saved, so a failed save does not leave a
  // snapshot whose file is gone.
  if (!state_file.empty()) RemoveFile(m.Resolve(state_file));
  // 7.2 names the snapshot before its progress (older versions: not checked).
  if (ctx.cfg.VersionAtLeast(7, 2, 0)) {
    ctx.Out("Deleting snapshot '" + name + "' (" + uuid + ")\n");
  }
  PrintProgress(ctx);
  return kExitOk;
}

// A null which means the current snapshot; otherwise it points to the name or UUID to look up.
int Restore(Ctx& ctx, const std::string& key, const std::string* which) {
  OpenedMachine open(ctx, Access::kChangeSaved);
  int rc = open.Open(key, kSource);
  if (rc != kExitOk) return rc;
  Machine& m = open.m;
  const Snapshot* s =
      which != nullptr ? m.FindSnapshot(*which) : m.FindSnapshot(m.current_snapshot);
  if (s == nullptr) {
    if (which != nullptr) return SnapshotNotFound(ctx, *which);
    // The tool finds no current snapshot and says so on stdout, like `snapshot list`: exit 1,
    // no error line and no status code (every profile).
    ctx.Out("This machine does not have any snapshots\n");
    return kExitFailure;
  }
  ctx.Out("Restoring snapshot '" + s->name + "' (" + s->uuid + ")\n");
  if (!m.state_file.empty()) {
    RemoveFile(m.Resolve(m.state_file));
    m.state_file.clear();
  }
  m.hw = s->hw;
  // Later snapshots branch off here. With S1 and its child S2, restoring S1 and taking S3 gives S1
  // two children, and Delete then refuses to remove S1.
  m.current_snapshot = s->uuid;
  m.state = "poweroff";
  if (!s->state_file.empty()) {
    // The machine gets a copy under a new name because the next restore deletes the machine's own
    // state file, and the snapshot's file must outlive that.
    std::string rel = "Snapshots/" + NewUuid() + ".sav";
    if (!CopyFile(m.Resolve(s->state_file), m.Resolve(rel))) {
      return ComError(ctx, "Could not copy the saved state of snapshot '" + s->name + "'",
                      kFileError, "SessionMachine", "IMachine");
    }
    m.state = "saved";
    m.state_file = rel;
  }
  m.state_change_time = WallSeconds();
  if (!SaveMachine(m)) return SettingsSaveError(ctx);
  PrintProgress(ctx);
  return kExitOk;
}

int List(Ctx& ctx, const std::string& key, const std::vector<std::string>& rest) {
  ParsedArgs a;
  int rc = ParseArgs(ctx, rest, 0, {{"--details", false}, {"--machinereadable", false}}, &a);
  if (rc != kExitOk) return rc;
  OpenedMachine open(ctx, Access::kRead);
  rc = open.Open(key, kSource);
  if (rc != kExitOk) return rc;
  const Machine& m = open.m;
  if (m.snapshots.empty()) {
    ctx.Out("This machine does not have any snapshots\n");
    return kExitFailure;
  }
  bool mr = a.Has("--machinereadable");
  // Counts snapshots in the order Walk visits them, whatever their depth. The first has no suffix,
  // so three snapshots give SnapshotName, SnapshotName-1 and SnapshotName-2.
  int index = 0;
  std::string current_node;
  Walk(m, "", 0, [&](const Snapshot& s, int depth) {
    if (mr) {
      std::string suffix = index == 0 ? "" : "-" + std::to_string(index);
      ctx.Out("SnapshotName" + suffix + "=\"" + s.name + "\"\n");
      ctx.Out("SnapshotUUID" + suffix + "=\"" + s.uuid + "\"\n");
      if (s.uuid == m.current_snapshot) current_node = "SnapshotName" + suffix;
    } else {
      // The indent is three spaces plus three per level, so a root gets 3 and a grandchild 9. The
      // description heading sits three further in.
      ctx.Out(std::string(3 + 3 * static_cast<size_t>(depth), ' ') + "Name: " + s.name +
              " (UUID: " + s.uuid + ")" + (s.uuid == m.current_snapshot ? " *" : "") + "\n");
      if (a.Has("--details") && !s.description.empty()) {
        ctx.Out(std::string(6 + 3 * static_cast<size_t>(depth), ' ') + "Description:\n" +
                s.description + "\n");
      }
    }
    index++;
  });
  // This has to follow the walk, which is what fills current_node.
  if (mr) {
    if (const Snapshot* cur = m.FindSnapshot(m.current_snapshot)) {
      ctx.Out("CurrentSnapshotName=\"" + cur->name + "\"\n");
      ctx.Out("CurrentSnapshotUUID=\"" + cur->uuid + "\"\n");
      ctx.Out("CurrentSnapshotNode=\"" + current_node + "\"\n");
    }
  }
  return kExitOk;
}

int Edit(Ctx& ctx, const std::string& key, const std::vector<std::string>& rest) {
  ParsedArgs a;
  int rc = ParseArgs(ctx, rest, 0, {{"--name", true}, {"--description", true}}, &a);
  if (rc != kExitOk) return rc;
  if (a.positional.size() != 1) return UsageError(ctx, "Missing snapshot name");
  OpenedMachine open(ctx, Access::kLocked);
  rc = open.Open(key, kSource);
  if (rc != kExitOk) return rc;
  Machine& m = open.m;
  Snapshot* s = a.positional[0] == "--current" ? m.FindSnapshot(m.current_snapshot)
                                               : m.FindSnapshot(a.positional[0]);
  if (s == nullptr) return SnapshotNotFound(ctx, a.positional[0]);
  // Has is tested, not whether the value is empty, so an empty --description clears the text while
  // leaving the option out keeps it.
  if (a.Has("--name")) s->name = a.Get("--name");
  if (a.Has("--description")) s->description = a.Get("--description");
  SaveMachine(m);
  return kExitOk;
}

}  // namespace

int CmdSnapshot(Ctx& ctx) {
  if (ctx.args.size() < 2) return UsageError(ctx, "Not enough parameters");
  const std::string& key = ctx.args[0];
  const std::string& op = ctx.args[1];
  // The size check above makes begin() + 2 valid; with exactly two arguments rest is empty and the
  // handlers report what is missing.
  std::vector<std::string> rest(ctx.args.begin() + 2, ctx.args.end());
  if (op == "take") return Take(ctx, key, rest);
  if (op == "delete") return Delete(ctx, key, rest);
  if (op == "restorecurrent") {
    if (!rest.empty()) return UsageError(ctx, "Invalid parameter '" + rest[0] + "'");
    return Restore(ctx, key, nullptr);
  }
  if (op == "restore") {
    if (rest.size() != 1) return UsageError(ctx, "Missing snapshot name");
    return Restore(ctx, key, &rest[0]);
  }
  if (op == "list") return List(ctx, key, rest);
  if (op == "edit") return Edit(ctx, key, rest);
  return UsageError(ctx, "Invalid parameter '" + op + "'");
}

}  // namespace vboxsim
