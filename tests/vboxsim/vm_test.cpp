// The VM process: detachment, states, the session rules, the guest script commands, the
// network and floppy devices, fault actions, and the ways it ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/vboxsim/sim_fixture.h"

namespace vboxsim_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The zeroed address asks for port 0, so the kernel picks an unused loopback port and getsockname
// reads back which one. The socket is closed before returning because the VM has to bind that port
// itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Connects to 127.0.0.1:port, sends `request` and reads until the peer closes (2 s at most).
// Returns false when the connection is refused.
bool Exchange(int port, const std::string& request, std::string* reply) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  // Without this limit a peer that accepts but stays silent would block recv for good. When it
  // runs out, recv returns -1, the loop ends, and the reply holds whatever came before.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // An empty request makes the call a plain test of whether something listens. MSG_NOSIGNAL turns
  // a send to a peer that has already closed into an error instead of a SIGPIPE that would end the
  // test program.
  if (!request.empty()) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Cleared only once connected: after a refused connection the caller's string still holds its
  // old text.
  reply->clear();
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply->append(buf, static_cast<size_t>(n));
  close(fd);
  return true;
}

// Trailing newlines go first, so "0.5\n1.000000\n" gives "1.000000" and not the empty piece after
// the last newline. Text that is empty or all newlines gives "".
std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

class Vm : public VboxsimTest {
 protected:
  // The ASSERT leaves only this helper: a failed start marks the test as failed, but the calling
  // test carries on with its next line. Tests that expect a start to fail, or that check its
  // output, call Run directly.
  void Start(const std::string& name) {
    RunResult r = Run({"startvm", name, "--type", "headless"});
    ASSERT_EQ(r.status, 0) << r.all();
  }
};

TEST_F(Vm, StartDetachesAndPowerOffEndsTheProcess) {
  CreateVm("keldo_d", "#vboxsim-guest\nidle\n");
  RunResult r = Run({"startvm", "keldo_d", "--type", "headless"});
  // Run() gives -1 if the VM process had kept the output pipes open.
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.out, "Waiting for VM \"keldo_d\" to power on...\n"
                   "VM \"keldo_d\" has been successfully started.\n");
  EXPECT_EQ(State("keldo_d"), "running");
  int pid = VmPid("keldo_d");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ProcessRunning(pid));
  EXPECT_NE(getsid(pid), getsid(0));  // its own session, not the caller's
  std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  // The closing newline ends the number, so a test with pid 12 is not mistaken for a parent with
  // pid 123.
  EXPECT_THAT(status, Not(HasSubstr("PPid:\t" + std::to_string(getpid()) + "\n")));
  // A standard descriptor still tied to the caller's pipes would keep them open for as long as the
  // VM lives, so all three must point at /dev/null.
  for (int fd = 0; fd <= 2; fd++) {
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" +
                                            std::to_string(fd)),
              "/dev/null");
  }
  std::string log = VmLog("keldo_d");
  EXPECT_EQ(log.rfind("VirtualBox VM 7.0.14 r161095 linux.amd64 (", 0), 0u);
  EXPECT_THAT(log, HasSubstr(" Process ID: " + std::to_string(pid) + "\n"));
  EXPECT_THAT(Ok({"list", "runningvms"}), HasSubstr("\"keldo_d\" {"));

  Ok({"controlvm", "keldo_d", "poweroff"});
  EXPECT_FALSE(ProcessRunning(pid));  // gone by the time poweroff returns
  EXPECT_EQ(State("keldo_d"), "poweroff");
  // An exact comparison works because this home holds a single machine.
  EXPECT_EQ(Ok({"list", "runningvms"}), "");
  // The next start rotates the log.
  Start("keldo_d");
  EXPECT_TRUE(std::filesystem::exists(slot_ + "/keldo_d/Logs/VBox.log.1"));
  EXPECT_NE(VmPid("keldo_d"), pid);
}

