/*
 * Runs one guest as a QEMU child process and drives it over a QMP socket. Start makes the disk
 * images, forks QEMU with its CPUs stopped, connects, adds port forwards and loads a saved state
 * if asked; Run then lets the guest go. Commands pass through Execute one at a time under
 * call_mu_, and saves, loads and deletions are jobs that RunJob polls. One thread logs QEMU's
 * output and reports its exit, another caps its CPU time by stopping and continuing it. cap_mu_
 * keeps their signals away from a reaped process, and Stop ends both.
 */
#include "standins/vboxsim/qemu_machine.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "standins/vboxsim/util.h"

#include <nlohmann/json.hpp>

namespace vboxsim {

namespace {

using Json = nlohmann::json;

// Seconds a snapshot job of QEMU (save, load) may take before it counts as failed.
constexpr double kJobSeconds = 900.0;

// First line of a saved-state file, written by QemuStateText and demanded by ParseQemuState;
// changing it makes existing files unreadable.
constexpr const char* kStateMagic = "#vboxsim-qemu-state";

// A name with a slash is returned as it stands, without a check that it exists. Otherwise the
// first executable match in PATH wins, and "" means not found. Empty PATH entries are skipped, so
// the current directory is not searched through them.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : Split(path != nullptr ? path : "/usr/bin:/bin", ':')) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs a program (no shell) and returns its exit status; its output is appended to *output.
int RunTool(const std::vector<std::string>& argv, const std::string& cwd, std::string* output) {
  int p[2];
  // Close-on-exec keeps these ends out of programs that other threads may start meanwhile.
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    close(p[0]);
    close(p[1]);
    return -1;
  }
  if (child == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(p[1], 1);
    dup2(p[1], 2);
    // Comes after the dup2 calls, because the pipe's own descriptors may be among those closed; 0,
    // 1 and 2 stay.
    CloseDescriptorsFrom(3);
    signal(SIGPIPE, SIG_DFL);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must already be a path as FindProgram returns it. 126
    // and 127 follow the shell's codes for "cannot run" and "not found".
    execv(args[0], args.data());
    _exit(127);
  }
  // With this copy of the write end open, the read loop below would not see the end of the output.
  close(p[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // Output past 64 KiB is still read but dropped, so a talkative tool does not block on a full
    // pipe. The test precedes the append, so the text may pass the limit by less than one buffer.
    if (output->size() < 65536) output->append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects to a Unix socket whose path may be longer than sun_path allows.
int ConnectUnix(const std::string& path) {
  int dir_fd = open(DirName(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  // Goes through the open directory to keep the address short: with descriptor 7,
  // "/proc/self/fd/7/qmp.sock" takes 24 characters however deep the machine folder is.
  std::string target = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + BaseName(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal size is refused too, to leave room for the terminating zero that the cleared struct
  // supplies.
  if (target.size() >= sizeof addr.sun_path) {
    close(dir_fd);
    return -1;
  }
  std::memcpy(addr.sun_path, target.c_str(), target.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int r = fd < 0 ? -1 : connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Not earlier: the address resolves through dir_fd until connect has returned.
  close(dir_fd);
  if (r != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Works on sockets only, because of send. MSG_NOSIGNAL turns a closed peer into a false result
// instead of a SIGPIPE that could end the VM process.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Which disk format a medium has, from its first bytes.
std::string MediumFormat(const std::string& path) {
  std::string head;
  if (!ReadFileHead(path, 72, &head)) return "raw";
  // The size test guards the indexing: a file shorter than 68 bytes cannot match and goes on to
  // the next test.
  if (head.size() >= 68 && static_cast<unsigned char>(head[64]) == 0x7f &&
      static_cast<unsigned char>(head[65]) == 0x10 &&
      static_cast<unsigned char>(head[66]) == 0xda &&
      static_cast<unsigned char>(head[67]) == 0xbe) {
    return "vdi";
  }
  if (head.rfind("QFI\xfb", 0) == 0) return "qcow2";
  return "raw";
}

// KVM when /dev/kvm opens and the host is not itself a virtual machine (nested KVM is often
// broken, and a guest that fails under it cannot fall back), else TCG.
std::string ChooseAccel(const std::string& setting, std::string* why) {
  // A configured accelerator is taken without probing /dev/kvm, so a wrong choice shows up when
  // QEMU starts.
  if (setting == "kvm" || setting == "tcg") {
    *why = "as configured";
    return setting;
  }
  // Opened for reading and writing, so a device node this user may not use leads to TCG as well.
  int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("/dev/kvm: ") + std::strerror(errno);
    return "tcg";
  }
  close(fd);
  std::string cpuinfo;
  if (ReadFile("/proc/cpuinfo", &cpuinfo, 1 << 20) &&
      cpuinfo.find(" hypervisor") != std::string::npos) {
    *why = "the host is a virtual machine itself (qemu_accel = kvm to insist)";
    return "tcg";
  }
  *why = "/dev/kvm is usable";
  return "kvm";
}

// PrepareDisks builds the working copy's file name from this value. A change to the hash would
// leave existing copies, with the guest's writes, under names no longer looked up.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The block nodes a saved state covers: the guest's disk and the state disk (not the floppy,
// whose raw image the host keeps writing).
std::vector<std::string> SnapshotDevices(const std::string& disk_file) {
  // These names must match the node names Spawn gives its block devices. Save, load and delete use
  // the same list, so a tag is handled on the same disks throughout; a guest started from a DVD
  // has just the state disk.
  std::vector<std::string> d;
  if (!disk_file.empty()) d.push_back("disk0");
  d.push_back("vmstate");
  return d;
}

}  // namespace

// Doubles commas, which QEMU's option syntax reads as one literal comma: "a,b" becomes "a,,b".
// With a single comma, the rest of a path would be taken as the next option.
std::string QemuOptionValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

std::string QemuStateText(const std::string& tag) {
  return std::string(kStateMagic) + "\ntag=" + tag + "\n";
}

// Takes the second column of the rows below an "ID TAG" header. A line starting with "List" closes
// the table, so text between two lists is not mistaken for a tag, and a tag found in several lists
// is returned once.
std::vector<std::string> SnapshotTags(std::string_view info_snapshots) {
  std::vector<std::string> tags;
  bool in_table = false;  // past a list's column header
  for (const std::string& line : Split(info_snapshots, '\n')) {
    std::vector<std::string> f = SplitWhitespace(line);
    if (f.empty()) continue;
    if (f[0] == "List") {
      in_table = false;
    } else if (f.size() >= 2 && f[0] == "ID" && f[1] == "TAG") {
      in_table = true;
    } else if (in_table && f.size() >= 2 &&
               std::find(tags.begin(), tags.end(), f[1]) == tags.end()) {
      tags.push_back(f[1]);
    }
  }
  return tags;
}

// Accepts the magic line followed by "tag=X" with a non-empty X, and ignores later lines. *tag may
// already be set when the result is false, so callers must go by the result.
bool ParseQemuState(const std::string& text, std::string* tag) {
  std::vector<std::string> lines = Split(text, '\n');
  if (lines.size() < 2 || Trim(lines[0]) != kStateMagic) return false;
  std::string t = Trim(lines[1]);
  if (t.rfind("tag=", 0) != 0 || t.size() == 4) return false;
  *tag = t.substr(4);
  // The tag is passed on to QEMU as a snapshot name, so it is held to letters, digits, '-' and
  // '_', which covers the UUIDs used as tags.
  for (char c : *tag) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

void RemoveQemuFiles(const std::string& machine_folder) {
  std::string dir = machine_folder + "/qemu";
  if (DIR* d = opendir(dir.c_str())) {
    // Names are gathered first and deleted after closedir, because what readdir returns for a
    // directory changed during the walk is not defined.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names) RemoveFile(dir + "/" + n);
  }
  RemoveDirIfEmpty(dir);
}

// The threads must be joined before their std::thread members go, or the program would terminate.
QemuMachine::~QemuMachine() { Stop(); }

bool QemuMachine::PrepareDisks(std::string* error) {
  if (!MakeDirs(setup_.work_dir, 0700)) {
    *error = "Cannot create '" + setup_.work_dir + "' (VERR_ACCESS_DENIED)";
    return false;
  }
  std::string qemu_img = FindProgram(cfg_.qemu_img);
  if (qemu_img.empty()) {
    *error = "QEMU back end: '" + cfg_.qemu_img + "' not found (install qemu-utils)";
    return false;
  }
  // Runs qemu-img inside the work directory, so the bare file names given to it land there. On
  // failure the tool's own output becomes part of the error.
  auto tool = [&](std::vector<std::string> argv, const std::string& what) {
    argv.insert(argv.begin(), qemu_img);
    std::string out;
    if (RunTool(argv, setup_.work_dir, &out) == 0) return true;
    *error = "QEMU back end: " + what + " failed: " + Trim(out) + " (VERR_VD_IMAGE_READ_ERROR)";
    return false;
  };
  // With a DVD or no boot medium, disk_file_ is not set here, and Spawn then adds no hard disk.
  if (!setup_.boot_path.empty() && !setup_.boot_is_dvd) {
    // One working copy per medium path, kept across starts: it holds the guest's disk writes
    // and the disk side of its saved states.
    disk_file_ = "disk-" + Hex64(Fnv1a(setup_.boot_path)) + ".qcow2";
    std::string full = setup_.work_dir + "/" + disk_file_;
    if (!IsRegularFile(full)) {
      std::string format = MediumFormat(setup_.boot_path);
      std::string tmp = disk_file_ + ".tmp";
      // An interrupted earlier run may have left a partial file under this name.
      RemoveFile(setup_.work_dir + "/" + tmp);
      bool ok;
      if (format == "vdi") {
        // QEMU cannot save a running guest's state over a VDI: the guest gets a qcow2 copy.
        host_->QemuLogLine("vboxsim: converting the VDI '" + setup_.boot_path + "' to qcow2");
        ok = tool({"convert", "-q", "-f", "vdi", "-O", "qcow2", setup_.boot_path, tmp},
                  "converting '" + setup_.boot_path + "'");
      } else {
        // The overlay stores the guest's writes and reads the rest from the medium, which must
        // therefore stay in place. A converted VDI has no such tie.
        ok = tool({"create", "-q", "-f", "qcow2", "-F", format, "-b", setup_.boot_path, tmp},
                  "an overlay over '" + setup_.boot_path + "'");
      }
      if (!ok) return false;
      // The final name appears only once the image is complete, so a conversion cut short is not
      // reused at the next start.
      if (rename((setup_.work_dir + "/" + tmp).c_str(), full.c_str()) != 0) {
        *error = "QEMU back end: cannot create '" + full + "'";
        return false;
      }
    }
  }
  state_file_ = "state.qcow2";
  if (!IsRegularFile(setup_.work_dir + "/" + state_file_)) {
    // 1G is the virtual size; a qcow2 file grows as it is written. This disk gives a saved state a
    // place even when the guest has no hard disk.
    if (!tool({"create", "-q", "-f", "qcow2", state_file_, "1G"}, "creating the state disk")) {
      return false;
    }
  }
  return true;
}

bool QemuMachine::Spawn(std::string* error) {
  std::string exe = FindProgram(cfg_.qemu_system);
  if (exe.empty() || access(exe.c_str(), X_OK) != 0) {
    *error = "QEMU back end: '" + cfg_.qemu_system + "' not found (install qemu-system-x86)";
    return false;
  }
  std::string why;
  accel_ = ChooseAccel(cfg_.qemu_accel, &why);
  host_->QemuLogLine("vboxsim: QEMU back end, " + exe + ", accelerator " + accel_ + " (" + why +
                     ")");
  // File and socket names are relative, as the child changes to the work directory before it
  // executes QEMU. The guest's serial port goes to standard output for ReaderMain, and -S holds
  // the CPUs until Run sends "cont", which leaves time to load a saved state.
  std::vector<std::string> a = {exe,
                                "-name",
                                QemuOptionValue(setup_.name),
                                "-machine",
                                "pc,accel=" + accel_,
                                "-m",
                                std::to_string(setup_.memory_mb),
                                "-smp",
                                std::to_string(setup_.cpus),
                                "-no-user-config",
                                "-nodefaults",
                                "-display",
                                "none",
                                "-vga",
                                "std",
                                "-chardev",
                                "stdio,id=con,signal=off",
                                "-serial",
                                "chardev:con",
                                "-qmp",
                                "unix:qmp.sock,server=on,wait=off",
                                "-S"};
  auto add = [&](std::initializer_list<std::string> more) { a.insert(a.end(), more); };
  if (!disk_file_.empty()) {
    add({"-blockdev",
         "driver=file,filename=" + QemuOptionValue(disk_file_) + ",node-name=disk0-file",
         "-blockdev", "driver=qcow2,file=disk0-file,node-name=disk0", "-device",
         "ide-hd,drive=disk0,bus=ide.0,unit=0,bootindex=0"});
  } else if (!setup_.boot_path.empty()) {
    add({"-blockdev",
         "driver=file,filename=" + QemuOptionValue(setup_.boot_path) +
             ",node-name=cd0-file,read-only=on",
         "-blockdev", "driver=raw,file=cd0-file,node-name=cd0,read-only=on", "-device",
         "ide-cd,drive=cd0,bus=ide.0,unit=0,bootindex=0"});
  }
  // No -device refers to this node, so the guest does not see the disk; it serves as the vmstate
  // target of the snapshot jobs.
  add({"-blockdev",
       "driver=file,filename=" + QemuOptionValue(state_file_) + ",node-name=vmstate-file",
       "-blockdev", "driver=qcow2,file=vmstate-file,node-name=vmstate"});
  if (!setup_.floppy_path.empty()) {
    add({"-blockdev",
         "driver=file,filename=" + QemuOptionValue(setup_.floppy_path) + ",node-name=fd0-file",
         "-blockdev", "driver=raw,file=fd0-file,node-name=fd0", "-device",
         "floppy,unit=0,drive=fd0"});
  }
  int n = 0;
  for (const QemuSetup::Share& s : setup_.shares) {
    // The ids count up as fs0, fs1 and so on; the guest finds a share by its mount tag, the
    // folder's name.
    std::string id = "fs" + std::to_string(n++);
    add({"-fsdev",
         "local,id=" + id + ",path=" + QemuOptionValue(s.host_path) + ",security_model=none" +
             (s.writable ? "" : ",readonly=on"),
         "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + QemuOptionValue(s.name)});
  }
  if (setup_.nat) {
    // AddForwards refers to net0 and SetLink to nic0, so these ids must change together with them.
    add({"-netdev", "user,id=net0", "-device", setup_.nic_model + ",netdev=net0,id=nic0"});
  }
  if (setup_.vnc) add({"-vnc", "unix:vnc.sock"});

  // Two pipes keep the guest's console apart from QEMU's own messages.
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  // Taken before the fork, for the child to compare with.
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    *error = std::string("QEMU back end: fork: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    // QEMU never outlives its VM process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come, so the child checks and
    // leaves. On Linux the death signal follows the thread that forked, so Start belongs on a
    // thread that lasts as long as the guest.
    if (getppid() != parent) _exit(1);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    CloseDescriptorsFrom(3);
    // Blocked and ignored signals survive exec. Without the reset, QEMU would inherit the VM
    // process's settings and might not react to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    if (chdir(setup_.work_dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& s : a) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // QEMU must hold the last write ends, or ReaderMain would not see the end of its output.
  close(out[1]);
  close(err[1]);
  // Set before the threads start, since both use it.
  pid_ = child;
  host_->QemuLogLine("vboxsim: QEMU process ID: " + std::to_string(child));
  reader_ = std::thread(&QemuMachine::ReaderMain, this, out[0], err[0]);
  throttle_ = std::thread(&QemuMachine::ThrottleMain, this);
  return true;
}

// Splits both streams into log lines until they close, then collects QEMU's exit status and tells
// the host. It owns both descriptors, and it is the one place where the process is reaped.
void QemuMachine::ReaderMain(int out_fd, int err_fd) {
  std::string pending[2];
  bool open_fd[2] = {true, true};
  int fds[2] = {out_fd, err_fd};
  // Drops the '\r' of a serial line end and replaces control characters other than tab, so guest
  // output cannot disturb the log. Empty lines are kept for the guest and dropped for QEMU.
  auto emit = [&](int which, std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '?';
    }
    if (which == 0) {
      host_->QemuLogLine("VMMDev: Guest Log: " + line);
    } else if (!line.empty()) {
      host_->QemuLogLine("QEMU: " + line);
    }
  };
  while (open_fd[0] || open_fd[1]) {
    pollfd p[2];
    nfds_t count = 0;
    // Maps poll slots back to streams: once standard output has closed, slot 0 holds the error
    // stream and which[0] is 1.
    int which[2];
    for (int i = 0; i < 2; i++) {
      if (!open_fd[i]) continue;
      p[count] = {fds[i], POLLIN, 0};
      which[count++] = i;
    }
    if (poll(p, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < count; k++) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = which[k];
      char buf[4096];
      ssize_t n = read(fds[i], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open_fd[i] = false;
        // A last line without a newline is still logged.
        if (!pending[i].empty()) emit(i, pending[i]);
        continue;
      }
      pending[i].append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending[i].find('\n')) != std::string::npos) {
        emit(i, pending[i].substr(0, nl));
        pending[i].erase(0, nl + 1);
      }
      // Bounds the memory that output without newlines can take; such text is logged in pieces.
      if (pending[i].size() > 4096) {
        emit(i, pending[i]);
        pending[i].clear();
      }
    }
  }
  close(out_fd);
  close(err_fd);
  // Wait for the exit without reaping, so no signal can reach a reused pid meanwhile.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  bool clean = info.si_code == CLD_EXITED && info.si_status == 0;
  {
    // Reaping and clearing pid_ happen under one lock. The other threads signal under the same
    // lock after testing pid_, so they cannot hit a process that has since received this number.
    std::lock_guard<std::mutex> lk(cap_mu_);
    int status;
    waitpid(pid_, &status, 0);
    cap_exit_ = true;
    pid_ = -1;
  }
  cap_cv_.notify_all();
  // An exit that Stop asked for is not reported as a power-off or an abort.
  if (!stopping_) {
    host_->QemuLogLine(clean ? "vboxsim: QEMU ended: the guest powered off"
                             : "vboxsim: QEMU ended abnormally (" +
                                   std::string(info.si_code == CLD_EXITED
                                                   ? "exit status " + std::to_string(info.si_status)
                                                   : "signal " + std::to_string(info.si_status)) +
                                   ")");
    // Called on this thread and without cap_mu_ held. The host must not call Stop from inside it,
    // since Stop joins this thread.
    host_->QemuExited(clean);
  }
}

void QemuMachine::ThrottleMain() {
  std::unique_lock<std::mutex> lk(cap_mu_);
  for (;;) {
    cap_cv_.wait(lk, [&] { return cap_exit_ || cap_ < 100; });
    if (cap_exit_) return;
    const double period = 0.1;
    // A cap of 25 lets QEMU run for 0.025 s and stops it for 0.075 s of each 0.1 s period. At 100
    // the wait above sleeps until the cap changes or QEMU ends.
    double run = period * cap_ / 100.0;
    lk.unlock();
    SleepSeconds(run);
    {
      // No stop while a QMP call waits for its answer.
      std::lock_guard<std::mutex> call(call_mu_);
      // call_mu_ is taken before cap_mu_, as in Execute; the opposite order could deadlock the
      // two. That is why lk was released above.
      lk.lock();
      // Leaving before the SIGSTOP keeps a QEMU that is being ended from being stopped again.
      if (cap_exit_) return;
      if (pid_ > 0) kill(pid_, SIGSTOP);
      lk.unlock();
      SleepSeconds(period - run);
      lk.lock();
      // pid_ is tested again because QEMU may have been killed and reaped during the sleep.
      if (pid_ > 0) kill(pid_, SIGCONT);
    }
  }
}

void QemuMachine::SetCpuCap(int percent) {
  {
    std::lock_guard<std::mutex> lk(cap_mu_);
    // The lower bound of 1 leaves the guest some run time in each period. Waking the throttle
    // makes a cap below 100 take hold at once if it was idle.
    cap_ = std::clamp(percent, 1, 100);
  }
  cap_cv_.notify_all();
}

bool QemuMachine::Connect(std::string* error) {
  std::string path = setup_.work_dir + "/qmp.sock";
  double deadline = MonotonicSeconds() + 15.0;
  // The socket appears only after QEMU has set itself up, so connecting is retried every 20 ms for
  // up to 15 s. The loop ends early once ReaderMain has marked the process as gone.
  while (qmp_fd_ < 0) {
    qmp_fd_ = ConnectUnix(path);
    if (qmp_fd_ >= 0) break;
    if (pid_ < 0 || MonotonicSeconds() > deadline) {
      *error = "QEMU back end: QEMU did not start (see its lines above)";
      return false;
    }
    SleepSeconds(0.02);
  }
  std::string reply;
  qmp_buffer_.clear();
  // The greeting comes first; Execute skips it like an event.
  return Execute(R"({"execute":"qmp_capabilities"})", &reply, error);
}

// Sends one command and waits up to 60 s for its answer. Holding call_mu_ throughout leaves one
// command outstanding, so the first "return" or "error" line is taken as its answer, and lines
// with neither, such as events, are skipped.
bool QemuMachine::Execute(const std::string& json, std::string* reply, std::string* error) {
  std::lock_guard<std::mutex> call(call_mu_);
  {
    // A stopped QEMU could not answer. The throttle cannot stop it again while call_mu_ is held.
    std::lock_guard<std::mutex> lk(cap_mu_);
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  if (qmp_fd_ < 0 || !WriteAll(qmp_fd_, json + "\n")) {
    *error = "QEMU back end: the QMP connection is gone";
    return false;
  }
  double deadline = MonotonicSeconds() + 60.0;
  for (;;) {
    size_t nl;
    // One recv may bring half a line or several; what follows the last newline stays in
    // qmp_buffer_ for the next round or call.
    while ((nl = qmp_buffer_.find('\n')) != std::string::npos) {
      std::string line = qmp_buffer_.substr(0, nl);
      qmp_buffer_.erase(0, nl + 1);
      // Parsing without exceptions turns a malformed line into a value that is no object, which is
      // skipped.
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      if (j.contains("return")) {
        *reply = j["return"].dump();
        return true;
      }
      if (j.contains("error")) {
        *error = j["error"].value("desc", std::string("QMP error"));
        return false;
      }
    }
    double left = deadline - MonotonicSeconds();
    pollfd p{qmp_fd_, POLLIN, 0};
    // The added millisecond rounds up: with 0.4 ms left, poll waits 1 ms instead of returning at
    // once in a busy loop.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) {
      if (left > 0 && errno == EINTR) continue;
      *error = "QEMU back end: no answer from QEMU";
      return false;
    }
    char buf[8192];
    ssize_t n = recv(qmp_fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "QEMU back end: the QMP connection is gone";
      return false;
    }
    qmp_buffer_.append(buf, static_cast<size_t>(n));
  }
}

// A successful command only means that the job has begun. Its outcome comes from polling
// query-jobs until the job with this id is "concluded", where an "error" field marks failure.
bool QemuMachine::RunJob(const std::string& command, const std::string& job, std::string* error) {
  std::string reply;
  if (!Execute(command, &reply, error)) return false;
  // VirtualBox gives a save or a restore no time limit of its own: it takes what the disk
  // needs, which on a host busy writing can be minutes. The limit here only keeps a QEMU that
  // never ends its job from holding the command forever; it stays below the time the wrapper
  // gives a snapshot command.
  double deadline = MonotonicSeconds() + kJobSeconds;
  while (MonotonicSeconds() < deadline) {
    if (!Execute(R"({"execute":"query-jobs"})", &reply, error)) return false;
    Json jobs = Json::parse(reply, nullptr, false);
    for (const Json& j : jobs.is_array() ? jobs : Json::array()) {
      if (j.value("id", "") != job || j.value("status", "") != "concluded") continue;
      bool ok = !j.contains("error");
      if (!ok) *error = j["error"].get<std::string>();
      // A concluded job stays in QEMU's list until it is dismissed.
      Execute(Json{{"execute", "job-dismiss"}, {"arguments", {{"id", job}}}}.dump(), &reply, error);
      return ok;
    }
    SleepSeconds(0.02);
  }
  *error = "QEMU back end: job " + job + " did not end";
  return false;
}

// True means that the monitor ran the command. It reports its own failures as text, so a caller
// that cares must look at *output too, as AddForwards does.
bool QemuMachine::Human(const std::string& command, std::string* output, std::string* error) {
  std::string reply;
  if (!Execute(
          Json{{"execute", "human-monitor-command"}, {"arguments", {{"command-line", command}}}}
              .dump(),
          &reply, error)) {
    return false;
  }
  Json j = Json::parse(reply, nullptr, false);
  *output = j.is_string() ? Trim(j.get<std::string>()) : "";
  return true;
}

void QemuMachine::AddForwards() {
  for (const NatRule& r : setup_.forwards) {
    // Rules for other adapters are passed over, as the guest has a single network device.
    if (r.nic != 1) continue;
    in_addr probe;
    bool ips_ok = (r.host_ip.empty() || inet_pton(AF_INET, r.host_ip.c_str(), &probe) == 1) &&
                  (r.guest_ip.empty() || inet_pton(AF_INET, r.guest_ip.c_str(), &probe) == 1) &&
                  (r.proto == "tcp" || r.proto == "udp") && r.host_port > 0 && r.guest_port > 0;
    std::string what = std::to_string(r.host_port) + " to " + std::to_string(r.guest_port);
    std::string out, error;
    // A tcp rule from 2222 to 22 without addresses becomes "hostfwd_add net0 tcp::2222-:22". A
    // silent monitor means success; a bad or refused rule is logged and the remaining ones are
    // still tried.
    if (!ips_ok ||
        !Human("hostfwd_add net0 " + r.proto + ":" + r.host_ip + ":" + std::to_string(r.host_port) +
                   "-" + r.guest_ip + ":" + std::to_string(r.guest_port),
               &out, &error) ||
        !out.empty()) {
      host_->QemuLogLine("NAT#0: configuration error: failed to set up redirection of " + what +
                         ". Probably a conflict with existing services or other rules "
                         "(VERR_NAT_REDIR_SETUP)" +
                         (out.empty() ? "" : " [" + out + "]"));
      continue;
    }
    host_->QemuLogLine("NAT: set redirect " + std::string(r.proto == "udp" ? "UDP" : "TCP") + " " +
                       (r.host_ip.empty() ? "0.0.0.0" : r.host_ip) + ":" +
                       std::to_string(r.host_port) + " -> guest port " +
                       std::to_string(r.guest_port));
  }
}

// Returns with the guest still stopped. A failure in a step that decides the result calls Stop, so
// no QEMU process is left behind.
bool QemuMachine::Start(const QemuSetup& setup, std::string* error) {
  setup_ = setup;
  cap_ = std::clamp(setup.cpu_cap, 1, 100);
  if (!PrepareDisks(error) || !Spawn(error) || !Connect(error)) {
    Stop();
    return false;
  }
  // Without NAT there is neither net0 nor nic0, so both steps would fail.
  if (setup_.nat) {
    AddForwards();
    if (!setup_.link_up) SetLink(false, error);
  }
  if (!setup_.restore_tag.empty()) {
    // The counter gives each job an id of its own, so RunJob does not take an earlier job's result
    // for this one.
    std::string job = "load" + std::to_string(++jobs_);
    Json cmd = {{"execute", "snapshot-load"},
                {"arguments",
                 {{"job-id", job},
                  {"tag", setup_.restore_tag},
                  {"vmstate", "vmstate"},
                  {"devices", SnapshotDevices(disk_file_)}}}};
    std::string why;
    if (!RunJob(cmd.dump(), job, &why)) {
      *error = "Failed to load the saved state (" + why + ") (VERR_SSM_INTEGRITY)";
      Stop();
      return false;
    }
    host_->QemuLogLine("SSM: QEMU loaded the saved state '" + setup_.restore_tag + "'");
  }
  return true;
}

bool QemuMachine::Run(std::string* error) {
  std::string reply;
  return Execute(R"({"execute":"cont"})", &reply, error);
}

bool QemuMachine::Pause(std::string* error) {
  std::string reply;
  return Execute(R"({"execute":"stop"})", &reply, error);
}

// The same "cont" command starts a fresh guest and continues a paused one.
bool QemuMachine::Resume(std::string* error) { return Run(error); }

bool QemuMachine::Reset(std::string* error) {
  std::string reply;
  return Execute(R"({"execute":"system_reset"})", &reply, error);
}

bool QemuMachine::SetLink(bool up, std::string* error) {
  std::string reply;
  return Execute(
      Json{{"execute", "set_link"}, {"arguments", {{"name", "nic0"}, {"up", up}}}}.dump(), &reply,
      error);
}

// Saves the guest under the tag, trying again while QEMU says that something blocks it. The
// deadline is tested after an attempt, so at least one is made, and other errors end the call at
// once.
bool QemuMachine::Save(const std::string& tag, std::string* error) {
  // A guest holding a 9p share mounted blocks the save; guests that mount it only to write
  // are caught between two writes.
  double deadline = MonotonicSeconds() + 20.0;
  bool told = false;
  for (;;) {
    std::string job = "save" + std::to_string(++jobs_);
    Json cmd = {{"execute", "snapshot-save"},
                {"arguments",
                 {{"job-id", job},
                  {"tag", tag},
                  {"vmstate", "vmstate"},
                  {"devices", SnapshotDevices(disk_file_)}}}};
    std::string why;
    if (RunJob(cmd.dump(), job, &why)) return true;
    // The first letter is left out so that "Migration is disabled" and "migration is disabled"
    // both match.
    bool blocked = why.find("igration is disabled") != std::string::npos ||
                   why.find("non-migratable") != std::string::npos;
    if (!blocked || MonotonicSeconds() > deadline) {
      *error = why;
      return false;
    }
    if (!told) {
      host_->QemuLogLine("vboxsim: QEMU cannot save now (" + why + "); trying again");
      told = true;
    }
    SleepSeconds(0.05);
  }
}

// Stops at the first deletion that fails; tags after it stay and come up again at the next call.
bool QemuMachine::DeleteSnapshotsExcept(const std::set<std::string>& keep, std::string* error) {
  std::string listing;
  if (!Human("info snapshots", &listing, error)) return false;
  for (const std::string& tag : SnapshotTags(listing)) {
    if (keep.count(tag) != 0) continue;
    std::string job = "delete" + std::to_string(++jobs_);
    Json cmd = {
        {"execute", "snapshot-delete"},
        {"arguments", {{"job-id", job}, {"tag", tag}, {"devices", SnapshotDevices(disk_file_)}}}};
    if (!RunJob(cmd.dump(), job, error)) return false;
  }
  return true;
}

// Ends QEMU in a fixed order: throttle first, then a polite quit, then SIGKILL after 5 s, and the
// reader last. It may be called again, as the destructor does: joined threads and a closed socket
// are passed over.
void QemuMachine::Stop() {
  // Set before QEMU can react, so that ReaderMain does not report this exit to the host.
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lk(cap_mu_);
    cap_exit_ = true;
    // A QEMU left stopped by the throttle could not carry out the quit command.
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  cap_cv_.notify_all();
  // Once this thread has ended, no further SIGSTOP can arrive.
  if (throttle_.joinable()) throttle_.join();
  bool alive;
  {
    std::lock_guard<std::mutex> lk(cap_mu_);
    alive = pid_ > 0;
  }
  if (alive && qmp_fd_ >= 0) {
    std::string reply, error;
    Execute(R"({"execute":"quit"})", &reply, &error);
  }
  double deadline = MonotonicSeconds() + 5.0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(cap_mu_);
      // ReaderMain clears pid_ after reaping, which is how this loop learns that QEMU has gone.
      if (pid_ <= 0) break;
      if (MonotonicSeconds() > deadline) {
        kill(pid_, SIGKILL);
        break;
      }
    }
    SleepSeconds(0.01);
  }
  // Joined without cap_mu_, which the reader needs for reaping.
  if (reader_.joinable()) reader_.join();
  if (qmp_fd_ >= 0) {
    close(qmp_fd_);
    qmp_fd_ = -1;
  }
}

void QemuMachine::ProxyVnc(int fd) {
  std::string path = setup_.work_dir + "/vnc.sock";
  // Takes ownership of fd. The thread is detached and captures copies rather than this, so it may
  // run on after the QemuMachine is gone.
  std::thread([fd, path]() {
    int q = ConnectUnix(path);
    if (q < 0) {
      close(fd);
      return;
    }
    int flags = fcntl(fd, F_GETFL);
    // WriteAll treats a would-block error as failure, so a non-blocking client socket would drop
    // the connection whenever its buffer filled up.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    pollfd p[2] = {{fd, POLLIN, 0}, {q, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool done = false;
      for (int i = 0; i < 2 && !done; i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        // p[1 - i] is the opposite side: client input goes to QEMU and its output to the client.
        // End of data or a failed write on either side closes both.
        if (n <= 0 || !WriteAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) {
          done = true;
        }
      }
      if (done) break;
    }
    close(fd);
    close(q);
  }).detach();
}

}  // namespace vboxsim
