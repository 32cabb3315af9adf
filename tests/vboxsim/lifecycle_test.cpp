// A whole life cycle in the wrapper's order, and many slots against one home at once.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "standins/vboxsim/guest_script.h"
#include "standins/vboxsim/store.h"
#include "tests/vboxsim/sim_fixture.h"

namespace vboxsim_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drives the command-line tool through whole machine lives and checks what they leave in the logs,
// the shared folder, the registry and the slot. The guest's progress file serves as the clock: a
// test waits for a fraction, pauses, saves or cuts the power, and later compares the fractions a
// resumed guest appends. The first two tests follow one machine through snapshot and saved state.
// The other two put the shared home under strain, one with sixteen threads running full lives side
// by side, one by killing the tool at varying moments and reloading its files after each kill.
double LastFraction(const std::string& path) {
  // Trailing newlines go first, so the last break found is the one before the final value:
  // "0.1\n0.2\n" becomes "0.1\n0.2", the break is at 3 and "0.2" is parsed.
  std::string text = ReadText(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  size_t nl = text.rfind('\n');
  std::string last = nl == std::string::npos ? text : text.substr(nl + 1);
  // Empty text counts as 0, so a wait can poll before the guest has written its first line;
  // std::stod would throw on it.
  return last.empty() ? 0 : std::stod(last);
}

// Returns the fractions in the order written, over every run that appended to the file. Blank
// lines are skipped because std::stod throws on them.
std::vector<double> Fractions(const std::string& path) {
  std::vector<double> v;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) v.push_back(std::stod(line));
  }
  return v;
}

class Lifecycle : public VboxsimTest {};