// SIGKILL cannot be caught, so the VM process has no chance to record its own end; "aborted" has
// to be worked out from outside it.
TEST_F(Vm, KilledProcessShowsAborted) {
  CreateVm("keldo_k", "#vboxsim-guest\nidle\n");
  Start("keldo_k");
  int pid = VmPid("keldo_k");
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  EXPECT_TRUE(WaitState("keldo_k", "aborted"));
  Ok({"modifyvm", "keldo_k", "--memory", "256"});  // the session is free again
  Start("keldo_k");
  EXPECT_EQ(State("keldo_k"), "running");
}

// Unlike SIGKILL, this signal can be handled, and the machine must end as an orderly "poweroff"
// rather than "aborted".
TEST_F(Vm, SigtermPowersOff) {
  CreateVm("keldo_t", "#vboxsim-guest\nidle\n");
  Start("keldo_t");
  kill(VmPid("keldo_t"), SIGTERM);
  EXPECT_TRUE(WaitState("keldo_t", "poweroff"));
}

TEST_F(Vm, SessionRulesOfARunningMachine) {
  std::string disk = CreateVm("keldo_s", "#vboxsim-guest\nidle\n");
  Start("keldo_s");
  // All of these need the machine's lock, which the running VM holds. The last one would delete
  // the machine's files, which is why the test ends by checking that the disk is still there.
  std::vector<std::vector<std::string>> locked = {
      {"modifyvm", "keldo_s", "--memory", "512"},
      {"storagectl", "keldo_s", "--name", "Hard Disk Controller", "--remove"},
      {"storageattach", "keldo_s", "--storagectl", "Hard Disk Controller", "--port", "0",
       "--device", "0", "--type", "hdd", "--medium", "none"},
      {"sharedfolder", "add", "keldo_s", "--name", "other", "--hostpath", slot_},
      {"snapshot", "keldo_s", "restorecurrent"},
      {"unregistervm", "keldo_s", "--delete"},
  };
  for (const auto& args : locked) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    // The whole of stderr is compared, so a command that prints anything besides the lock error
    // fails too.
    EXPECT_EQ(r.err,
              "VBoxManage: error: The machine 'keldo_s' is already locked for a session (or "
              "being unlocked)\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE "
              "(0x80bb0007), component MachineWrap, interface IMachine, callee nsISupports\n")
        << args[0];
  }
  RunResult r = Run({"startvm", "keldo_s"});
  EXPECT_THAT(r.err, HasSubstr("(0x80bb0007)"));
  // A different kind of refusal from those above: controlvm may talk to a running machine, but
  // resume needs a paused one, so the code is 0x80bb0002 (wrong state) and not 0x80bb0007
  // (locked).
  r = Run({"controlvm", "keldo_s", "resume"});
  EXPECT_THAT(r.err, HasSubstr("Invalid machine state: Running"));
  EXPECT_THAT(r.err, HasSubstr("(0x80bb0002)"));
  Ok({"controlvm", "keldo_s", "pause"});
  EXPECT_EQ(State("keldo_s"), "paused");
  r = Run({"controlvm", "keldo_s", "pause"});
  EXPECT_THAT(r.err, HasSubstr("Invalid machine state: Paused"));
  // Pausing does not release the session, so changes to the hardware are still refused as locked.
  r = Run({"modifyvm", "keldo_s", "--memory", "512"});
  EXPECT_THAT(r.err, HasSubstr("(0x80bb0007)"));
  // These work in both states.
  Ok({"bandwidthctl", "keldo_s", "add", "keldo_s_net", "--type", "network", "--limit", "1024G"});
  Ok({"snapshot", "keldo_s", "take", "keldo_1"});
  Ok({"snapshot", "keldo_s", "list"});
  // Resume is refused on a running machine, as seen above, so its success here also shows that
  // taking the snapshot left the machine paused.
  Ok({"controlvm", "keldo_s", "resume"});
  Ok({"controlvm", "keldo_s", "cpuexecutioncap", "50"});
  EXPECT_EQ(Info("keldo_s", "cpuexecutioncap"), "50");
  // The cap is a percentage, and zero is refused as an invalid argument, while the 50 before it is
  // taken and shows up in the machine's info.
  r = Run({"controlvm", "keldo_s", "cpuexecutioncap", "0"});
  EXPECT_THAT(r.err, HasSubstr("(0x80070057)"));
  EXPECT_TRUE(std::filesystem::exists(disk));
}

