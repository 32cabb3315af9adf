// End-to-end on a real guest: the real-guest example (a Debian kernel and busybox, built from
// the distribution's packages by examples/real-guest/build_guest.sh) under vboxsim's QEMU back
// end, driven by clientsim and dravik as on any other run.
//
// QEMU and the guest's packages are part of the test set-up (.ci/run installs them): when they
// are missing these tests fail and say what to install.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_harness.h"

namespace fs = std::filesystem;

namespace {

using e2e::contains;
using e2e::read_text;

// The guest's disk, built once for all tests of the build tree. Empty (and *why set) when it
// cannot be built.
std::string guest_image(std::string* why) {
  const std::string script = std::string(DRAVIK_SOURCE_DIR) + "/examples/real-guest/build_guest.sh";
  const std::string out = e2e::build_dir() + "/real-guest";
  int code = -1;
  std::string log = e2e::run_capture({"/bin/bash", script, "--out", out, "--no-copy"}, {},
                                     DRAVIK_SOURCE_DIR, 280, &code);
  if (code != 0) {
    *why = "build_guest.sh failed (exit " + std::to_string(code) + "): " + log;
    return "";
  }
  return out + "/vm_image.vdi";
}

// Sets the task up with the example, the built image and `steps` steps of guest work. A test
// that acts while the guest works gives each step `step_seconds` at least: under KVM a step's
// CPU work alone takes a fraction of a second, and the guest would be done before the act.
void prepare(e2e::TASK& t, int steps, int checkpoint_interval = 10, int step_seconds = 0) {
  bool have_qemu = access("/usr/bin/qemu-system-x86_64", X_OK) == 0;
  ASSERT_TRUE(have_qemu) << "qemu-system-x86_64 is missing: make deps installs it and the other "
                            "packages of scripts/packages.txt";
  std::string why;
  std::string image = guest_image(&why);
  ASSERT_FALSE(image.empty()) << why;
  t.use_example("real-guest");
  fs::copy_file(image, t.job / "vm_image.vdi", fs::copy_options::overwrite_existing);
  std::ofstream(t.job / "input.txt")
      << "steps=" << steps << "\nstep_seconds=" << step_seconds << "\n";
  std::string xml = read_text(t.job / "vbox_job.xml");
  xml = std::regex_replace(xml, std::regex("<minimum_checkpoint_interval>[0-9]+"),
                           "<minimum_checkpoint_interval>" + std::to_string(checkpoint_interval));
  std::ofstream(t.job / "vbox_job.xml") << xml;
}

// Pids of QEMU processes that run a machine of this task (their command line names its root).
std::vector<int> qemu_processes(const e2e::TASK& t) {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmdline = read_text(fs::path("/proc") / e->d_name / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    std::error_code ec;
    fs::path cwd = fs::read_symlink(fs::path("/proc") / e->d_name / "cwd", ec);
    if (cmdline.rfind("/usr/bin/qemu-system-x86_64 ", 0) == 0 && !ec &&
        cwd.string().rfind(t.root.string(), 0) == 0) {
      pids.push_back(pid);
    }
  }
  closedir(d);
  return pids;
}

std::string verb(const e2e::TASK& t, const std::string& what) {
  return e2e::run_capture({e2e::build_dir() + "/bin/clientsim", what, t.slot.string()}, {},
                          t.root.string(), 30);
}

// The step numbers the guest wrote to shared/steps.txt, in order.
std::vector<int> steps_written(const e2e::TASK& t) {
  std::vector<int> steps;
  std::istringstream in(t.slot_file("shared/steps.txt"));
  int n;
  while (in >> n) steps.push_back(n);
  return steps;
}

// The name of the task's VM once clientsim has announced it, else "".
std::string vm_name(const e2e::TASK& t) {
  std::string run = t.slot_file("clientsim_run.json");
  std::smatch m;
  return std::regex_search(run, m, std::regex("\"vm_name\": *\"([^\"]+)\"")) ? m[1].str() : "";
}

// The tags of the internal snapshots in the machine's QEMU state disk (read while QEMU holds
// it), and of the saved-state files in its Snapshots folder.
std::set<std::string> qemu_snapshot_tags(const e2e::TASK& t, const std::string& vm) {
  std::string listing = e2e::run_capture({"/usr/bin/qemu-img", "snapshot", "-l", "-U",
                                          (t.slot / vm / "qemu" / "state.qcow2").string()},
                                         {}, t.root.string(), 30);
  std::set<std::string> tags;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, tag;
    if (f >> id >> tag && std::isdigit(static_cast<unsigned char>(id[0]))) tags.insert(tag);
  }
  return tags;
}
std::set<std::string> saved_state_tags(const e2e::TASK& t, const std::string& vm) {
  std::set<std::string> tags;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(t.slot / vm / "Snapshots", ec)) {
    std::smatch m;
    std::string text = read_text(e.path());
    if (e.path().extension() == ".sav" && std::regex_search(text, m, std::regex("tag=(\\S+)"))) {
      tags.insert(m[1].str());
    }
  }
  return tags;
}