TEST_F(Lifecycle, SnapshotCarriesTheGuestAcrossPowerOffAndRestore) {
  const std::string name = "keldo_0123456789abcdef";
  std::string disk = slot_ + "/vm_image.vdi";
  // "log booted" stands before the work, so its presence in a run's log tells a fresh boot from a
  // resume. The closing "poweroff" lets the second run end by itself.
  WriteText(disk,
            "#vboxsim-guest\n"
            "log booted\n"
            "work 1.5 progress=fraction_done every=0.05\n"
            "write done.txt 0\n"
            "poweroff\n");
  std::string floppy = slot_ + "/floppy.img";
  WriteText(floppy, std::string(28672, '\0'));

  // Creation, as the wrapper does it.
  Ok({"createvm", "--name", name, "--basefolder", slot_, "--ostype", "Linux26_64", "--register"});
  Ok({"modifyvm", name, "--description", "keldo task"});
  Ok({"modifyvm", name, "--cpus", "1"});
  Ok({"modifyvm", name, "--memory", "512"});
  Ok({"modifyvm", name, "--acpi", "on", "--ioapic", "on"});
  Ok({"modifyvm", name, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"});
  Ok({"modifyvm", name, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"});
  Ok({"storagectl", name, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
      "IntelAHCI", "--hostiocache", "off", "--portcount", "3"});
  Ok({"storagectl", name, "--name", "Floppy Controller", "--add", "floppy"});
  Ok({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
      "0", "--type", "hdd", "--setuuid", "", "--medium", disk});
  // The group exists before the network card is pointed at it; the removal below goes the other
  // way, clearing the card's group first.
  Ok({"bandwidthctl", name, "add", name + "_net", "--type", "network", "--limit", "1024G"});
  Ok({"modifyvm", name, "--nicbandwidthgroup1", name + "_net"});
  Ok({"storageattach", name, "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
      "--medium", floppy});
  Ok({"modifyvm", name, "--cableconnected1", "on"});
  Ok({"sharedfolder", "add", name, "--name", "shared", "--hostpath", slot_ + "/shared"});

  // First run: checkpoint part-way, go on, then lose the power.
  Ok({"startvm", name, "--type", "headless"});
  std::string fraction = SharedFile("fraction_done");
  ASSERT_TRUE(WaitFor([&] { return LastFraction(fraction) >= 0.2; }, 30));
  Ok({"controlvm", name, "pause"});
  Ok({"snapshot", name, "take", "keldo_600"});
  double at_snapshot = LastFraction(fraction);  // nothing is written while paused
  Ok({"controlvm", name, "resume"});
  // The further 0.2 keeps the two points apart. With a snapshot at 0.25 the power goes at 0.45 or
  // later, while a restored guest must write its first value within 0.1 of 0.25, so the two
  // outcomes cannot be confused.
  ASSERT_TRUE(WaitFor([&] { return LastFraction(fraction) >= at_snapshot + 0.2; }, 30));
  Ok({"controlvm", name, "poweroff"});
  double before_poweroff = LastFraction(fraction);
  ASSERT_LT(before_poweroff, 1.0);
  EXPECT_EQ(State(name), "poweroff");
  EXPECT_THAT(Ok({"snapshot", name, "list"}), HasSubstr("Name: keldo_600 (UUID: "));

  // The snapshot holds the guest's progress as it was when taken.
  std::string saved_state;
  // One snapshot was taken, so keeping the last file read is enough; with several files the
  // iteration order would decide which one is parsed.
  for (const auto& e : std::filesystem::directory_iterator(slot_ + "/" + name + "/Snapshots")) {
    saved_state = ReadText(e.path());
  }
  vboxsim::GuestState gs;
  ASSERT_TRUE(vboxsim::ParseGuestState(saved_state, &gs));
  // The saved work is in the script's units, hence the division: 0.3 of 1.5 is the fraction 0.2.
  // The tolerance allows for work done after the last progress line was written.
  EXPECT_NEAR(gs.work_done / 1.5, at_snapshot, 0.05);

  // Restore and start from the saved state: the guest continues, it does not boot again.
  Ok({"snapshot", name, "restorecurrent"});
  EXPECT_EQ(State(name), "saved");
  // The progress file lies in the shared folder and keeps its lines through the restore, so this
  // count is the index of the first line the resumed guest writes.
  size_t lines_before = Fractions(fraction).size();
  Ok({"startvm", name, "--type", "headless"});
  // The VM process writes its log on its own; the line may follow startvm's return.
  const std::string resuming = "Changing the VM state from 'SUSPENDED' to 'RESUMING'";
  // The result of the wait is dropped on purpose of reporting: on a timeout the next check fails
  // and prints the log.
  WaitFor([&] { return VmLog(name).find(resuming) != std::string::npos; }, 10);
  EXPECT_THAT(VmLog(name), HasSubstr(resuming));
  ASSERT_TRUE(WaitState(name, "poweroff", 30));
  EXPECT_EQ(ReadText(SharedFile("done.txt")), "0\n");
  std::string second_log = VmLog(name);
  EXPECT_THAT(second_log, Not(HasSubstr("Guest Log: booted")));
  // The second start rotated the log, so the boot line of the first run is now in VBox.log.1 and
  // must be missing from the current one.
  EXPECT_THAT(ReadText(slot_ + "/" + name + "/Logs/VBox.log.1"), HasSubstr("Guest Log: booted"));
  std::vector<double> all = Fractions(fraction);
  // Guards the index below, which would be out of range had the second run written nothing.
  ASSERT_GT(all.size(), lines_before);
  double first_after_restore = all[lines_before];
  // A guest that booted again would start near 0, below the snapshot; one that went on from the
  // power cut would start at or above that point. The restored guest must fall between the two.
  EXPECT_LT(first_after_restore, before_poweroff);
  EXPECT_GE(first_after_restore, at_snapshot);
  EXPECT_NEAR(first_after_restore, at_snapshot, 0.1);
  EXPECT_DOUBLE_EQ(all.back(), 1.0);

  // Removal, in the wrapper's order.
  std::istringstream list(Ok({"snapshot", name, "list"}));
  for (std::string line; std::getline(list, line);) {
    // The marker is 7 characters long and a UUID is 36. For "Name: keldo_600 (UUID: ..." p is 16,
    // so the UUID starts at 23.
    size_t p = line.find("(UUID: ");
    Ok({"snapshot", name, "delete", line.substr(p + 7, 36)});
  }
  Ok({"modifyvm", name, "--nicbandwidthgroup1", "none"});
  Ok({"bandwidthctl", name, "remove", name + "_net"});
  Ok({"storagectl", name, "--name", "Hard Disk Controller", "--remove"});
  Ok({"storagectl", name, "--name", "Floppy Controller", "--remove"});
  Ok({"unregistervm", name, "--delete"});
  // Unregistering removes the machine's folder; the disk and floppy were detached with their
  // controllers and are closed and deleted as media of their own.
  Ok({"closemedium", "disk", disk, "--delete"});
  Ok({"closemedium", "floppy", floppy, "--delete"});
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/" + name));
  EXPECT_FALSE(std::filesystem::exists(disk));
  EXPECT_FALSE(std::filesystem::exists(floppy));
  EXPECT_EQ(Ok({"list", "vms"}), "");
  EXPECT_EQ(Ok({"list", "hdds"}), "");
  EXPECT_EQ(Ok({"list", "floppies"}), "");
  EXPECT_TRUE(WaitFor([&] { return VmProcesses().empty(); }, 5));
}

TEST_F(Lifecycle, SaveStateResumesWhereTheGuestWas) {
  CreateVm("keldo_v", "#vboxsim-guest\nlog booted\nwork 0.8 progress=p every=0.05\npoweroff\n");
  Ok({"startvm", "keldo_v"});
  ASSERT_TRUE(WaitFor([&] { return LastFraction(SharedFile("p")) >= 0.3; }, 30));
  Ok({"controlvm", "keldo_v", "savestate"});
  EXPECT_EQ(State("keldo_v"), "saved");
  EXPECT_TRUE(VmProcesses().empty());
  // Read after the VM process is gone, so no later line can slip in between the save and this
  // value.
  double saved_at = LastFraction(SharedFile("p"));
  Ok({"startvm", "keldo_v"});
  ASSERT_TRUE(WaitState("keldo_v", "poweroff", 30));
  EXPECT_THAT(VmLog("keldo_v"), Not(HasSubstr("booted")));
  std::vector<double> all = Fractions(SharedFile("p"));
  EXPECT_DOUBLE_EQ(all.back(), 1.0);
  EXPECT_GE(all.back(), saved_at);
}

TEST_F(Lifecycle, SixteenSlotsAtOnceLeaveAConsistentHome) {
  constexpr int kSlots = 16;
  std::mutex mu;
  // Shared by the slot threads and written under the mutex; the main thread reads it after joining
  // them and reports from there.
  std::vector<std::string> failures;
  auto slot_life = [&](int i) {
    std::string name = "keldo_slot" + std::to_string(i);
    std::string slot = dir_ + "/slots/" + std::to_string(i);
    std::filesystem::create_directories(slot + "/shared");
    std::string disk = slot + "/vm_image.vdi";
    WriteText(disk, "#vboxsim-guest\nwork 1000\n");
    // Every slot has its own name, folder and disk, so the home is what the threads compete for.
    // The order matters: keldo_1 is taken while paused and deleted while the VM runs, keldo_2 is
    // taken while running and deleted after power-off.
    std::vector<std::vector<std::string>> steps = {
        {"createvm", "--name", name, "--basefolder", slot, "--ostype", "Linux26_64", "--register"},
        {"modifyvm", name, "--memory", "256", "--cpus", "1"},
        {"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"},
        {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--setuuid", "", "--medium", disk},
        {"sharedfolder", "add", name, "--name", "shared", "--hostpath", slot + "/shared"},
        {"startvm", name, "--type", "headless"},
        {"controlvm", name, "cpuexecutioncap", "10"},
        {"showvminfo", name, "--machinereadable"},
        {"controlvm", name, "pause"},
        {"snapshot", name, "take", "keldo_1"},
        {"controlvm", name, "resume"},
        {"snapshot", name, "take", "keldo_2"},
        {"snapshot", name, "delete", "keldo_1"},
        {"controlvm", name, "poweroff"},
        {"snapshot", name, "delete", "keldo_2"},
        {"storagectl", name, "--name", "Hard Disk Controller", "--remove"},
        {"unregistervm", name, "--delete"},
        {"closemedium", "disk", disk, "--delete"},
    };
    for (const auto& step : steps) {
      RunResult r = Run(step);
      if (r.status != 0) {
        std::lock_guard<std::mutex> lk(mu);
        failures.push_back(name + ": " + step[0] + " " + step[1] + " -> " +
                           std::to_string(r.status) + "\n" + r.all());
        // Later steps build on this one, so going on would bury the first failure under others
        // that follow from it.
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kSlots; i++) threads.emplace_back(slot_life, i);
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;

  EXPECT_EQ(Ok({"list", "vms"}), "");
  EXPECT_EQ(Ok({"list", "hdds"}), "");
  EXPECT_TRUE(VmProcesses().empty());
  vboxsim::Home home{home_};
  vboxsim::Registry reg;
  std::string error;
  // Reads the registry directly, so a leftover entry shows even if the list commands would not
  // print it.
  ASSERT_TRUE(vboxsim::LoadRegistry(home, &reg, &error)) << error;
  EXPECT_TRUE(reg.machines.empty());
  EXPECT_TRUE(reg.media.empty());
  for (int i = 0; i < kSlots; i++) {
    std::string slot = dir_ + "/slots/" + std::to_string(i);
    EXPECT_FALSE(std::filesystem::exists(slot + "/keldo_slot" + std::to_string(i))) << slot;
    EXPECT_FALSE(std::filesystem::exists(slot + "/vm_image.vdi")) << slot;
  }
  for (const auto& e : std::filesystem::directory_iterator(home_)) {
    EXPECT_EQ(e.path().filename().string().find("-tmp"), std::string::npos) << e.path();
  }
}

TEST_F(Lifecycle, KilledToolsNeverLeaveATornFile) {
  std::string disk = CreateVm("keldo_kill", "#vboxsim-guest\nidle\n");
  std::string settings = slot_ + "/keldo_kill/keldo_kill.vbox";
  std::string env_home = "VBOX_USER_HOME=" + home_;
  // The tool is spawned directly because the test needs its pid to kill it. This array points into
  // env_home, which must outlive the loop.
  char* envp[] = {env_home.data(), nullptr};
  // A long text makes the settings file large and its writing slower, which gives the kill more
  // chance to land in the middle. The appended round number changes the content each time.
  std::string description(20000, 'd');
  for (int i = 0; i < 60; i++) {
    std::vector<std::string> args =
        i % 2 == 0 ? std::vector<std::string>{"VBoxManage", "-q", "modifyvm", "keldo_kill",
                                              "--description", description + std::to_string(i)}
                   : std::vector<std::string>{"VBoxManage", "-q", "storageattach", "keldo_kill",
                                              "--storagectl", "Hard Disk Controller", "--port",
                                              "0", "--device", "0", "--type", "hdd",
                                              "--setuuid", "", "--medium", disk};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, VBoxManagePath().c_str(), nullptr, nullptr, argv.data(), envp), 0);
    // The delay runs from 0 to 3800 microseconds in steps of 200 and starts over every 20 rounds,
    // three sweeps in all. Round 7 waits 1400. As 20 is even, modifyvm gets delays 0, 400 to 3600
    // and storageattach 200, 600 to 3800.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 20)));
    kill(pid, SIGKILL);
    // Until this reaps the child its pid stays reserved, so the kill above cannot hit another
    // process even if the tool had already finished.
    waitpid(pid, nullptr, 0);
    vboxsim::Machine m;
    vboxsim::Registry reg;
    std::string error;
    // Whether the kill came before or after the change took effect is left open; both files must
    // parse either way.
    ASSERT_TRUE(vboxsim::LoadMachine(settings, &m, &error)) << i << ": " << error;
    ASSERT_TRUE(vboxsim::LoadRegistry(vboxsim::Home{home_}, &reg, &error)) << i << ": " << error;
  }
  EXPECT_EQ(Info("keldo_kill", "name"), "keldo_kill");
  Ok({"storagectl", "keldo_kill", "--name", "Hard Disk Controller", "--remove"});
  Ok({"unregistervm", "keldo_kill", "--delete"});
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/keldo_kill"));  // no temporary left behind
}

}  // namespace
}  // namespace vboxsim_test