// What a saved machine takes: the state and the description, shared folders, bandwidth groups
// and snapshots; not its hardware or storage.
TEST_F(Vm, ChangesASavedMachineTakes) {
  CreateVm("keldo_k", "#vboxsim-guest\nidle\n");
  Start("keldo_k");
  Ok({"controlvm", "keldo_k", "savestate"});
  // A saved machine has no VM process holding its session, so the refusal names the state
  // (0x80bb0002) where a running machine's names the lock (0x80bb0007).
  const std::string not_mutable =
      "VBoxManage: error: The machine is not mutable (state is Saved)\n"
      "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002), component "
      "SessionMachine, interface IMachine, callee nsISupports\n";
  struct Case {
    std::vector<std::string> args;
    bool taken;
  };
  // The rows run in order on one machine, and the last depends on the one before it: restore needs
  // the snapshot keldo_1 that take has just made.
  const Case cases[] = {
      {{"modifyvm", "keldo_k", "--memory", "512"}, false},
      {{"storagectl", "keldo_k", "--name", "Extra", "--add", "sata"}, false},
      {{"storageattach", "keldo_k", "--storagectl", "Hard Disk Controller", "--port", "0",
        "--device", "0", "--type", "hdd", "--medium", "none"},
       false},
      {{"modifyvm", "keldo_k", "--description", "saved"}, true},
      {{"sharedfolder", "add", "keldo_k", "--name", "other", "--hostpath", slot_}, true},
      {{"bandwidthctl", "keldo_k", "add", "keldo_k_net", "--type", "network", "--limit", "1M"},
       true},
      {{"snapshot", "keldo_k", "take", "keldo_1"}, true},
      {{"snapshot", "keldo_k", "restore", "keldo_1"}, true},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    EXPECT_EQ(r.status, c.taken ? 0 : 1) << line << "\n" << r.all();
    if (!c.taken) {
      EXPECT_EQ(r.err, not_mutable) << line;
    }
  }
  // The snapshot was taken of a saved machine, so even after the restore the machine must be saved
  // again, not powered off.
  EXPECT_EQ(State("keldo_k"), "saved");
}

TEST_F(Vm, PauseStopsTheGuestsCpu) {
  CreateVm("keldo_p", "#vboxsim-guest\nwork 1000\n");
  Start("keldo_p");
  int pid = VmPid("keldo_p");
  double start = ProcessCpuSeconds(pid);
  // Measured from a baseline, so the cost of starting up does not count. The guest must be seen
  // burning CPU first; otherwise one that never worked would pass the pause check below.
  EXPECT_TRUE(WaitFor([&] { return ProcessCpuSeconds(pid) - start > 0.2; }, 20))
      << "the guest burns no CPU";
  Ok({"controlvm", "keldo_p", "pause"});
  double paused = ProcessCpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The small allowance covers the process's own housekeeping during the second of sleep; a guest
  // that went on working would exceed it.
  EXPECT_LT(ProcessCpuSeconds(pid) - paused, 0.05);
  Ok({"controlvm", "keldo_p", "resume"});
  // A new baseline, so that the CPU time spent before the pause cannot satisfy the wait after the
  // resume.
  double resumed = ProcessCpuSeconds(pid);
  EXPECT_TRUE(WaitFor([&] { return ProcessCpuSeconds(pid) - resumed > 0.1; }, 20));
}

// A light guest keeps its work's pace (progress every quarter second, then the file) while
// the host burns only its share of the work.
TEST_F(Vm, LightGuestBurnsItsShareOfTheWork) {
  // At 10 percent the 2 s of work should cost about 0.2 s of CPU. The limit of 1.0 s below lies
  // well above that, yet well under the 2 s a full burn would take.
  SetConfig("work_cpu_percent = 10\n");
  CreateVm("keldo_l",
           "#vboxsim-guest\nwork 2 progress=fraction_done every=0.25\nwrite done.txt 0\nidle\n");
  Start("keldo_l");
  int pid = VmPid("keldo_l");
  // The script writes this file after the work command, so once it exists the progress file is
  // complete and can be read without a race.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(SharedFile("done.txt")); }, 60));
  EXPECT_LT(ProcessCpuSeconds(pid), 1.0) << "the whole work burnt";
  std::string fractions = ReadText(SharedFile("fraction_done"));
  EXPECT_EQ(LastLine(fractions), "1.000000");
  // 2 s of work with a report every 0.25 s makes 2 / 0.25 = 8 lines at the least.
  EXPECT_GE(std::count(fractions.begin(), fractions.end(), '\n'), 8) << fractions;
  Ok({"controlvm", "keldo_l", "poweroff"});
}