std::string vm_log(const e2e::TASK& t, const std::string& vm) {
  return read_text(t.slot / vm / "Logs" / "VBox.log");
}

}  // namespace

// The job runs to its end in a real QEMU guest: status 0, the task's data read from the floppy
// by the guest's Linux, the shared folder written over 9p, the console in the VM log.
TEST(RealGuest, CompletesWithTheFloppyDataSeenByTheGuest) {
  e2e::TASK t("real-guest-complete");
  ASSERT_NO_FATAL_FAILURE(prepare(t, 8));
  size_t most_qemu = 0;
  int code = t.run_client("", {"--vbox", "qemu"}, 240, [&](double) {
    most_qemu = std::max(most_qemu, qemu_processes(t).size());
  });
  EXPECT_EQ(code, 0) << t.task_log();
  EXPECT_EQ(t.result["status"].number, 0);
  EXPECT_EQ(most_qemu, 1u) << "a QEMU process runs the guest";

  std::smatch m;
  std::string init = t.slot_file("init_data.xml");
  ASSERT_TRUE(std::regex_search(init, m, std::regex("<result_name>([^<]+)</result_name>")));
  EXPECT_EQ(t.slot_file("shared/floppy_result_name"), m[1].str() + "\n");
  EXPECT_EQ(steps_written(t), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  std::string log = t.slot_file("VBox.log");  // the copy the wrapper keeps in the slot
  EXPECT_TRUE(contains(log, "VMMDev: Guest Log: real-guest: floppy result_name: " + m[1].str()))
      << log;
  EXPECT_TRUE(contains(log, "vboxsim: QEMU process ID: ")) << log;
  EXPECT_TRUE(t.registered_vms().empty());
  EXPECT_TRUE(qemu_processes(t).empty());
}

// A quit after a checkpoint: the restarted task resumes the guest from its snapshot with its
// memory, so the step counter continues from the checkpoint instead of starting again.
TEST(RealGuest, QuitAndRestartResumesTheGuestsMemory) {
  e2e::TASK t("real-guest-resume");
  ASSERT_NO_FATAL_FAILURE(prepare(t, 20, 2, 1));
  std::string vm;
  bool quit_sent = false;
  double saved_at = -1;
  // Saved states already there when the guest had counted past its first step: only a later
  // one holds a counter that a fresh boot could not show. (On a slow host the first snapshot
  // can come while the guest still boots.)
  std::set<std::string> early_states;
  bool counting = false;
  // After the restart: the saved states there at the quit, and when the first later one came.
  std::set<std::string> states_at_quit;
  double resaved_at = -1;
  bool disk_checked = false;
  int code = t.run_client("", {"--vbox", "qemu", "--early-checkpoint"}, 280, [&](double at) {
    if (quit_sent) {
      // Every checkpoint writes the guest's memory into the state disk; the states deleted
      // since (those of the first run among them) must not stay there. One being taken may
      // not have its file yet.
      if (disk_checked) return;
      std::set<std::string> named = saved_state_tags(t, vm);
      bool new_state = false;
      for (const std::string& tag : named) new_state |= states_at_quit.count(tag) == 0;
      if (new_state && resaved_at < 0) resaved_at = at;
      if (resaved_at < 0 || at < resaved_at + 3) return;
      disk_checked = true;
      std::set<std::string> in_disk = qemu_snapshot_tags(t, vm);
      size_t unnamed = 0;
      for (const std::string& tag : in_disk) unnamed += named.count(tag) == 0 ? 1 : 0;
      EXPECT_LE(unnamed, 1u) << in_disk.size() << " snapshots in the state disk, " << named.size()
                             << " saved-state files";
      return;
    }
    if (vm.empty()) {
      vm = vm_name(t);
      return;
    }
    std::error_code ec;
    bool saved = false;
    for (const auto& e : fs::directory_iterator(t.slot / vm / "Snapshots", ec)) {
      if (e.path().extension() != ".sav") continue;
      if (!counting) {
        early_states.insert(e.path().filename().string());
      } else {
        saved |= early_states.count(e.path().filename().string()) == 0;
      }
    }
    if (!counting) {
      std::vector<int> steps = steps_written(t);
      counting = !steps.empty() && steps.back() >= 2;
      return;
    }
    if (saved && saved_at < 0) saved_at = at;
    if (saved_at >= 0 && at > saved_at + 3) {
      states_at_quit = saved_state_tags(t, vm);
      verb(t, "quit");
      quit_sent = true;
    }
  });
  ASSERT_TRUE(quit_sent) << "no snapshot was taken\n" << t.task_log();
  EXPECT_EQ(code, 0) << t.task_log();
  EXPECT_EQ(t.result["status"].number, 0);
  EXPECT_EQ(t.result["restarts"].number, 1) << "steps: " << steps_written(t).size() << "\n"
                                            << t.task_log();

  // 1..K before the quit, then on from the snapshot's step: once back to a step of the first
  // run (its writes after the snapshot are done again), or straight on when the snapshot came
  // after the last write. Never again from 1.
  std::vector<int> steps = steps_written(t);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), 1);
  EXPECT_EQ(steps.back(), 20);
  int back = 0;
  for (size_t i = 1; i < steps.size(); i++) {
    if (steps[i] == steps[i - 1] + 1) continue;
    back++;
    EXPECT_GT(steps[i], 1) << "the guest booted afresh instead of resuming";
    EXPECT_LE(steps[i], steps[i - 1]) << "the guest skipped steps";
  }
  EXPECT_LE(back, 1) << "the guest went back more than once";
  // The second run's log shows no boot: the guest came back from its saved state.
  std::string log = t.slot_file("VBox.log");
  EXPECT_TRUE(contains(log, "SSM: QEMU loaded the saved state")) << log;
  EXPECT_FALSE(contains(log, "real-guest: booted")) << log;
  EXPECT_TRUE(t.registered_vms().empty());
}

// An abort while the guest runs: the VM, its machine folder with QEMU's disk copy and states,
// and the QEMU process are all gone.
TEST(RealGuest, AbortRemovesEverything) {
  e2e::TASK t("real-guest-abort");
  ASSERT_NO_FATAL_FAILURE(prepare(t, 60, 10, 1));
  std::string vm;
  bool aborted = false;
  bool qemu_seen = false;
  int code = t.run_client("", {"--vbox", "qemu", "--max-restarts", "0"}, 240, [&](double) {
    if (aborted) return;
    if (vm.empty()) {
      vm = vm_name(t);
      return;
    }
    qemu_seen |= !qemu_processes(t).empty();
    if (contains(vm_log(t, vm), "real-guest: step 2 of")) {
      verb(t, "abort");
      aborted = true;
    }
  });
  ASSERT_TRUE(aborted) << t.task_log();
  EXPECT_TRUE(qemu_seen);
  EXPECT_EQ(code, 1) << t.task_log();
  EXPECT_EQ(t.result["status"].number, 194);
  EXPECT_TRUE(t.registered_vms().empty());
  EXPECT_FALSE(fs::exists(t.slot / vm)) << "the machine folder is left";
  EXPECT_TRUE(qemu_processes(t).empty());
}
