/*
 * Keeps the machines and media of one home on disk as XML and works out what state a machine is
 * in. Loading runs from file text through a parsed document into plain structs, and saving
 * rebuilds the whole document from those structs, so anything not held in them is lost on the next
 * save. The load and save functions take no lock themselves: a caller that changes something holds
 * one HomeLock across the load, the change and the save. The session functions at the end alter
 * only the struct in memory, so their result lasts only if the machine is saved afterwards.
 */
#include "standins/vboxsim/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <pugixml.hpp>

namespace vboxsim {

// An empty drive still has an Attachment, so nullptr means nothing is attached at this port and
// device. The pointer goes stale when the attachments vector changes.
const Attachment* StorageController::Find(int port, int device) const {
  for (const Attachment& a : attachments) {
    if (a.port == port && a.device == device) return &a;
  }
  return nullptr;
}

StorageController* Hardware::FindController(std::string_view name) {
  for (StorageController& c : controllers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const StorageController* Hardware::FindController(std::string_view name) const {
  for (const StorageController& c : controllers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Two passes let a UUID match win over a name match, wherever each stands in the list. A key that
// parses as a UUID but matches no snapshot is still tried as a name. Among equal names the first
// in the list is returned.
Snapshot* Machine::FindSnapshot(std::string_view key) {
  std::string uuid;
  bool is_uuid = NormalizeUuid(key, &uuid);
  for (Snapshot& s : snapshots) {
    if (is_uuid && s.uuid == uuid) return &s;
  }
  for (Snapshot& s : snapshots) {
    if (s.name == key) return &s;
  }
  return nullptr;
}

// Casting const away is sound here because the other overload only searches and modifies nothing.
const Snapshot* Machine::FindSnapshot(std::string_view key) const {
  return const_cast<Machine*>(this)->FindSnapshot(key);
}

// Compares text exactly, without normalising the argument, so it has to be passed in the form the
// registry stores.
MachineEntry* Registry::FindMachineByUuid(std::string_view uuid) {
  for (MachineEntry& e : machines) {
    if (e.uuid == uuid) return &e;
  }
  return nullptr;
}

const MachineEntry* Registry::FindMachine(std::string_view key) const {
  std::string uuid;
  // As with snapshots, a UUID match comes first and an unmatched UUID falls through to the name
  // search. The UUID pass does not check the settings file, so an inaccessible machine can still
  // be found this way.
  if (NormalizeUuid(key, &uuid)) {
    for (const MachineEntry& e : machines) {
      if (e.uuid == uuid) return &e;
    }
  }
  // A machine whose settings file is gone is inaccessible: its name is unknown.
  for (const MachineEntry& e : machines) {
    if (e.name == key && IsRegularFile(e.settings_file)) return &e;
  }
  return nullptr;
}

// A key is either a UUID or a path, never both: one that parses as a UUID is not tried as a
// location. Other keys are made absolute first, since locations are stored that way. The result
// points into `media`, so adding or removing media invalidates it.
Medium* Registry::FindMedium(std::string_view key, std::string_view device) {
  std::string uuid;
  bool is_uuid = NormalizeUuid(key, &uuid);
  std::string path = is_uuid ? std::string() : AbsolutePath(key);
  for (Medium& m : media) {
    if (!device.empty() && m.device != device) continue;
    if (is_uuid ? m.uuid == uuid : m.location == path) return &m;
  }
  return nullptr;
}

void Registry::RemoveMedium(std::string_view uuid) {
  for (size_t i = 0; i < media.size(); i++) {
    if (media[i].uuid == uuid) {
      media.erase(media.begin() + static_cast<long>(i));
      // Erasing shifts the later elements, so the loop must not continue with its old position. An
      // unknown UUID changes nothing.
      return;
    }
  }
}

// Blocks until any other holder lets go. The constructor cannot return an error, so a failure
// leaves fd_ at -1 and the caller has to check ok() before touching the home's files.
HomeLock::HomeLock(const Home& home) {
  fd_ = open(home.LockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
    // A signal can interrupt the wait without anything being wrong, so only other errors give up.
    if (errno != EINTR) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
}

HomeLock::~HomeLock() {
  if (fd_ >= 0) close(fd_);  // closing the descriptor releases the lock
}

// ---- serialisation ----

namespace {

using pugi::xml_node;

// Line feeds and tabs in values come back as written (they are escaped on output).
constexpr unsigned kParseFlags = pugi::parse_default & ~pugi::parse_wconv_attribute;

// Appends attributes in the files' textual forms.
class Attrs {
 public:
  explicit Attrs(xml_node n) : n_(n) {}
  // Returns the object itself so calls can be chained. It appends without looking for an existing
  // attribute, so each key must be set once per element.
  Attrs& Set(const char* key, const std::string& value) {
    n_.append_attribute(key).set_value(value.c_str());
    return *this;
  }
  Attrs& Int(const char* key, long long value) { return Set(key, std::to_string(value)); }
  Attrs& Double(const char* key, double value) {
    char buf[64];
    // Fixed notation with nine decimals keeps fractions of a second in the time stamps: 1.5 is
    // stored as "1.500000000".
    std::snprintf(buf, sizeof buf, "%.9f", value);
    return Set(key, buf);
  }
  Attrs& Bool(const char* key, bool value) { return Set(key, value ? "true" : "false"); }
  xml_node node() const { return n_; }

 private:
  xml_node n_;
};

Attrs Add(xml_node parent, const char* name) { return Attrs(parent.append_child(name)); }

// The attribute's value, or `fallback` when it is absent.
std::string Get(xml_node n, const char* key, const char* fallback = "") {
  // The fallback applies only to an absent attribute; one that is present but empty yields an
  // empty string.
  pugi::xml_attribute a = n.attribute(key);
  return a ? a.value() : fallback;
}

// Falls back both when the attribute is absent and when its text does not parse. `v` starts
// uninitialised and is read only after a successful parse.
int64_t GetInt(xml_node n, const char* key, int64_t fallback) {
  int64_t v;
  pugi::xml_attribute a = n.attribute(key);
  return a && ParseInt64(a.value(), &v) ? v : fallback;
}

uint64_t GetUint(xml_node n, const char* key) {
  // The parse result is ignored, so the zero set here is what an absent attribute relies on.
  uint64_t v = 0;
  ParseUint64(Get(n, key), &v);
  return v;
}

double GetDouble(xml_node n, const char* key, double fallback) {
  double v;
  pugi::xml_attribute a = n.attribute(key);
  return a && ParseDouble(a.value(), &v) ? v : fallback;
}

bool GetBool(xml_node n, const char* key, bool fallback) {
  pugi::xml_attribute a = n.attribute(key);
  // Only the exact text "true", as written by Attrs::Bool, counts as true. Another present value,
  // such as "1" or "True", gives false and not the fallback.
  return a ? std::string_view(a.value()) == "true" : fallback;
}

bool Named(xml_node n, std::string_view name) { return name == n.name(); }

// The document's root element, below the declaration.
xml_node NewDocument(pugi::xml_document* doc) {
  xml_node decl = doc->append_child(pugi::node_declaration);
  decl.append_attribute("version").set_value("1.0");
  decl.append_attribute("encoding").set_value("UTF-8");
  return Add(*doc, "VirtualBox")
      .Set("xmlns", "http://www.virtualbox.org/")
      .Set("version", "1.19-linux")
      .Set("vboxsim", "1")
      .node();
}

std::string DocumentText(const pugi::xml_document& doc) {
  struct Writer : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override {
      // pugixml may deliver the output in several chunks, so each call appends.
      text.append(static_cast<const char*>(data), size);
    }
  } writer;
  doc.save(writer, "  ");
  return writer.text;
}

// load_buffer copies the text, so the document stays valid after the caller's buffer is gone.
// `error` is written only on failure.
bool ParseDocument(std::string_view text, pugi::xml_document* doc, std::string* error) {
  pugi::xml_parse_result r = doc->load_buffer(text.data(), text.size(), kParseFlags,
                                              pugi::encoding_utf8);
  if (!r) *error = std::string(r.description()) + " at offset " + std::to_string(r.offset);
  return static_cast<bool>(r);
}

// Serves both the machine's current hardware and that of each snapshot. Element and attribute
// names must stay in step with HardwareFromXml, which skips elements it does not recognise, so a
// name changed on one side only would lose data without an error.
void HardwareToXml(const Hardware& hw, xml_node n) {
  for (const auto& [k, v] : hw.settings) Add(n, "Setting").Set("key", k).Set("value", v);
  for (const StorageController& c : hw.controllers) {
    Attrs cn = Add(n, "StorageController");
    cn.Set("name", c.name).Set("bus", c.bus).Set("model", c.model);
    cn.Int("portCount", c.port_count).Bool("hostIoCache", c.host_io_cache);
    cn.Bool("bootable", c.bootable);
    for (const Attachment& a : c.attachments) {
      Add(cn.node(), "Attachment")
          .Int("port", a.port)
          .Int("device", a.device)
          .Set("type", a.type)
          .Set("medium", a.medium_uuid)
          .Set("location", a.location);
    }
  }
  for (const SharedFolder& f : hw.shared_folders) {
    Add(n, "SharedFolder")
        .Set("name", f.name)
        .Set("hostPath", f.host_path)
        .Bool("writable", f.writable)
        .Bool("autoMount", f.automount);
  }
  for (const BandwidthGroup& g : hw.bandwidth_groups) {
    Add(n, "BandwidthGroup")
        .Set("name", g.name)
        .Set("type", g.type)
        .Set("limit", std::to_string(g.limit))
        .Set("limitText", g.limit_text);
  }
  for (const NatRule& r : hw.nat_rules) {
    Add(n, "NatRule")
        .Int("nic", r.nic)
        .Set("name", r.name)
        .Set("proto", r.proto)
        .Set("hostIp", r.host_ip)
        .Int("hostPort", r.host_port)
        .Set("guestIp", r.guest_ip)
        .Int("guestPort", r.guest_port);
  }
}

// Adds to `hw` without clearing it, so callers pass a freshly constructed one. Lists keep the
// file's order, while a repeated setting key keeps its last value.
void HardwareFromXml(xml_node n, Hardware* hw) {
  for (xml_node c : n.children()) {
    if (Named(c, "Setting")) {
      hw->settings[Get(c, "key")] = Get(c, "value");
    } else if (Named(c, "StorageController")) {
      StorageController sc;
      sc.name = Get(c, "name");
      sc.bus = Get(c, "bus");
      sc.model = Get(c, "model");
      sc.port_count = static_cast<int>(GetInt(c, "portCount", 1));
      sc.host_io_cache = GetBool(c, "hostIoCache", true);
      sc.bootable = GetBool(c, "bootable", true);
      for (xml_node an : c.children("Attachment")) {
        // These braced lists fill the structs by position, so reordering the fields of Attachment,
        // SharedFolder, BandwidthGroup or NatRule would put values in the wrong members wherever
        // the types still fit.
        sc.attachments.push_back({static_cast<int>(GetInt(an, "port", 0)),
                                  static_cast<int>(GetInt(an, "device", 0)), Get(an, "type"),
                                  Get(an, "medium"), Get(an, "location")});
      }
      hw->controllers.push_back(std::move(sc));
    } else if (Named(c, "SharedFolder")) {
      hw->shared_folders.push_back({Get(c, "name"), Get(c, "hostPath"),
                                    GetBool(c, "writable", true), GetBool(c, "autoMount", false)});
    } else if (Named(c, "BandwidthGroup")) {
      hw->bandwidth_groups.push_back(
          {Get(c, "name"), Get(c, "type"), GetUint(c, "limit"), Get(c, "limitText")});
    } else if (Named(c, "NatRule")) {
      hw->nat_rules.push_back({static_cast<int>(GetInt(c, "nic", 1)), Get(c, "name"),
                               Get(c, "proto", "tcp"), Get(c, "hostIp"),
                               static_cast<int>(GetInt(c, "hostPort", 0)), Get(c, "guestIp"),
                               static_cast<int>(GetInt(c, "guestPort", 0))});
    }
  }
}

}  // namespace

// The settings file's own path is not part of the text; MachineFromText gets it as an argument
// instead.
std::string MachineToText(const Machine& m) {
  pugi::xml_document doc;
  Attrs mn = Add(NewDocument(&doc), "Machine");
  mn.Set("uuid", m.uuid).Set("name", m.name).Set("osType", m.os_type);
  mn.Set("hardwareUuid", m.hardware_uuid).Set("state", m.state);
  mn.Double("stateChangeTime", m.state_change_time).Set("stateFile", m.state_file);
  mn.Set("currentSnapshot", m.current_snapshot).Double("lockedUntil", m.locked_until);
  HardwareToXml(m.hw, mn.node().append_child("Hardware"));
  // Snapshots are written as a flat list of siblings; the tree exists only through each one's
  // parent UUID.
  for (const Snapshot& s : m.snapshots) {
    Attrs sn = Add(mn.node(), "Snapshot");
    sn.Set("uuid", s.uuid).Set("name", s.name).Set("description", s.description);
    sn.Set("parent", s.parent).Double("time", s.time).Set("stateFile", s.state_file);
    HardwareToXml(s.hw, sn.node().append_child("Hardware"));
  }
  // The presence of the element is itself the information: without it the machine loads with no
  // session.
  if (m.session) {
    const Session& s = *m.session;
    Add(mn.node(), "Session")
        .Int("pid", s.pid)
        .Set("startTicks", std::to_string(s.start_ticks))
        .Set("state", s.state)
        .Set("token", s.token)
        .Double("spawnTime", s.spawn_time)
        .Set("restoreFrom", s.restore_from);
  }
  // An empty token means no start attempt has been recorded, and leaving the element out loads
  // back as a default StartResult.
  if (!m.start_result.token.empty()) {
    const StartResult& r = m.start_result;
    Add(mn.node(), "StartResult")
        .Set("token", r.token)
        .Bool("done", r.done)
        .Bool("ok", r.ok)
        .Set("message", r.message)
        .Bool("driverMissing", r.driver_missing);
  }
  return DocumentText(doc);
}

// Text that does not parse or has no Machine element leaves `*m` untouched. A bad UUID is found
// only after the struct has been reset and partly filled, so the contents of `*m` count only when
// this returns true.
bool MachineFromText(std::string_view text, const std::string& settings_file, Machine* m,
                     std::string* error) {
  pugi::xml_document doc;
  if (!ParseDocument(text, &doc, error)) return false;
  xml_node mn = doc.child("VirtualBox").child("Machine");
  if (!mn) {
    *error = "no Machine element";
    return false;
  }
  *m = Machine();
  m->settings_file = settings_file;
  m->uuid = Get(mn, "uuid");
  m->name = Get(mn, "name");
  m->os_type = Get(mn, "osType", "Other");
  // Uses the uuid read above as its fallback, so it has to come after it.
  m->hardware_uuid = Get(mn, "hardwareUuid", m->uuid.c_str());
  m->state = Get(mn, "state", "poweroff");
  m->state_change_time = GetDouble(mn, "stateChangeTime", 0);
  m->state_file = Get(mn, "stateFile");
  m->current_snapshot = Get(mn, "currentSnapshot");
  m->locked_until = GetDouble(mn, "lockedUntil", 0);
  std::string uuid;
  if (!NormalizeUuid(m->uuid, &uuid)) {
    *error = "invalid machine UUID";
    return false;
  }
  // Storing the normalised form lets later exact text comparisons match however the file spelled
  // the UUID.
  m->uuid = uuid;
  for (xml_node c : mn.children()) {
    if (Named(c, "Hardware")) {
      HardwareFromXml(c, &m->hw);
    } else if (Named(c, "Snapshot")) {
      Snapshot s;
      s.uuid = Get(c, "uuid");
      s.name = Get(c, "name");
      s.description = Get(c, "description");
      s.parent = Get(c, "parent");
      s.time = GetDouble(c, "time", 0);
      s.state_file = Get(c, "stateFile");
      if (xml_node hn = c.child("Hardware")) HardwareFromXml(hn, &s.hw);
      m->snapshots.push_back(std::move(s));
    } else if (Named(c, "Session")) {
      m->session = Session{static_cast<int>(GetInt(c, "pid", 0)), GetUint(c, "startTicks"),
                           Get(c, "state"), Get(c, "token"), GetDouble(c, "spawnTime", 0),
                           Get(c, "restoreFrom")};
    } else if (Named(c, "StartResult")) {
      m->start_result = {Get(c, "token"), GetBool(c, "done", false), GetBool(c, "ok", false),
                         Get(c, "message"), GetBool(c, "driverMissing", false)};
    }
  }
  return true;
}

// Passes 16u << 20, or 16777216 bytes, as the size argument of the read. A parse error gets the
// file's path put in front of it.
bool LoadMachine(const std::string& settings_file, Machine* m, std::string* error) {
  std::string text;
  if (!ReadFile(settings_file, &text, 16u << 20)) {
    *error = "Runtime error opening '" + settings_file + "' for reading: -102 (File not found.).";
    return false;
  }
  if (!MachineFromText(text, settings_file, m, error)) {
    *error = "Error in '" + settings_file + "': " + *error;
    return false;
  }
  return true;
}

// Mode 0600 keeps the file private to its owner.
bool SaveMachine(const Machine& m) { return WriteFileAtomic(m.settings_file, MachineToText(m), 0600); }

bool LoadRegistry(const Home& home, Registry* reg, std::string* error) {
  *reg = Registry();
  std::string text;
  if (!ReadFile(home.Registry(), &text, 16u << 20)) {
    // Only a registry that does not exist counts as empty. Treating one that exists but cannot be
    // read the same way would let the next save replace it with an empty one. After a false return
    // `*reg` is empty, so it must not be saved.
    if (!PathExists(home.Registry())) return true;
    *error = "cannot read " + home.Registry();
    return false;
  }
  pugi::xml_document doc;
  if (!ParseDocument(text, &doc, error)) {
    *error = "Error in '" + home.Registry() + "': " + *error;
    return false;
  }
  // pugixml returns null nodes for missing elements, and iterating over those does nothing, so a
  // well-formed document without a Global element loads as an empty registry.
  xml_node global = doc.document_element().child("Global");
  for (xml_node e : global.child("MachineRegistry").children("MachineEntry")) {
    reg->machines.push_back({Get(e, "uuid"), Get(e, "name"), Get(e, "src")});
  }
  for (xml_node e : global.child("MediaRegistry").children("Medium")) {
    Medium md;
    md.uuid = Get(e, "uuid");
    md.location = Get(e, "location");
    md.device = Get(e, "device");
    md.format = Get(e, "format");
    md.identity.inode = GetInt(e, "inode", 0);
    md.identity.size = GetInt(e, "size", 0);
    md.identity.mtime_ns = GetInt(e, "mtime", 0);
    reg->media.push_back(md);
  }
  return true;
}

// Writes exactly what `reg` holds. Saving a copy loaded before another process made its change
// would undo that change, which is why the load belongs under the same lock.
bool SaveRegistry(const Home& home, const Registry& reg) {
  pugi::xml_document doc;
  xml_node global = NewDocument(&doc).append_child("Global");
  xml_node machines = global.append_child("MachineRegistry");
  for (const MachineEntry& e : reg.machines) {
    Add(machines, "MachineEntry").Set("uuid", e.uuid).Set("name", e.name).Set("src", e.settings_file);
  }
  xml_node media = global.append_child("MediaRegistry");
  for (const Medium& md : reg.media) {
    Add(media, "Medium")
        .Set("uuid", md.uuid)
        .Set("location", md.location)
        .Set("device", md.device)
        .Set("format", md.format)
        .Int("inode", md.identity.inode)
        .Int("size", md.identity.size)
        .Int("mtime", md.identity.mtime_ns);
  }
  return WriteFileAtomic(home.Registry(), DocumentText(doc), 0600);
}

// ---- states ----

bool IsLiveState(std::string_view s) {
  // The match is exact and lower-case. Persisted states such as "saved" and "poweroff", and names
  // not listed, give false.
  return s == "starting" || s == "running" || s == "paused" || s == "stopping" || s == "saving" ||
         s == "restoring" || s == "livesnapshotting" || s == "onlinesnapshotting" ||
         s == "deletingsnapshotlive" ||
         s == "deletingsnapshotlivepaused" || s == "gurumeditation";
}

namespace {
// How long a start may take before its process has claimed the session.
constexpr double kClaimTimeout = 30.0;
}  // namespace

bool SessionAlive(const Machine& m) {
  if (!m.session) return false;
  const Session& s = *m.session;
  // No process has claimed the session yet, so only the clock can tell. With a spawn time of 1000
  // the session counts as alive at 1029.9 and as dead from 1030 on.
  if (s.pid == 0) return WallSeconds() - s.spawn_time < kClaimTimeout;
  // The system can give a pid to a new process, so the recorded start ticks go along with it.
  return ProcessAlive(s.pid, s.start_ticks);
}

namespace {
// One value for the whole process, false until it is set. EffectiveState and ReapDeadSession both
// depend on it through the function below.
bool g_keeps_aborted_saved = false;

// The process died before it used the saved state it was restoring.
bool DiedWithUnusedSavedState(const Machine& m) {
  // The saved state counts as unused while the machine still names the very file the session was
  // to restore; once state_file is cleared or changed, this is false. It does not check that the
  // process is dead, so callers establish that first.
  return g_keeps_aborted_saved && m.session && !m.session->restore_from.empty() &&
         m.session->restore_from == m.state_file;
}
}  // namespace

void SetKeepsAbortedSavedState(bool keeps) { g_keeps_aborted_saved = keeps; }

// Changes nothing, yet for a dead session it reports the same state that ReapDeadSession would
// store, because both use the same two checks. A reader can thus show the right state without
// taking the lock.
std::string EffectiveState(const Machine& m) {
  if (m.session) {
    if (SessionAlive(m)) return m.session->state;
    return DiedWithUnusedSavedState(m) ? "aborted-saved" : "aborted";
  }
  return m.state;
}

bool ReapDeadSession(Machine* m) {
  if (!m->session || SessionAlive(*m)) return false;
  // Has to be worked out before the reset below, since it reads the session's restore_from.
  bool keep_state = DiedWithUnusedSavedState(*m);
  m->session.reset();
  m->state = keep_state ? "aborted-saved" : "aborted";
  m->state_change_time = WallSeconds();
  // A plain abort discards the saved state. The file is removed before the field is cleared
  // because its path is built from that field.
  if (!keep_state && !m->state_file.empty()) {
    RemoveFile(m->Resolve(m->state_file));
    m->state_file.clear();
  }
  // The dead process can no longer remove its control socket, so it is cleaned up here.
  RemoveFile(m->ControlSocket());
  return true;
}

}  // namespace vboxsim