TEST_F(Vm, GuestWritesProgressAndFilesThenPowersOff) {
  CreateVm("keldo_g",
           "#vboxsim-guest\n"
           "log hello from the guest\n"
           "vmlog VERR_VMX_NO_VMX\n"
           "work 0.6 progress=fraction_done every=0.2\n"
           "sleep 0.2\n"
           "work 0.2 progress=fraction_done\n"
           "write done.txt 42\n"
           "append notes.txt first\n"
           "append notes.txt second\n"
           "poweroff\n");
  Start("keldo_g");
  int pid = VmPid("keldo_g");
  ASSERT_TRUE(WaitState("keldo_g", "poweroff", 30));
  // The exit gets a wait of its own, as the state may read "poweroff" shortly before the process
  // is gone.
  EXPECT_TRUE(WaitFor([&] { return !ProcessRunning(pid); }, 5));
  std::string fractions = ReadText(SharedFile("fraction_done"));
  EXPECT_EQ(LastLine(fractions), "1.000000");
  // The progress file keeps every report, one number a line. The numbers may repeat but must not
  // fall, not even where the second work command takes over from the first, and must not pass 1.
  double last = 0;
  int lines = 0;
  std::istringstream in(fractions);
  for (std::string line; std::getline(in, line); lines++) {
    double v = std::stod(line);
    EXPECT_GE(v, last) << fractions;
    EXPECT_LE(v, 1.0);
    last = v;
  }
  // The first work command reports at least 0.6 / 0.2 = 3 times, and the second adds at least one
  // line.
  EXPECT_GE(lines, 4) << fractions;
  EXPECT_EQ(ReadText(SharedFile("done.txt")), "42\n");
  EXPECT_EQ(ReadText(SharedFile("notes.txt")), "first\nsecond\n");
  std::string log = VmLog("keldo_g");
  EXPECT_THAT(log, HasSubstr(" VMMDev: Guest Log: hello from the guest\n"));
  EXPECT_THAT(log, HasSubstr(" VERR_VMX_NO_VMX\n"));
}

TEST_F(Vm, GuestAbortAndGuruMeditation) {
  CreateVm("keldo_a", "#vboxsim-guest\nabort\n");
  Start("keldo_a");
  EXPECT_TRUE(WaitState("keldo_a", "aborted"));
  // No other machine has been started in this home yet, so an empty list means that this VM's
  // process is gone.
  EXPECT_TRUE(WaitFor([&] { return VmProcesses().empty(); }, 5));

  CreateVm("keldo_u", "#vboxsim-guest\nguru\n");
  Start("keldo_u");
  ASSERT_TRUE(WaitState("keldo_u", "gurumeditation"));
  // Where an abort ends the process, a guru meditation leaves it alive with the machine stuck:
  // pause is refused below, and poweroff is the way out.
  EXPECT_TRUE(ProcessRunning(VmPid("keldo_u")));
  EXPECT_THAT(VmLog("keldo_u"), HasSubstr("Guru Meditation"));
  RunResult r = Run({"controlvm", "keldo_u", "pause"});
  EXPECT_THAT(r.err, HasSubstr("(0x80bb0002)"));
  Ok({"controlvm", "keldo_u", "poweroff"});
  EXPECT_EQ(State("keldo_u"), "poweroff");

  // A script with a line the guest does not understand crashes at once.
  CreateVm("keldo_e", "#vboxsim-guest\nlog fine\nreboot now\n");
  Start("keldo_e");
  EXPECT_TRUE(WaitState("keldo_e", "gurumeditation"));
  EXPECT_THAT(VmLog("keldo_e"), HasSubstr("guest script error line 3: unknown command 'reboot'"));
}

