#include "standins/vboxsim/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "standins/vboxsim/xml_lite.h"

namespace vboxsim {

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

const Snapshot* Machine::FindSnapshot(std::string_view key) const {
  return const_cast<Machine*>(this)->FindSnapshot(key);
}

MachineEntry* Registry::FindMachineByUuid(std::string_view uuid) {
  for (MachineEntry& e : machines) {
    if (e.uuid == uuid) return &e;
  }
  return nullptr;
}

const MachineEntry* Registry::FindMachine(std::string_view key) const {
  std::string uuid;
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
      return;
    }
  }
}

HomeLock::HomeLock(const Home& home) {
  fd_ = open(home.LockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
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

void HardwareToXml(const Hardware& hw, XmlNode* n) {
  for (const auto& [k, v] : hw.settings) n->Add("Setting").Set("key", k).Set("value", v);
  for (const StorageController& c : hw.controllers) {
    XmlNode& cn = n->Add("StorageController");
    cn.Set("name", c.name).Set("bus", c.bus).Set("model", c.model);
    cn.SetInt("portCount", c.port_count).SetBool("hostIoCache", c.host_io_cache);
    cn.SetBool("bootable", c.bootable);
    for (const Attachment& a : c.attachments) {
      XmlNode& an = cn.Add("Attachment");
      an.SetInt("port", a.port).SetInt("device", a.device).Set("type", a.type);
      an.Set("medium", a.medium_uuid).Set("location", a.location);
    }
  }
  for (const SharedFolder& f : hw.shared_folders) {
    n->Add("SharedFolder")
        .Set("name", f.name)
        .Set("hostPath", f.host_path)
        .SetBool("writable", f.writable)
        .SetBool("autoMount", f.automount);
  }
  for (const BandwidthGroup& g : hw.bandwidth_groups) {
    n->Add("BandwidthGroup")
        .Set("name", g.name)
        .Set("type", g.type)
        .Set("limit", std::to_string(g.limit))
        .Set("limitText", g.limit_text);
  }
  for (const NatRule& r : hw.nat_rules) {
    n->Add("NatRule")
        .SetInt("nic", r.nic)
        .Set("name", r.name)
        .Set("proto", r.proto)
        .Set("hostIp", r.host_ip)
        .SetInt("hostPort", r.host_port)
        .Set("guestIp", r.guest_ip)
        .SetInt("guestPort", r.guest_port);
  }
}

void HardwareFromXml(const XmlNode& n, Hardware* hw) {
  for (const XmlNode& c : n.children) {
    if (c.name == "Setting") {
      hw->settings[c.Get("key")] = c.Get("value");
    } else if (c.name == "StorageController") {
      StorageController sc;
      sc.name = c.Get("name");
      sc.bus = c.Get("bus");
      sc.model = c.Get("model");
      sc.port_count = static_cast<int>(c.GetInt("portCount", 1));
      sc.host_io_cache = c.GetBool("hostIoCache", true);
      sc.bootable = c.GetBool("bootable", true);
      for (const XmlNode* an : c.ChildrenNamed("Attachment")) {
        Attachment a;
        a.port = static_cast<int>(an->GetInt("port", 0));
        a.device = static_cast<int>(an->GetInt("device", 0));
        a.type = an->Get("type");
        a.medium_uuid = an->Get("medium");
        a.location = an->Get("location");
        sc.attachments.push_back(a);
      }
      hw->controllers.push_back(std::move(sc));
    } else if (c.name == "SharedFolder") {
      hw->shared_folders.push_back(
          {c.Get("name"), c.Get("hostPath"), c.GetBool("writable", true), c.GetBool("autoMount", false)});
    } else if (c.name == "BandwidthGroup") {
      BandwidthGroup g;
      g.name = c.Get("name");
      g.type = c.Get("type");
      uint64_t limit = 0;
      ParseUint64(c.Get("limit"), &limit);
      g.limit = limit;
      g.limit_text = c.Get("limitText");
      hw->bandwidth_groups.push_back(g);
    } else if (c.name == "NatRule") {
      NatRule r;
      r.nic = static_cast<int>(c.GetInt("nic", 1));
      r.name = c.Get("name");
      r.proto = c.Get("proto", "tcp");
      r.host_ip = c.Get("hostIp");
      r.host_port = static_cast<int>(c.GetInt("hostPort", 0));
      r.guest_ip = c.Get("guestIp");
      r.guest_port = static_cast<int>(c.GetInt("guestPort", 0));
      hw->nat_rules.push_back(r);
    }
  }
}

}  // namespace

std::string MachineToText(const Machine& m) {
  XmlNode root("VirtualBox");
  root.Set("xmlns", "http://www.virtualbox.org/").Set("version", "1.19-linux").Set("vboxsim", "1");
  XmlNode& mn = root.Add("Machine");
  mn.Set("uuid", m.uuid).Set("name", m.name).Set("osType", m.os_type);
  mn.Set("hardwareUuid", m.hardware_uuid).Set("state", m.state);
  mn.SetDouble("stateChangeTime", m.state_change_time).Set("stateFile", m.state_file);
  mn.Set("currentSnapshot", m.current_snapshot).SetDouble("lockedUntil", m.locked_until);
  HardwareToXml(m.hw, &mn.Add("Hardware"));
  for (const Snapshot& s : m.snapshots) {
    XmlNode& sn = mn.Add("Snapshot");
    sn.Set("uuid", s.uuid).Set("name", s.name).Set("description", s.description);
    sn.Set("parent", s.parent).SetDouble("time", s.time).Set("stateFile", s.state_file);
    HardwareToXml(s.hw, &sn.Add("Hardware"));
  }
  if (m.session) {
    const Session& s = *m.session;
    mn.Add("Session")
        .SetInt("pid", s.pid)
        .Set("startTicks", std::to_string(s.start_ticks))
        .Set("state", s.state)
        .Set("token", s.token)
        .SetDouble("spawnTime", s.spawn_time)
        .Set("restoreFrom", s.restore_from);
  }
  if (!m.start_result.token.empty()) {
    const StartResult& r = m.start_result;
    mn.Add("StartResult")
        .Set("token", r.token)
        .SetBool("done", r.done)
        .SetBool("ok", r.ok)
        .Set("message", r.message)
        .SetBool("driverMissing", r.driver_missing);
  }
  return XmlWrite(root);
}

bool MachineFromText(std::string_view text, const std::string& settings_file, Machine* m,
                     std::string* error) {
  XmlNode root;
  if (!XmlParse(text, &root, error)) return false;
  const XmlNode* mn = root.Child("Machine");
  if (root.name != "VirtualBox" || mn == nullptr) {
    *error = "no Machine element";
    return false;
  }
  *m = Machine();
  m->settings_file = settings_file;
  m->uuid = mn->Get("uuid");
  m->name = mn->Get("name");
  m->os_type = mn->Get("osType", "Other");
  m->hardware_uuid = mn->Get("hardwareUuid", m->uuid);
  m->state = mn->Get("state", "poweroff");
  m->state_change_time = mn->GetDouble("stateChangeTime", 0);
  m->state_file = mn->Get("stateFile");
  m->current_snapshot = mn->Get("currentSnapshot");
  m->locked_until = mn->GetDouble("lockedUntil", 0);
  std::string uuid;
  if (!NormalizeUuid(m->uuid, &uuid)) {
    *error = "invalid machine UUID";
    return false;
  }
  m->uuid = uuid;
  for (const XmlNode& c : mn->children) {
    if (c.name == "Hardware") {
      HardwareFromXml(c, &m->hw);
    } else if (c.name == "Snapshot") {
      Snapshot s;
      s.uuid = c.Get("uuid");
      s.name = c.Get("name");
      s.description = c.Get("description");
      s.parent = c.Get("parent");
      s.time = c.GetDouble("time", 0);
      s.state_file = c.Get("stateFile");
      if (const XmlNode* hn = c.Child("Hardware")) HardwareFromXml(*hn, &s.hw);
      m->snapshots.push_back(std::move(s));
    } else if (c.name == "Session") {
      Session s;
      s.pid = static_cast<int>(c.GetInt("pid", 0));
      uint64_t ticks = 0;
      ParseUint64(c.Get("startTicks"), &ticks);
      s.start_ticks = ticks;
      s.state = c.Get("state");
      s.token = c.Get("token");
      s.spawn_time = c.GetDouble("spawnTime", 0);
      s.restore_from = c.Get("restoreFrom");
      m->session = s;
    } else if (c.name == "StartResult") {
      m->start_result.token = c.Get("token");
      m->start_result.done = c.GetBool("done", false);
      m->start_result.ok = c.GetBool("ok", false);
      m->start_result.message = c.Get("message");
      m->start_result.driver_missing = c.GetBool("driverMissing", false);
    }
  }
  return true;
}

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

bool SaveMachine(const Machine& m) { return WriteFileAtomic(m.settings_file, MachineToText(m), 0600); }

bool LoadRegistry(const Home& home, Registry* reg, std::string* error) {
  *reg = Registry();
  std::string text;
  if (!ReadFile(home.Registry(), &text, 16u << 20)) {
    if (!PathExists(home.Registry())) return true;
    *error = "cannot read " + home.Registry();
    return false;
  }
  XmlNode root;
  if (!XmlParse(text, &root, error)) {
    *error = "Error in '" + home.Registry() + "': " + *error;
    return false;
  }
  const XmlNode* global = root.Child("Global");
  if (global == nullptr) return true;
  if (const XmlNode* mr = global->Child("MachineRegistry")) {
    for (const XmlNode* e : mr->ChildrenNamed("MachineEntry")) {
      reg->machines.push_back({e->Get("uuid"), e->Get("name"), e->Get("src")});
    }
  }
  if (const XmlNode* media = global->Child("MediaRegistry")) {
    for (const XmlNode* e : media->ChildrenNamed("Medium")) {
      Medium md;
      md.uuid = e->Get("uuid");
      md.location = e->Get("location");
      md.device = e->Get("device");
      md.format = e->Get("format");
      md.identity.inode = e->GetInt("inode", 0);
      md.identity.size = e->GetInt("size", 0);
      md.identity.mtime_ns = e->GetInt("mtime", 0);
      reg->media.push_back(md);
    }
  }
  return true;
}

bool SaveRegistry(const Home& home, const Registry& reg) {
  XmlNode root("VirtualBox");
  root.Set("xmlns", "http://www.virtualbox.org/").Set("version", "1.19-linux").Set("vboxsim", "1");
  XmlNode& global = root.Add("Global");
  XmlNode& mr = global.Add("MachineRegistry");
  for (const MachineEntry& e : reg.machines) {
    mr.Add("MachineEntry").Set("uuid", e.uuid).Set("name", e.name).Set("src", e.settings_file);
  }
  XmlNode& media = global.Add("MediaRegistry");
  for (const Medium& md : reg.media) {
    media.Add("Medium")
        .Set("uuid", md.uuid)
        .Set("location", md.location)
        .Set("device", md.device)
        .Set("format", md.format)
        .SetInt("inode", md.identity.inode)
        .SetInt("size", md.identity.size)
        .SetInt("mtime", md.identity.mtime_ns);
  }
  return WriteFileAtomic(home.Registry(), XmlWrite(root), 0600);
}

// ---- states ----

bool IsLiveState(std::string_view s) {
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
  if (s.pid == 0) return WallSeconds() - s.spawn_time < kClaimTimeout;
  return ProcessAlive(s.pid, s.start_ticks);
}

namespace {
bool g_keeps_aborted_saved = false;

// The process died before it used the saved state it was restoring.
bool DiedWithUnusedSavedState(const Machine& m) {
  return g_keeps_aborted_saved && m.session && !m.session->restore_from.empty() &&
         m.session->restore_from == m.state_file;
}
}  // namespace

void SetKeepsAbortedSavedState(bool keeps) { g_keeps_aborted_saved = keeps; }

std::string EffectiveState(const Machine& m) {
  if (m.session) {
    if (SessionAlive(m)) return m.session->state;
    return DiedWithUnusedSavedState(m) ? "aborted-saved" : "aborted";
  }
  return m.state;
}

bool ReapDeadSession(Machine* m) {
  if (!m->session || SessionAlive(*m)) return false;
  bool keep_state = DiedWithUnusedSavedState(*m);
  m->session.reset();
  m->state = keep_state ? "aborted-saved" : "aborted";
  m->state_change_time = WallSeconds();
  if (!keep_state && !m->state_file.empty()) {
    RemoveFile(m->Resolve(m->state_file));
    m->state_file.clear();
  }
  RemoveFile(m->ControlSocket());
  return true;
}

}  // namespace vboxsim