TEST_F(Vm, NonScriptMediumIdles) {
  // The literal is split because "\x7fE" would be read as one longer hex escape. The length 22 is
  // the one byte 0x7f plus the 21 characters after it.
  CreateVm("keldo_i", std::string("\x7f" "ELF binary disk image", 22));
  Start("keldo_i");
  EXPECT_THAT(VmLog("keldo_i"), HasSubstr("holds no guest script"));
  // Leaves time for a wrong reading to show: content taken for a script with unknown commands
  // would end in "gurumeditation", as in the test above.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(State("keldo_i"), "running");
}

// The first net command runs with the cable pulled and must count nothing. If it did count, the
// totals would read 1005 sent and 2350 received in place of 1000 and 2345.
TEST_F(Vm, NetworkCountersFollowTheCable) {
  CreateVm("keldo_n",
           "#vboxsim-guest\n"
           "net 5 5\n"
           "write one x\n"
           "sleep 2\n"
           "net 1000 2345\n"
           "write two x\n"
           "idle\n");
  Ok({"modifyvm", "keldo_n", "--cableconnected1", "off"});
  Start("keldo_n");
  // The file "one" shows that the first net command is over. The cable then has to be back within
  // the guest's 2 s of sleep, before the second net command runs.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(SharedFile("one")); }, 10));
  Ok({"controlvm", "keldo_n", "setlinkstate1", "on"});
  EXPECT_EQ(Info("keldo_n", "cableconnected1"), "on");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(SharedFile("two")); }, 10));
  // The wildcard stands for the device name. Comparing the whole document also proves that just
  // one adapter matches.
  EXPECT_EQ(Ok({"debugvm", "keldo_n", "statistics", "--pattern", "/Devices/*/TransmitBytes"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
            "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/E1k0/TransmitBytes\"/>\n"
            "</Statistics>\n");
  std::string rx = Ok({"debugvm", "keldo_n", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
  EXPECT_THAT(rx, HasSubstr("c=\"2345\""));
}

TEST_F(Vm, PortForwardsAnswerHttpAndRemoteDesktopListens) {
  CreateVm("keldo_h", "#vboxsim-guest\nidle\n");
  int web = FreePort(), rdp = FreePort();
  // The fields are rule name, protocol, host address, host port, guest address and guest port.
  // Name and guest address stay empty here, so the chosen host port leads to guest port 80.
  Ok({"modifyvm", "keldo_h", "--natpf1", ",tcp,127.0.0.1," + std::to_string(web) + ",,80"});
  Ok({"modifyvm", "keldo_h", "--vrde", "on", "--vrdeport", std::to_string(rdp), "--vrdeaddress",
      "127.0.0.1"});
  Start("keldo_h");
  std::string reply;
  ASSERT_TRUE(Exchange(web, "GET / HTTP/1.0\r\n\r\n", &reply));
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  EXPECT_THAT(reply, HasSubstr("keldo_h"));
  EXPECT_THAT(reply, HasSubstr("guest port 80"));
  // The counter must equal the size of the full reply, status line and headers included. That
  // holds only while a single request has been answered, so it is read before the next exchange.
  std::string tx = Ok({"debugvm", "keldo_h", "statistics", "--pattern", "/Devices/E1k0/TransmitBytes"});
  EXPECT_THAT(tx, HasSubstr("c=\"" + std::to_string(reply.size()) + "\""));
  // Nothing is sent, so this checks only that the port accepts a connection.
  EXPECT_TRUE(Exchange(rdp, "", &reply));
  // A pulled cable: the host port still accepts, but nobody answers.
  Ok({"controlvm", "keldo_h", "setlinkstate1", "off"});
  ASSERT_TRUE(Exchange(web, "GET / HTTP/1.0\r\n\r\n", &reply));
  EXPECT_EQ(reply, "");
  Ok({"controlvm", "keldo_h", "poweroff"});
  // Both listening sockets belong to the VM process, so its end must free the ports at once.
  EXPECT_FALSE(Exchange(web, "", &reply));
  EXPECT_FALSE(Exchange(rdp, "", &reply));

  // Without the extension pack the remote desktop server does not start.
  SetConfig("extpack = none\n");
  // The machine still has remote desktop switched on at the same port; only the configuration
  // differs, so the missing extension pack alone accounts for the refusal.
  Start("keldo_h");
  EXPECT_FALSE(Exchange(rdp, "", &reply));
  EXPECT_THAT(VmLog("keldo_h"), HasSubstr("no extension pack installed"));
}

TEST_F(Vm, FloppyGuestSideReadsAndAcknowledges) {
  // The first floppy command waits up to 20 s for the host and the second gives up after 0.3 s.
  // The files "got" and "late" tell the test when each has finished.
  CreateVm("keldo_f", "#vboxsim-guest\nfloppy 20\nwrite got x\nfloppy 0.3\nwrite late x\nidle\n");
  Ok({"storagectl", "keldo_f", "--name", "Floppy Controller", "--add", "floppy"});
  std::string image = slot_ + "/floppy.img";
  // The image is 28672 bytes, so its last two, at 28670 and 28671, are the control bytes checked
  // below. All zero means that neither side has sent anything.
  WriteText(image, std::string(28672, '\0'));
  Ok({"storageattach", "keldo_f", "--storagectl", "Floppy Controller", "--port", "0", "--device",
      "0", "--medium", image});
  Start("keldo_f");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(SharedFile("got")));  // nothing sent yet
  {
    // The host side as the layout defines it: text at 0, then the control byte at 28670.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    // Opening the stream for both reading and writing keeps the existing bytes; output mode alone
    // would cut the image to nothing and lose its fixed size.
    std::string text = "<app_init_data>\n<slot>3</slot>\n";
    f.seekp(0);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The text must be complete before the control byte announces it. Seeking writes out the
    // buffered text first, so the guest cannot see the flag ahead of the data.
    f.seekp(28670);
    // The end of this block closes the stream and flushes the byte. Were the stream still open
    // during the wait below, the byte could sit in its buffer and the guest would see nothing.
    f.put('\1');
  }
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(SharedFile("got")); }, 10));
  std::string after = ReadText(image);
  ASSERT_EQ(after.size(), 28672u);
  EXPECT_EQ(after[28670], '\0');  // acknowledged
  EXPECT_EQ(after[28671], '\0');  // the guest sent nothing back
  EXPECT_THAT(VmLog("keldo_f"), HasSubstr("VMMDev: Guest Log: <app_init_data>\n"));
  // The control byte is not set a second time, so the second floppy command runs into its 0.3 s
  // limit. The script must go on after that and write "late".
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(SharedFile("late")); }, 10));
  EXPECT_THAT(VmLog("keldo_f"), HasSubstr("floppy: no data from the host"));
}

// The script tries four ways out: a parent path, an absolute path, a link to a directory and a
// link to a file. None may leave anything behind, and none may stop the script.
TEST_F(Vm, GuestWritesStayInsideTheSharedFolder) {
  std::string outside = dir_ + "/outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_symlink(outside, slot_ + "/shared/link");
  // The link's target does not exist, so an append that followed it would create the file and make
  // the outside directory non-empty.
  std::filesystem::create_symlink(outside + "/target", slot_ + "/shared/filelink");
  CreateVm("keldo_x",
           "#vboxsim-guest\n"
           "write ../escape.txt x\n"
           "write " + outside + "/abs.txt x\n"
           "write link/inside.txt x\n"
           "append filelink x\n"
           "write ok.txt fine\n"
           "idle\n");
  Start("keldo_x");
  // This is the last write in the script, so once the file exists all the refused ones have been
  // tried.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(SharedFile("ok.txt")); }, 10));
  // From the shared folder "../" leads to the slot and not to the outside directory, so this path
  // needs a check of its own.
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/escape.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_THAT(VmLog("keldo_x"), HasSubstr("cannot write '../escape.txt'"));
}

TEST_F(Vm, VmProcessEndsWithItsMachine) {
  // The first machine is busy and the second idle, so the VM must notice its loss in both
  // conditions, without any command telling it.
  CreateVm("keldo_f", "#vboxsim-guest\nwork 1000\n");
  Start("keldo_f");
  int pid = VmPid("keldo_f");
  std::filesystem::remove_all(slot_ + "/keldo_f");
  EXPECT_TRUE(WaitFor([&] { return !ProcessRunning(pid); }, 5)) << "outlived its folder";

  CreateVm("keldo_r", "#vboxsim-guest\nidle\n");
  Start("keldo_r");
  pid = VmPid("keldo_r");
  std::filesystem::remove(home_ + "/VirtualBox.xml");  // the home forgot every machine
  EXPECT_TRUE(WaitFor([&] { return !ProcessRunning(pid); }, 5)) << "outlived its registration";
}

TEST_F(Vm, OrphanedVmPowersItselfOff) {
  CreateVm("keldo_o", "#vboxsim-guest\nidle\n");
  // The variable is set for startvm only, so it takes effect only if it is handed on to the
  // detached VM process.
  RunResult r = Run({"startvm", "keldo_o"}, {{"VBOXSIM_ORPHAN_TIMEOUT_S", "1"}});
  ASSERT_EQ(r.status, 0) << r.all();
  int pid = VmPid("keldo_o");
  // The process is watched rather than the state, because asking VBoxManage for the state would
  // itself be one of the calls whose absence is being tested.
  EXPECT_TRUE(WaitFor([&] { return !ProcessRunning(pid); }, 10));
  EXPECT_EQ(State("keldo_o"), "poweroff");
  EXPECT_THAT(VmLog("keldo_o"), HasSubstr("no VBoxManage call for"));
}

TEST_F(Vm, SessionStaysLockedAfterPowerOffWhenConfigured) {
  CreateVm("keldo_l", "#vboxsim-guest\nidle\n");
  SetConfig("lock_after_poweroff_s = 1\n");
  Start("keldo_l");
  Ok({"controlvm", "keldo_l", "poweroff"});
  // Has to run within the second for which the lock outlives the poweroff. The machine is already
  // off, so only the configured delay can cause this refusal.
  RunResult r = Run({"storagectl", "keldo_l", "--name", "Hard Disk Controller", "--remove"});
  EXPECT_THAT(r.err, HasSubstr("(0x80bb0007)"));
  // The polled command makes the change itself: the first attempt after the lock is gone removes
  // the controller and ends the wait.
  EXPECT_TRUE(WaitFor([&] {
    return Run({"storagectl", "keldo_l", "--name", "Hard Disk Controller", "--remove"}).status == 0;
  }, 5));
}

TEST_F(Vm, StartFailures) {
  CreateVm("keldo_v", "#vboxsim-guest\nidle\n");
  WriteText(home_ + "/vboxsim.faults", "startvm starterr VERR_VMX_NO_VMX\n");
  RunResult r = Run({"startvm", "keldo_v", "--type", "headless"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("VERR_VMX_NO_VMX"));
  EXPECT_THAT(r.err, HasSubstr("NS_ERROR_FAILURE (0x80004005)"));
  EXPECT_THAT(VmLog("keldo_v"), HasSubstr("VERR_VMX_NO_VMX"));
  EXPECT_EQ(State("keldo_v"), "poweroff");
  // A failed start must leave no VM process behind, as well as a machine that reads "poweroff" and
  // can be started again.
  EXPECT_TRUE(VmProcesses().empty());
  Start("keldo_v");  // the rule was good for one start
  Ok({"controlvm", "keldo_v", "poweroff"});

  SetConfig("vboxdrv = missing\n");
  r = Run({"startvm", "keldo_v", "--type", "headless"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("terminated unexpectedly during startup with exit code 1 (0x1)"));
  EXPECT_THAT(VmLog("keldo_v"), HasSubstr("VERR_VM_DRIVER_NOT_INSTALLED"));
  // Takes the missing driver back out; otherwise the starts below would fail for that reason and
  // not for their own.
  SetConfig("");

  Ok({"modifyvm", "keldo_v", "--nic1", "bridged", "--bridgeadapter1", ""});
  r = Run({"startvm", "keldo_v"});
  EXPECT_THAT(r.err, HasSubstr("VERR_INTNET_FLT_IF_NOT_FOUND"));
  Ok({"modifyvm", "keldo_v", "--bridgeadapter1", "eth0"});
  Start("keldo_v");
  Ok({"controlvm", "keldo_v", "poweroff"});

  // The machine stays registered with its disk attached while the file behind it is gone, so the
  // failure comes only at the start.
  std::filesystem::remove(slot_ + "/keldo_v.vdi");
  r = Run({"startvm", "keldo_v"});
  EXPECT_THAT(r.err, HasSubstr("VERR_FILE_NOT_FOUND"));
  EXPECT_TRUE(VmProcesses().empty());
}

TEST_F(Vm, FaultActions) {
  CreateVm("keldo_z", "#vboxsim-guest\nidle\n");
  struct Case {
    const char* rule;
    int status;
    const char* text;  // in the merged output; "" = the output must be empty
  } cases[] = {
      {"showvminfo lock", 1, "(0x80bb0007)"},
      {"showvminfo svc", 1, "(0x80080005)"},
      {"showvminfo rpc", 1, "RPC_S_SERVER_UNAVAILABLE"},
      {"showvminfo code 0x80bb0003", 1, "(0x80bb0003)"},
      {"showvminfo empty", 0, ""},
      {"* keldo_z lock", 1, "The machine 'keldo_z' is already locked"},
  };
  // Every rule replaces the faults file and then meets the same command twice. In the last row "*"
  // stands for any command and "keldo_z" has to occur among its arguments.
  for (const Case& c : cases) {
    WriteText(home_ + "/vboxsim.faults", std::string(c.rule) + "\n");
    RunResult r = Run({"showvminfo", "keldo_z", "--machinereadable"});
    EXPECT_EQ(r.status, c.status) << c.rule;
    // Searching for an empty text would match any output, so the "empty" action is compared
    // exactly: status 0 and not a byte on either stream.
    if (*c.text == '\0') {
      EXPECT_EQ(r.all(), "") << c.rule;
    } else {
      EXPECT_THAT(r.all(), HasSubstr(c.text)) << c.rule;
    }
    // A rule without a count works once. The file is not rewritten in between, so the second run
    // shows that the rule has been used up.
    EXPECT_EQ(Run({"showvminfo", "keldo_z", "--machinereadable"}).status, 0) << c.rule;
  }
  WriteText(home_ + "/vboxsim.faults", "showvminfo garbage\n");
  RunResult r = Run({"showvminfo", "keldo_z", "--machinereadable"});
  // Garbage still counts as output but must lack the key a caller looks for. The exit status is
  // not pinned here.
  EXPECT_FALSE(r.out.empty());
  EXPECT_THAT(r.out, Not(HasSubstr("VMState=")));

  // Counts hold across processes; the substring picks the command; later rules still apply.
  WriteText(home_ + "/vboxsim.faults",
            "controlvm resume lock always\nshowvminfo --machinereadable lock 2\n* hang 0.3\n");
  // The count of 2 covers this run and the next. Each run is a process of its own, so the uses
  // have to be remembered outside it.
  EXPECT_EQ(Run({"showvminfo", "keldo_z", "--machinereadable"}).status, 1);
  EXPECT_EQ(Run({"showvminfo", "keldo_z", "--machinereadable"}).status, 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"showvminfo", "keldo_z", "--machinereadable"}).status, 0);
  // With the lock rule used up, the third run falls through to "* hang 0.3", which delays the
  // command but lets it succeed.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.3);
  // A rule marked "always" is never used up, so repeated calls must all fail alike.
  for (int i = 0; i < 3; i++) {
    EXPECT_THAT(Run({"controlvm", "keldo_z", "resume"}).err, HasSubstr("(0x80bb0007)"));
  }
  // The file named by VBOXSIM_FAULTS replaces the home's.
  WriteText(dir_ + "/other.faults", "list svc\n");
  r = Run({"list", "vms"}, {{"VBOXSIM_FAULTS", dir_ + "/other.faults"}});
  EXPECT_THAT(r.err, HasSubstr("(0x80080005)"));
}

}  // namespace
}  // namespace vboxsim_test
