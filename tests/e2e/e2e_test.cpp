// End-to-end scenarios: clientsim runs dravik on vboxsim, each task in its own root, and the
// test checks how the task ended, what VirtualBox is left with, and the files the client sees.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dravik/task/bringup.h"
#include "dravik/task/outcome.h"
#include "dravik/task/requests.h"
#include "dravik/task/startup.h"
#include "tests/e2e/e2e_harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::JSON;
using e2e::TASK;
using e2e::contains;
using e2e::progress_values;
using e2e::work_then_done;
using CALLS = std::vector<std::vector<std::string>>;

// What every job has: a small 32-bit guest with the shared folder.
const std::string BASE_JOB =
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>64</memory_size_mb>\n"
    "  <enable_shared_directory/>\n";
// The guest signals its end with "shared/done" and its progress in "shared/progress".
const std::string COMPLETION_JOB = BASE_JOB +
                                   "  <completion_trigger_file>done</completion_trigger_file>\n"
                                   "  <fraction_done_filename>progress</fraction_done_filename>\n";

// The name of the task's VM, from the first createvm call.
std::string vm_name_of(const CALLS& calls) {
  int i = TASK::find_call(calls, {"createvm"});
  if (i < 0) return "";
  const auto& c = calls[static_cast<size_t>(i)];
  for (size_t k = 0; k + 1 < c.size(); k++) {
    if (c[k] == "--name") return c[k + 1];
  }
  return "";
}

int checkpoint_elapsed(const TASK& t) {
  return std::atoi(t.slot_file("vbox_checkpoint.txt").c_str());
}

std::vector<std::optional<std::string>> temporary_exit_reasons(const JSON& result) {
  std::vector<std::optional<std::string>> reasons;
  for (const JSON& t : result["temporary_exits"].array) {
    EXPECT_EQ(t["delay"].number, TEMPORARY_EXIT_DELAY);
    if (t["reason"].is_null()) {
      reasons.emplace_back();
    } else {
      reasons.emplace_back(t["reason"].string);
    }
  }
  return reasons;
}

// The entries of clientsim's timeline of the task, in order.
std::vector<JSON> timeline_entries(const TASK& t) {
  std::vector<JSON> entries;
  std::ifstream in(t.slot / "clientsim_timeline.jsonl");
  for (std::string line; std::getline(in, line);) {
    JSON e;
    EXPECT_TRUE(parse_json(line, e)) << line;
    entries.push_back(e);
  }
  return entries;
}

// Records the seconds since the client started ("at S"), the last time it is called: with no
// restart allowed, that is when the wrapper ended.
void record_time(TASK&, double at, std::vector<std::string>& seen) {
  seen.assign(1, "at " + std::to_string(static_cast<int>(at)));
}

std::string seen_value(const std::vector<std::string>& seen, const std::string& key) {
  for (const std::string& s : seen) {
    if (s.rfind(key + " ", 0) == 0) return s.substr(key.size() + 1);
  }
  return "";
}

// Seconds of running time by which a job with a minimum checkpoint interval of 1 s, started
// from an image dated at the epoch, has taken its first snapshot (at 1 + the offset), with room
// to spare: 30 on Linux; the Windows C runtime draws a later offset.
int past_first_snapshot() { return e2e::epoch_checkpoint_offset() + 12; }

// One scenario: the job, the client's script, faults, and the expected ending.
struct SCENARIO {
  const char* name;
  std::function<void(TASK&)> prepare;  // writes the job (and anything else before the run)
  std::string script;                  // clientsim --script lines
  std::vector<std::string> args;       // more clientsim options; wrapper arguments after "--"
  double hard_timeout;
  // Expected ending.
  const char* outcome;                 // "finished" or "gave_up"
  std::optional<int> status;           // the status in the finish file
  bool vm_kept;                        // a VM is still registered at the end
  std::vector<std::optional<std::string>> temporary_exits;  // reasons, in order
  // Called about five times a second while the task runs; `seen` collects observations.
  std::function<void(TASK&, double, std::vector<std::string>& seen)> during;
  // Further checks after the run.
  std::function<void(TASK&, const std::vector<std::string>& seen)> check;
  // The client can read the temporary-exit markers, so `temporary_exits` is checked.
  bool markers_readable = true;
};

std::ostream& operator<<(std::ostream& os, const SCENARIO& s) { return os << s.name; }

const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";

std::vector<SCENARIO> scenarios() {
  std::vector<SCENARIO> s;

  s.push_back({
      "HelloCompletes",
      [](TASK& t) { t.use_example("hello"); },
      "", {"--set", "checkpoint_period=1"}, 120,
      "finished", 0, false, {},
      [](TASK& t, double, std::vector<std::string>& seen) {
        // While the guest runs, its web graphics page answers on the forwarded port.
        if (std::count(seen.begin(), seen.end(), "http") > 0) return;
        std::string cp = t.slot_file("vbox_checkpoint.txt");
        int elapsed = 0, cpu = 0, host_port = 0;
        if (std::sscanf(cp.c_str(), "%d.%*d %d.%*d %d", &elapsed, &cpu, &host_port) == 3 &&
            host_port > 0) {
          std::string page = e2e::http_get(host_port, 2);
          if (page.rfind("HTTP/1.", 0) == 0) {
            seen.push_back("http");
            seen.push_back("port " + std::to_string(host_port));
          }
        }
      },
      [](TASK& t, const std::vector<std::string>& seen) {
        const JSON& r = t.result;
        // The guest's last progress line (1) comes with the completion file, which ends the
        // task in the same second; the client saw the progress rise up to the line before.
        EXPECT_GE(r["max_fraction_done"].number, 0.9);
        std::ifstream progress(t.slot / "shared" / "progress.txt");
        std::string line, last;
        while (std::getline(progress, line)) last = line;
        EXPECT_EQ(std::atof(last.c_str()), 1) << "progress rises to 1";
        EXPECT_FALSE(r["trickles"].array.empty()) << "the guest's trickle reaches the client";
        ASSERT_TRUE(r["web_graphics_url"].type == JSON::STRING);
        EXPECT_EQ(r["web_graphics_url"].string.rfind("http://127.0.0.1:", 0), 0u);
        EXPECT_NE(std::find(seen.begin(), seen.end(), "http"), seen.end())
            << "the web graphics address answered over HTTP";
        for (const std::string& s : seen) {
          if (s.rfind("port ", 0) == 0) {
            EXPECT_EQ(r["web_graphics_url"].string, "http://127.0.0.1:" + s.substr(5));
          }
        }
        // The guest logs the first line of what it found on the floppy.
        EXPECT_TRUE(contains(t.slot_file("VBox.log"), "Guest Log: <app_init_data>") ||
                    contains(t.slot_file("VBox.log"), "Guest Log: KELDO_USERNAME="))
            << t.slot_file("VBox.log");
        EXPECT_TRUE(contains(t.slot_file("vbox_checkpoint.txt"), " ")) << "checkpoint file";
      },
  });

  s.push_back({
      "JobDurationCompletesWithZolkOutput",
      [](TASK& t) {
        t.write_job(BASE_JOB +
                        "  <job_duration>4</job_duration>\n"
                        "  <enable_zolk_dataformat/>\n",
                    "idle\n");
      },
      "", {}, 90,
      "finished", 0, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        EXPECT_EQ(t.slot_file("output"), "Work Unit completed!\n");
        EXPECT_GE(t.result["max_fraction_done"].number, 0.7);
      },
  });

  s.push_back({
      "SuspendAndResume",
      [](TASK& t) {
        t.write_job(BASE_JOB + "  <job_duration>8</job_duration>\n"
                               "  <fraction_done_filename>progress</fraction_done_filename>\n",
                    "work 60 progress=progress every=1\n");
      },
      // The VM is online a few seconds after the start; suspended for eight seconds.
      "7 suspend\n15 resume\n", {}, 120,
      "finished", 0, false, {},
      [](TASK& t, double at, std::vector<std::string>& seen) {
        if (at < 10.5 || at > 14) return;
        std::string vm = vm_name_of(t.calls());
        seen.push_back("state " + t.vm_info(vm)["VMState"]);
        seen.push_back("progress " + std::to_string(progress_values(t).size()));
      },
      [](TASK& t, const std::vector<std::string>& seen) {
        std::vector<std::string> states, progress;
        for (const std::string& s : seen) {
          if (s.rfind("state ", 0) == 0) states.push_back(s);
          if (s.rfind("progress ", 0) == 0) progress.push_back(s);
        }
        ASSERT_FALSE(states.empty());
        for (const std::string& s : states) EXPECT_EQ(s, "state paused");
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front(), progress.back()) << "the guest did no work while paused";
        CALLS calls = t.calls();
        int pause = TASK::find_call(calls, {"controlvm", "pause"});
        int resume = TASK::find_call(calls, {"controlvm", "resume"}, pause);
        ASSERT_GE(pause, 0);
        ASSERT_GT(resume, pause);
        int snapshot = TASK::find_call(calls, {"snapshot", "take"}, pause);
        EXPECT_TRUE(snapshot < 0 || snapshot > resume) << "no snapshot while suspended";
        // The job duration counts running time only: the guest worked at most about as long as
        // the duration, not as long as the task's wall time. (How much of those seconds it
        // got to compute depends on how busy the machine is, so only the upper bound is firm.)
        size_t lines = progress_values(t).size();
        EXPECT_GE(lines, 1u);
        EXPECT_LE(lines, 12u);
      },
  });

  s.push_back({
      "QuitThenRestartRestoresTheSnapshot",
      [](TASK& t) {
        t.write_job(
            COMPLETION_JOB + "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n",
            work_then_done(past_first_snapshot() + 2));
        t.preplace_image_dated_at_epoch();
      },
      std::to_string(past_first_snapshot()) + " quit\n",
      {"--set", "checkpoint_period=1", "--restart-delay", "2"},
      140.0 + past_first_snapshot(),
      "finished",
      0,
      false,
      {std::nullopt},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        EXPECT_TRUE(contains(t.task_log(),
                             "Feature: Checkpoint interval offset (" +
                                 std::to_string(e2e::epoch_checkpoint_offset()) + " seconds)"));
        CALLS calls = t.calls();
        int take = TASK::find_call(calls, {"snapshot", "take"});
        ASSERT_GE(take, 0) << "a snapshot before the quit";
        int off = TASK::find_call(calls, {"controlvm", "poweroff"}, take);
        ASSERT_GT(off, take);
        int restore = TASK::find_call(calls, {"snapshot", "restorecurrent"}, off);
        ASSERT_GT(restore, off) << "the restart restores the snapshot";
        int unregister = TASK::find_call(calls, {"unregistervm"}, off);
        EXPECT_TRUE(unregister < 0 || unregister > restore) << "the VM was kept";
        // The guest never started over: its first progress value appears once.
        std::vector<double> v = progress_values(t);
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(std::count_if(v.begin(), v.end(), [&](double x) { return x <= v.front(); }), 1);
        EXPECT_EQ(v.back(), 1);
        EXPECT_GE(checkpoint_elapsed(t), 1 + e2e::epoch_checkpoint_offset())
            << "elapsed time continues from the checkpoint file";
        // The restarted wrapper's first report carries the progress the task had, not 0.
        std::vector<JSON> timeline = timeline_entries(t);
        int starts = 0;
        auto second_start = std::find_if(timeline.begin(), timeline.end(), [&](const JSON& e) {
          return e["kind"].string == "start" && ++starts == 2;
        });
        auto first_sample = std::find_if(second_start, timeline.end(),
                                         [](const JSON& e) { return e["kind"].string == "sample"; });
        ASSERT_NE(first_sample, timeline.end()) << "a report after the restart";
        EXPECT_GT((*first_sample)["fraction"].number, 0);
      },
  });

  s.push_back({
      "AbortRemovesTheVm",
      [](TASK& t) { t.write_job(BASE_JOB, "work 120\n"); },
      "8 abort\n", {}, 90,
      "finished", 194, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        EXPECT_GE(TASK::find_call(t.calls(), {"unregistervm"}), 0);
      },
  });

  s.push_back({
      "KilledWrapperIsRestartedAndTheVmRestored",
      [](TASK& t) {
        t.write_job(
            COMPLETION_JOB + "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n",
            work_then_done(past_first_snapshot() + 2));
        t.preplace_image_dated_at_epoch();
      },
      std::to_string(past_first_snapshot()) + " kill\n",
      {"--set", "checkpoint_period=1", "--restart-delay", "2"},
      140.0 + past_first_snapshot(),
      "finished",
      0,
      false,
      {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        const JSON& codes = t.result["exit_codes"];
        ASSERT_GE(codes.array.size(), 2u);
        EXPECT_EQ(codes.array[0].number, -9);
        CALLS calls = t.calls();
        int take = TASK::find_call(calls, {"snapshot", "take"});
        ASSERT_GE(take, 0);
        // The second wrapper finds the VM still running: powers it off, restores, starts.
        int off = TASK::find_call(calls, {"controlvm", "poweroff"}, take);
        int restore = TASK::find_call(calls, {"snapshot", "restorecurrent"}, off);
        int start = TASK::find_call(calls, {"startvm"}, restore);
        EXPECT_GT(off, take);
        EXPECT_GT(restore, off);
        EXPECT_GT(start, restore);
        std::vector<double> v = progress_values(t);
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(std::count_if(v.begin(), v.end(), [&](double x) { return x <= v.front(); }), 1);
      },
  });

  s.push_back({
      "GuestCrashWithDurationPending",
      [](TASK& t) {
        t.write_job(BASE_JOB + "  <job_duration>120</job_duration>\n", "work 2\nabort\n");
      },
      "", {}, 90,
      "finished", 194, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        EXPECT_TRUE(contains(t.task_log(), "VM Premature Shutdown Detected."));
      },
  });

  s.push_back({
      "GuestPowersOffWithoutDuration",
      [](TASK& t) { t.write_job(BASE_JOB, "work 2\npoweroff\n"); },
      "", {}, 90,
      "finished", 0, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        EXPECT_TRUE(contains(t.task_log(), "Virtual machine exited."));
      },
  });

  s.push_back({
      "GuestOutOfMemory",
      [](TASK& t) { t.write_job(BASE_JOB, "work 2\nvmlog EXIT_OUT_OF_MEMORY\nidle\n"); },
      "", {}, 90,
      "finished", 205, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        EXPECT_TRUE(contains(t.task_log(),
                             "ERROR: VM reports there is not enough memory to finish the task."));
      },
  });

  s.push_back({
      "HardwareAccelerationDisabled",
      [](TASK& t) {
        t.write_job(BASE_JOB, "idle\n");
        t.write_faults("startvm starterr VERR_VMX_MSR_LOCKED_OR_DISABLED always\n");
      },
      "", {}, 90,
      "finished", -148, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        EXPECT_TRUE(contains(t.task_log(), "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"));
        EXPECT_TRUE(contains(t.task_log(), HW_VIRTUALIZATION_INFO_URL));
      },
  });

  s.push_back({
      "HostOutOfMemoryRetriesAndSucceeds",
      [](TASK& t) {
        t.write_job(COMPLETION_JOB, work_then_done(2));
        t.write_faults("startvm starterr VERR_NO_MEMORY 1\n");
      },
      "", {}, 120,
      "finished", 0, false,
      {std::string("VM Hypervisor was unable to allocate enough memory to start VM.")},
      nullptr, nullptr,
  });

  s.push_back({
      // The wrapper is killed while it creates the VM (held inside the memory setting); the
      // restarted wrapper must not start that half-built machine, which has no disk.
      "KilledDuringCreationStartsAfresh",
      [](TASK& t) {
        t.write_job(COMPLETION_JOB, work_then_done(2));
        t.write_faults("modifyvm --memory hang 20 1\n");
      },
      "8 kill\n", {"--restart-delay", "1"}, 120,
      "finished", 0, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        CALLS calls = t.calls();
        int first = TASK::find_call(calls, {"createvm"});
        int second = TASK::find_call(calls, {"createvm"}, first + 1);
        ASSERT_GE(first, 0);
        ASSERT_GT(second, first) << "the machine is created anew";
        EXPECT_GT(TASK::find_call(calls, {"unregistervm"}, first), first);
        // The disk image survived the removal: the new machine gets it attached.
        EXPECT_GT(TASK::find_call(calls, {"storageattach", "--type", "hdd"}, second), second);
      },
  });

  s.push_back({
      // The guest's completion file is already in the shared folder when the wrapper starts
      // (an earlier run was stopped while ending the task): the task ends with its status and
      // no VM is built.
      "CompletionFileAlreadyThereEndsTheTask",
      [](TASK& t) {
        t.write_job(COMPLETION_JOB + "  <copy_to_shared>done</copy_to_shared>\n",
                    work_then_done(2));
        std::ofstream(t.job / "done") << "7\n";
      },
      "", {}, 60,
      "finished", 7, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        EXPECT_LT(TASK::find_call(t.calls(), {"createvm"}), 0);
      },
  });

  s.push_back({
      // A link the guest left in the shared folder where a copy of the job's input belongs:
      // the copy must not write through it to wherever it points.
      "CopyToSharedNeverWritesThroughALink",
      [](TASK& t) {
        t.write_job(COMPLETION_JOB + "  <copy_to_shared>input.txt</copy_to_shared>\n",
                    work_then_done(2));
        std::ofstream(t.job / "input.txt") << "the job's input\n";
        fs::create_directories(t.slot / "shared");
        fs::create_symlink(t.root / "outside.txt", t.slot / "shared" / "input.txt");
      },
      "", {}, 60,
      "finished", 0, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        EXPECT_FALSE(fs::exists(t.root / "outside.txt"));
        EXPECT_TRUE(contains(t.task_log(), "not copying 'input.txt': 'shared/input.txt' is a "
                                           "symbolic link.\n"));
      },
  });

  s.push_back({
      // The guest has written its completion file and the wrapper is killed while the
      // clean-up powers the VM off (held): the restarted wrapper finds the file and must
      // remove the machine, still registered and running, by its name.
      "KilledDuringCleanupPowerOffRemovesTheVM",
      // The guest ends in guest time and the power-off is held long, so the kill lands inside
      // it however slowly a busy machine brings the VM up.
      [](TASK& t) {
        t.write_job(COMPLETION_JOB, "sleep 2\nwrite done 0\nidle\n");
        t.write_faults("controlvm poweroff hang 40 1\n");
      },
      "25 kill\n", {"--restart-delay", "1"}, 150,
      "finished", 0, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        CALLS calls = t.calls();
        std::string vm = vm_name_of(calls);
        ASSERT_FALSE(vm.empty());
        int held = TASK::find_call(calls, {"controlvm", vm, "poweroff"});
        int restart = TASK::find_call(calls, {"--version"}, 1);
        ASSERT_GE(held, 0);
        ASSERT_GT(restart, held) << "the kill landed inside the clean-up's power-off";
        EXPECT_GT(TASK::find_call(calls, {"unregistervm", vm}, restart), restart);
        EXPECT_LT(TASK::find_call(calls, {""}, restart), 0) << "a call without the VM's name";
      },
  });

  s.push_back({
      "PauseLockedTwiceThenTheTaskGoesOn",
      [](TASK& t) {
        t.write_job(COMPLETION_JOB, work_then_done(8));
        t.write_faults("controlvm pause lock 2\n");
      },
      "6 suspend\n12 resume\n", {}, 120,
      "finished", 0, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        CALLS calls = t.calls();
        int pauses = 0;
        for (int i = 0; (i = TASK::find_call(calls, {"controlvm", "pause"}, i)) >= 0; i++) {
          pauses++;
        }
        EXPECT_GE(pauses, 3);
      },
  });

  s.push_back({
      "PauseAlwaysLockedExitsTemporarily",
      [](TASK& t) {
        t.write_job(BASE_JOB, "work 120\n");
        t.write_faults("controlvm pause lock always\n");
      },
      "6 suspend\n", {"--max-restarts", "0"}, 150,
      "gave_up", std::nullopt, true, {std::string(UNMANAGEABLE)},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        std::vector<std::string> vms = t.registered_vms();
        ASSERT_EQ(vms.size(), 1u);
        EXPECT_EQ(t.vm_info(vms[0])["VMState"], "poweroff");
      },
  });

  s.push_back({
      "TemporaryExitWithoutItsMarkerStillEnds",
      [](TASK& t) {
        t.write_job(BASE_JOB, "work 120\n");
        // The marker file cannot be created where a directory of its name stands.
        fs::create_directories(t.slot / "keldo_temporary_exit");
      },
      "6 quit\n", {"--max-restarts", "0"}, 90,
      "gave_up", std::nullopt, true, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        const JSON& codes = t.result["exit_codes"];
        ASSERT_EQ(codes.array.size(), 1u);
        EXPECT_EQ(codes.array[0].number, 0);
        EXPECT_TRUE(
            contains(t.task_log(), "could not write the temporary exit file (Is a directory)"));
        EXPECT_FALSE(fs::exists(t.slot / "keldo_finish_called"));
        std::vector<std::string> vms = t.registered_vms();
        ASSERT_EQ(vms.size(), 1u);
        EXPECT_EQ(t.vm_info(vms[0])["VMState"], "poweroff");
      },
  });
  s.back().markers_readable = false;

  s.push_back({
      "HeartbeatLostExitsTemporarily",
      [](TASK& t) { t.write_job(BASE_JOB, "work 120\n"); },
      "5 heartbeat off\n", {"--max-restarts", "0"}, 150,
      "gave_up", std::nullopt, true, {std::nullopt},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        std::vector<std::string> vms = t.registered_vms();
        ASSERT_EQ(vms.size(), 1u);
        EXPECT_EQ(t.vm_info(vms[0])["VMState"], "poweroff");
      },
  });

  s.push_back({
      "PreferenceChangeSetsTheLimits",
      [](TASK& t) { t.write_job(COMPLETION_JOB + "  <enable_network/>\n", work_then_done(14)); },
      "6 prefs cpu_usage_limit=50 max_bytes_sec_down=2048\n", {}, 120,
      "finished", 0, false, {},
      [](TASK& t, double at, std::vector<std::string>& seen) {
        if (at < 10 || at > 13 || !seen.empty()) return;
        std::string vm = vm_name_of(t.calls());
        std::map<std::string, std::string> info = t.vm_info(vm);
        for (const auto& [key, value] : info) seen.push_back(key + "=" + value);
        std::istringstream groups(t.vbm({"bandwidthctl", vm, "list", "--machinereadable"}));
        std::string line;
        while (std::getline(groups, line)) seen.push_back(line);
      },
      [](TASK& t, const std::vector<std::string>& seen) {
        CALLS calls = t.calls();
        EXPECT_GE(TASK::find_call(calls, {"controlvm", "cpuexecutioncap", "50"}), 0);
        EXPECT_GE(TASK::find_call(calls, {"bandwidthctl", "set", "--limit", "2K"}), 0);
        std::string all;
        for (const std::string& s : seen) all += s + "\n";
        EXPECT_TRUE(contains(all, "cpuexecutioncap=50")) << all;
        EXPECT_TRUE(contains(all, "\nmaxbytespersec=2048\n")) << all;
        // That group is the one network adapter 1 is throttled by.
        std::string group = vm_name_of(calls) + "_net";
        EXPECT_TRUE(contains(all, "\nnicbandwidthgroup1=" + group + "\n")) << all;
        EXPECT_TRUE(
            contains(all, "name=\"" + group + "\"\ntype=\"network\"\nmaxbytespersec=2048\n"))
            << all;
      },
  });

  s.push_back({
      "NetworkSuspendedAndBack",
      // The guest idles in guest time (no CPU), so the requests land while it runs even on a
      // busy machine where bring-up is slow.
      [](TASK& t) {
        t.write_job(COMPLETION_JOB + "  <enable_network/>\n", "sleep 40\nwrite done 0\nidle\n");
      },
      "15 network off\n27 network on\n", {}, 150,
      "finished", 0, false, {},
      [](TASK& t, double at, std::vector<std::string>& seen) {
        if ((at > 19 && at < 26) || (at > 31 && at < 38)) {
          std::string vm = vm_name_of(t.calls());
          std::map<std::string, std::string> info = t.vm_info(vm);
          seen.push_back((at < 27 ? "off-window " : "on-window ") + info["cableconnected1"] +
                         " " + info["VMState"]);
        }
      },
      [](TASK& t, const std::vector<std::string>& seen) {
        CALLS calls = t.calls();
        int off = TASK::find_call(calls, {"controlvm", "setlinkstate1", "off"});
        int on = TASK::find_call(calls, {"controlvm", "setlinkstate1", "on"}, off);
        EXPECT_GE(off, 0);
        EXPECT_GT(on, off);
        bool saw_off = false, saw_on = false;
        for (const std::string& s : seen) {
          if (s == "off-window off running") saw_off = true;
          if (s == "on-window on running") saw_on = true;
        }
        std::string all;
        for (const std::string& s : seen) all += s + "\n";
        EXPECT_TRUE(saw_off) << all;
        EXPECT_TRUE(saw_on) << all;
      },
  });

  s.push_back({
      "ShellMetacharactersExecuteNothing",
      [](TASK& t) {
        t.slot = t.root / "slot $(touch PWNED1); `touch PWNED2` 'q\" & touch PWNED3 |";
        t.write_job(COMPLETION_JOB, work_then_done(2));
      },
      "",
      {"--set", "result_name=r$(touch PWNED4)`touch PWNED5`;touch PWNED6|&<>\"'\\x"},
      120,
      "finished", 0, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        for (const fs::path& dir : {t.root, fs::current_path(), fs::path("/tmp")}) {
          std::error_code ec;
          for (auto it = fs::recursive_directory_iterator(dir, ec);
               it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            EXPECT_EQ(it->path().filename().string().rfind("PWNED", 0), std::string::npos)
                << it->path();
            if (dir == fs::path("/tmp")) it.disable_recursion_pending();
          }
        }
      },
  });

  s.push_back({
      "MissingJobFile",
      [](TASK& t) {
        t.write_job(BASE_JOB, "idle\n");
        fs::remove(t.job / "vbox_job.xml");
      },
      "", {}, 60,
      "finished", -108, false, {},
      nullptr, nullptr,
  });

  s.push_back({
      "BadJobFile",
      [](TASK& t) {
        t.write_job("<vbox_job>\n  <os_name>Linux26</os_name>\n", "idle\n");
      },
      "", {}, 60,
      "finished", -112, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        EXPECT_TRUE(contains(t.slot_file("stderr.txt"),
                             "parse_job_file(): the file ends, or holds an item longer than "
                             "4095 bytes, before </vbox_job>\n"))
            << t.slot_file("stderr.txt");
      },
  });

  // A negative job duration once looked like a job time already used up (exit 197, without a
  // word, restarted by the client until it gave up).
  s.push_back({
      "NegativeJobDurationIsAJobFileError",
      [](TASK& t) { t.write_job(BASE_JOB + "  <job_duration>-10</job_duration>\n", "idle\n"); },
      "", {"--max-restarts", "0"}, 60,
      "finished", -112, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        std::string log = t.slot_file("stderr.txt");
        size_t why = log.find("parse_job_file(): bad value '-10' of job_duration: must be a "
                              "number of seconds, 0 or more\n");
        EXPECT_NE(why, std::string::npos) << log;
        EXPECT_GT(log.find("can't parse job file: -112\n"), why) << log;
        EXPECT_LT(TASK::find_call(t.calls(), {"createvm"}), 0) << "the VM is never touched";
      },
  });

  // A trickle trigger named outside the shared folder would send the slot's init data, with
  // the account's authenticator, to the project, and then delete it.
  s.push_back({
      "FileNameOutsideTheSharedFolderIsAJobFileError",
      [](TASK& t) {
        t.write_job(BASE_JOB + "  <trickle_trigger_file>../init_data.xml</trickle_trigger_file>\n",
                    "idle\n");
      },
      "", {"--max-restarts", "0"}, 60,
      "finished", -112, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        std::string log = t.slot_file("stderr.txt");
        size_t why = log.find("parse_job_file(): bad value '../init_data.xml' of "
                              "trickle_trigger_file: must be a file name without '/'\n");
        EXPECT_NE(why, std::string::npos) << log;
        EXPECT_GT(log.find("can't parse job file: -112\n"), why) << log;
        EXPECT_TRUE(contains(t.slot_file("init_data.xml"), "<authenticator>"));
        EXPECT_TRUE(t.result["trickles"].array.empty());
        EXPECT_LT(TASK::find_call(t.calls(), {"createvm"}), 0) << "the VM is never touched";
      },
  });

  s.push_back({
      "VmimageThatIsNoNumberIsRefused",
      [](TASK& t) { t.write_job(BASE_JOB, "idle\n"); },
      "", {"--max-restarts", "0", "--", "--vmimage", "../x"}, 60,
      "gave_up", std::nullopt, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        // Refused with the command line, before the runtime writes anything in the slot.
        EXPECT_EQ(t.result["exit_codes"].array.size(), 1u);
        EXPECT_EQ(t.result["exit_codes"].array[0].number, 2);
        EXPECT_FALSE(fs::exists(t.slot / "stderr.txt"));
        EXPECT_LT(TASK::find_call(t.calls(), {"createvm"}), 0) << "the VM is never touched";
      },
  });

  s.push_back({
      "JobTimeAlreadyUsedUp",
      [](TASK& t) {
        t.write_job(BASE_JOB + "  <job_duration>100</job_duration>\n", "idle\n");
        fs::create_directories(t.slot);
        std::ofstream(t.slot / "vbox_checkpoint.txt") << "100.500000 3.000000 0 0\n";
      },
      "", {"--max-restarts", "0"}, 60,
      "gave_up", std::nullopt, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        ASSERT_EQ(t.result["exit_codes"].array.size(), 1u);
        EXPECT_EQ(t.result["exit_codes"].array[0].number, JOB_TIME_USED_UP_STATUS);
        EXPECT_LT(TASK::find_call(t.calls(), {"createvm"}), 0) << "the VM is never touched";
      },
  });

  s.push_back({
      "RegisterOnly",
      [](TASK& t) { t.write_job(BASE_JOB, "idle\n"); },
      "", {"--", "--register_only"}, 90,
      "finished", -108, true, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        CALLS calls = t.calls();
        EXPECT_GE(TASK::find_call(calls, {"createvm"}), 0);
        EXPECT_LT(TASK::find_call(calls, {"startvm"}), 0);
        // Registering only keeps the VM registered and the task's disk.
        EXPECT_LT(TASK::find_call(calls, {"unregistervm"}), 0);
        EXPECT_TRUE(fs::exists(t.slot / "vm_image.vdi"));
      },
  });


  // A quit or abort at each phase ends the task as the client asked, within about a second
  // of the request, with nothing left running; the VM is off before the process ends.
  struct STOP_CASE {
    const char* name;
    const char* faults;  // holds the phase the request lands in
    const char* script;
    bool abort;
    int latest_end;      // seconds since the client's start by which the wrapper has ended
    bool kept = true;    // a quit keeps the VM (a creation stopped half-way removes its VM)
    const char* reached = "";  // a call that shows the phase was reached before the request
  };
  const STOP_CASE stops[] = {
      {"QuitWhileRunning", "", "10 quit\n", false, 40},
      {"QuitDuringCreation", "modifyvm hang 60\n", "4 quit\n", false, 30, false},
      {"AbortDuringCreation", "modifyvm hang 60\n", "4 abort\n", true, 30},
      {"QuitDuringStart", "startvm hang 60\n", "6 quit\n", false, 35},
      {"AbortDuringStart", "startvm hang 60\n", "6 abort\n", true, 35},
      {"QuitDuringStartRetries", "startvm lock always\n", "5 quit\n", false, 35},
      // The fourth state query is the online wait's first (after the registration queries and
      // the one before the start); it is held.
      {"AbortDuringOnlineWait", "showvminfo hang 0 3\nshowvminfo hang 60\n", "12 abort\n", true,
       40, true, "startvm"},
  };
  for (const STOP_CASE& c : stops) {
    std::string faults = c.faults;
    s.push_back({
        c.name,
        [faults](TASK& t) {
          t.write_job(BASE_JOB, "work 120\n");
          if (!faults.empty()) t.write_faults(faults);
        },
        c.script, {"--max-restarts", "0"}, 150,
        c.abort ? "finished" : "gave_up", c.abort ? std::optional<int>(194) : std::nullopt,
        !c.abort && c.kept, c.abort ? std::vector<std::optional<std::string>>{}
                          : std::vector<std::optional<std::string>>{std::nullopt},
        record_time,
        [c](TASK& t, const std::vector<std::string>& seen) {
          std::string ended_at = seen_value(seen, "at");
          ASSERT_FALSE(ended_at.empty());
          EXPECT_LE(std::atoi(ended_at.c_str()), c.latest_end)
              << "the request was acted on while the phase was still held";
          if (*c.reached) {
            EXPECT_GE(TASK::find_call(t.calls(), {c.reached}), 0) << c.reached;
          }
          if (!c.abort) {
            // No restart follows, so the VM's state now is its state when the process ended.
            for (const std::string& vm : t.registered_vms()) {
              EXPECT_EQ(t.vm_info(vm)["VMState"], "poweroff") << "the VM is off";
            }
          }
        },
    });
  }

  s.push_back({
      // The client's abort lands inside a snapshot held by the tool; the runtime only records
      // it, the held call is cut short and the loop ends the task for good.
      "AbortDuringSnapshot",
      [](TASK& t) {
        t.write_job(BASE_JOB + "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n",
                    "work 200\n");
        t.preplace_image_dated_at_epoch();
        t.write_faults("snapshot take hang 25\n");
      },
      "32 abort\n", {"--set", "checkpoint_period=1", "--max-restarts", "0"}, 150,
      "finished", 194, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        CALLS calls = t.calls();
        int take = TASK::find_call(calls, {"snapshot", "take"});
        ASSERT_GE(take, 0);
        EXPECT_GT(TASK::find_call(calls, {"unregistervm"}, take), take);
        EXPECT_EQ(t.result["restarts"].number, 0) << "no restart after the abort";
      },
  });

  s.push_back({
      // The client's quit lands while the tool hangs in a snapshot (for an hour): the hung
      // call is cut short, its process group killed, and the quit carried out at once; no
      // VBoxManage process of the task is left.
      "QuitWhileTheToolHangsInASnapshot",
      [](TASK& t) {
        t.write_job(BASE_JOB + "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n",
                    "work 200\n");
        t.preplace_image_dated_at_epoch();
        t.write_faults("snapshot take hang 3600\n");
      },
      "32 quit\n", {"--set", "checkpoint_period=1", "--max-restarts", "0"}, 150,
      "gave_up", std::nullopt, true, {std::nullopt},
      record_time,
      [](TASK& t, const std::vector<std::string>& seen) {
        std::string ended_at = seen_value(seen, "at");
        ASSERT_FALSE(ended_at.empty());
        EXPECT_LE(std::atoi(ended_at.c_str()), 32 + 20) << "the quit waited for the hung tool";
        EXPECT_GE(TASK::find_call(t.calls(), {"snapshot", "take"}), 0);
        std::string log = t.slot_file("stderr.txt");
        EXPECT_TRUE(contains(log, "The client asked the task to stop: create new snapshot was "
                                  "cut short; its process group was killed.\n"))
            << log;
        for (const std::string& vm : t.registered_vms()) {
          EXPECT_EQ(t.vm_info(vm)["VMState"], "poweroff") << "the VM is off";
        }
        // No tool process of this task's VirtualBox home is left.
        std::string home_var = "VBOX_USER_HOME=" + t.home.string();
        DIR* d = opendir("/proc");
        ASSERT_NE(d, nullptr);
        while (struct dirent* e = readdir(d)) {
          char* end = nullptr;
          long pid = strtol(e->d_name, &end, 10);
          if (*end || pid <= 0) continue;
          std::string base = std::string("/proc/") + e->d_name;
          std::ifstream env_file(base + "/environ"), cmd_file(base + "/cmdline");
          std::string env((std::istreambuf_iterator<char>(env_file)), {});
          std::string cmd((std::istreambuf_iterator<char>(cmd_file)), {});
          bool ours = env.find(std::string(1, '\0') + home_var + '\0') != std::string::npos ||
                      env.rfind(home_var + '\0', 0) == 0;
          EXPECT_FALSE(ours && contains(cmd, "VBoxManage"))
              << "process " << pid << " of the tool outlived the task: " << cmd;
        }
        closedir(d);
      },
  });

  s.push_back({
      // The first snapshot comes when the interval has passed, not a second later: the
      // elapsed time the checkpoint file records is exactly the interval plus the offset.
      "FirstSnapshotAtTheInterval",
      [](TASK& t) {
        t.write_job(COMPLETION_JOB +
                        "  <minimum_checkpoint_interval>3</minimum_checkpoint_interval>\n",
                    "sleep 60\nwrite done 0\nidle\n");
        t.preplace_image_dated_at_epoch();
      },
      "", {"--set", "checkpoint_period=1"}, 150,
      "finished", 0, false, {},
      [](TASK& t, double, std::vector<std::string>& seen) {
        if (!seen.empty()) return;
        CALLS calls = t.calls();
        int take = TASK::find_call(calls, {"snapshot", "take"});
        if (take < 0) return;
        const auto& c = calls[static_cast<size_t>(take)];
        auto name = std::find(c.begin(), c.end(), "take");
        seen.push_back(name != c.end() && name + 1 != c.end() ? *(name + 1) : "");
      },
      [](TASK&, const std::vector<std::string>& seen) {
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0], "keldo_" + std::to_string(3 + e2e::epoch_checkpoint_offset()));
      },
  });

  s.push_back({
      // A guest that uses the network: the client sees its traffic, also when the task ends
      // before the ten-minute reading of the counters.
      "TrafficReachesTheClient",
      [](TASK& t) {
        t.write_job(COMPLETION_JOB + "  <enable_network/>\n",
                    "net 125000 500000\nwork 3 progress=progress every=1\nwrite done 0\nidle\n");
      },
      "", {"--set", "prefs.daily_xfer_limit_mb=100"}, 120,
      "finished", 0, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        EXPECT_EQ(t.result["bytes_sent"].number, 125000);
        EXPECT_EQ(t.result["bytes_received"].number, 500000);
        // The last report carries the last progress read.
        EXPECT_EQ(t.result["fraction_done"].number, 1);
      },
  });

  s.push_back({
      // A guest that powers itself off within seconds, long before the ten-minute reading:
      // the counters read at the first poll reach the client, and the VM that is gone is not
      // asked again.
      "ShortGuestThatPowersItselfOffReportsItsTraffic",
      [](TASK& t) {
        t.write_job(BASE_JOB + "  <enable_network/>\n", "net 125000 500000\nsleep 4\npoweroff\n");
      },
      "", {"--set", "prefs.daily_xfer_limit_mb=100"}, 120,
      "finished", 0, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        EXPECT_TRUE(contains(t.task_log(), "Virtual machine exited."));
        EXPECT_EQ(t.result["bytes_sent"].number, 125000);
        EXPECT_EQ(t.result["bytes_received"].number, 500000);
        EXPECT_FALSE(contains(t.task_log(), "is not currently running")) << t.task_log();
      },
  });

  s.push_back({
      // A cable pulled before a quit is plugged back on the restart when the client no longer
      // asks for the network to be off.
      "RestartAfterANetworkCutPlugsTheCableBack",
      [](TASK& t) {
        t.write_job(COMPLETION_JOB + "  <enable_network/>\n",
                    "sleep 30\nwrite done 0\nidle\n");
      },
      "8 network off\n14 quit\n16 network on\n", {"--restart-delay", "2"}, 150,
      "finished", 0, false, {std::nullopt},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        CALLS calls = t.calls();
        int off = TASK::find_call(calls, {"setlinkstate1", "off"});
        ASSERT_GE(off, 0);
        int restart = TASK::find_call(calls, {"startvm"}, off);
        ASSERT_GT(restart, off);
        EXPECT_GT(TASK::find_call(calls, {"setlinkstate1", "on"}, restart), restart);
      },
  });

  // The hello job's guest reads its init data from the floppy first. Stopped after it did, and
  // started again from the beginning, it must find the data once more: the first guest took
  // (acknowledged) what the first wrapper wrote, so only a write by the new wrapper lets it on.
  struct FLOPPY_CASE {
    const char* name;
    const char* script;
    int first_exit;  // how the first wrapper ended
    bool quit;       // a quit leaves a temporary-exit marker, a kill nothing
  };
  const FLOPPY_CASE floppies[] = {
      {"FloppyDataAfterAQuit", "8 quit\n", 0, true},
      {"FloppyDataAfterAKill", "14 kill\n", -9, false},
  };
  for (const FLOPPY_CASE& c : floppies) {
    s.push_back({
        c.name,
        [](TASK& t) { t.use_example("hello"); },
        c.script, {"--restart-delay", "2"}, 150,
        "finished", 0, false,
        c.quit ? std::vector<std::optional<std::string>>{std::nullopt}
               : std::vector<std::optional<std::string>>{},
        nullptr,
        [c](TASK& t, const std::vector<std::string>&) {
          const JSON& codes = t.result["exit_codes"];
          ASSERT_GE(codes.array.size(), 2u);
          EXPECT_EQ(codes.array[0].number, c.first_exit);
          CALLS calls = t.calls();
          int first = TASK::find_call(calls, {"startvm"});
          ASSERT_GE(first, 0);
          EXPECT_GT(TASK::find_call(calls, {"startvm"}, first + 1), first) << "a second start";
          // The slot's VBox.log is the last start's log; the task log has every start's.
          std::string last = t.slot_file("VBox.log");
          EXPECT_TRUE(contains(last, "Guest Log: <app_init_data>")) << last;
          EXPECT_FALSE(contains(last, "no data from the host")) << last;
          EXPECT_FALSE(contains(t.task_log(), "no data from the host"));
          // The wrapper relays the new start's guest lines, the floppy's among them, although
          // the new log's time stamps begin below those of the log it replaced.
          std::string log = t.task_log();
          size_t start = log.rfind("Starting VM.");
          ASSERT_NE(start, std::string::npos);
          EXPECT_NE(log.find("Guest Log: <app_init_data>", start), std::string::npos)
              << log.substr(start);
          EXPECT_FALSE(contains(t.task_log(), "could not write the init data"));
        },
    });
  }

  s.push_back({
      // A download limit set back to 0 lifts the limit: the group is unlimited again.
      "NetworkLimitRemoved",
      [](TASK& t) { t.write_job(COMPLETION_JOB + "  <enable_network/>\n", work_then_done(20)); },
      "6 prefs max_bytes_sec_down=2048\n11 prefs max_bytes_sec_down=0\n", {}, 120,
      "finished", 0, false, {},
      [](TASK& t, double at, std::vector<std::string>& seen) {
        if (at < 15 || at > 19) return;
        std::string vm = vm_name_of(t.calls());
        std::istringstream groups(t.vbm({"bandwidthctl", vm, "list", "--machinereadable"}));
        std::string line;
        while (std::getline(groups, line)) {
          if (line.rfind("maxbytespersec=", 0) == 0 &&
              std::find(seen.begin(), seen.end(), line) == seen.end()) {
            seen.push_back(line);
          }
        }
      },
      [](TASK& t, const std::vector<std::string>& seen) {
        CALLS calls = t.calls();
        int limited = TASK::find_call(calls, {"bandwidthctl", "set", "--limit", "2K"});
        ASSERT_GE(limited, 0);
        EXPECT_GT(TASK::find_call(calls, {"bandwidthctl", "set", "--limit", "1024G"}, limited),
                  limited);
        ASSERT_FALSE(seen.empty());
        for (const std::string& s : seen) {
          EXPECT_EQ(s, "maxbytespersec=1099511627776") << "unlimited after the removal";
        }
      },
  });

  s.push_back({
      // A start that fails without writing a VM log is classified on its own failure, not on
      // the log an earlier start left in the slot (here one that would mean "host out of
      // memory" and a temporary exit on every try).
      "StaleVmLogDoesNotDecideTheFailure",
      [](TASK& t) {
        t.write_job(BASE_JOB, "idle\n");
        fs::create_directories(t.slot);
        std::ofstream(t.slot / "VBox.log")
            << "00:00:00.100000 VirtualBox VM 7.0.14 r161095 linux.amd64\n"
               "00:00:00.200000 VMSetError: VERR_NO_MEMORY\n";
        t.write_faults("startvm code 0x80004005 always\n");
      },
      "", {"--max-restarts", "0"}, 90,
      "finished", static_cast<int>(0x80004005u), false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        EXPECT_FALSE(contains(t.task_log(), "unable to allocate enough memory"));
      },
  });

  s.push_back({
      // A four-vCPU task restarted after a snapshot takes its next snapshot at the interval in
      // elapsed time. Its checkpoint file records CPU time four times its elapsed time (vboxsim's
      // guest computes on one thread, so that value is written in by hand between the runs);
      // counted from the CPU time, the next snapshot would come a minute late.
      "CheckpointAfterARestartWithFourCpusAtTheInterval",
      [](TASK& t) {
        t.write_job(COMPLETION_JOB +
                        "  <minimum_checkpoint_interval>3</minimum_checkpoint_interval>\n",
                    "sleep 50\nwrite done 0\nidle\n");
        t.preplace_image_dated_at_epoch();
        // The first run quits after its first snapshot (at 3 + the offset of running time).
        t.run_client("30 quit\n",
                     {"--set", "checkpoint_period=1", "--set", "ncpus=4", "--max-restarts", "0"},
                     120);
        double elapsed = 0, cpu = 0;
        int port = 0, rdp = 0;
        ASSERT_EQ(std::sscanf(t.slot_file("vbox_checkpoint.txt").c_str(), "%lf %lf %d %d",
                              &elapsed, &cpu, &port, &rdp),
                  4);
        ASSERT_GE(elapsed, 3 + e2e::epoch_checkpoint_offset()) << "a snapshot before the quit";
        std::ofstream(t.slot / "vbox_checkpoint.txt")
            << std::to_string(elapsed) << " " << std::to_string(4 * elapsed) << " " << port << " "
            << rdp << "\n";
        std::ofstream(t.root / "first_elapsed") << static_cast<int>(elapsed) << "\n";
      },
      "", {"--set", "checkpoint_period=1", "--set", "ncpus=4"}, 150,
      "finished", 0, false, {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        std::string log = t.task_log();
        const std::string feature = "Checkpoint interval offset (";
        size_t at = log.rfind(feature);
        ASSERT_NE(at, std::string::npos);
        int offset = std::atoi(log.c_str() + at + feature.size());
        std::ifstream in(t.root / "first_elapsed");
        int first = 0;
        in >> first;
        ASSERT_GT(first, 0);
        CALLS calls = t.calls();
        int restore = TASK::find_call(calls, {"snapshot", "restorecurrent"});
        ASSERT_GE(restore, 0) << "the restart restores the snapshot";
        int take = TASK::find_call(calls, {"snapshot", "take"}, restore);
        ASSERT_GT(take, restore) << "a snapshot after the restart";
        const auto& c = calls[static_cast<size_t>(take)];
        auto name = std::find(c.begin(), c.end(), "take");
        ASSERT_TRUE(name != c.end() && name + 1 != c.end());
        int taken_at = std::atoi((name + 1)->c_str() + std::string("keldo_").size());
        EXPECT_NEAR(taken_at, first + 3 + offset, 1) << *(name + 1);
      },
  });

  s.push_back({
      // The VM of a checkpoint is removed between two runs (clientsim clean): the rerun creates
      // a new VM, which has no snapshot. The guest starts afresh from its disk and the task
      // completes; its elapsed time and the progress derived from it count from 0 again, while
      // the CPU time already reported never goes back.
      "CheckpointWhoseVmIsGoneStartsTheGuestAfresh",
      [](TASK& t) {
        t.write_job(BASE_JOB +
                        "  <completion_trigger_file>done</completion_trigger_file>\n"
                        "  <job_duration>400</job_duration>\n"
                        "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n",
                    "sleep 40\nwrite done 0\nidle\n");
        t.preplace_image_dated_at_epoch();
        // The first run quits after its first snapshot (at 1 + the offset of running time).
        t.run_client("28 quit\n", {"--set", "checkpoint_period=1", "--max-restarts", "0"}, 120);
        double elapsed = 0, cpu = 0;
        ASSERT_EQ(
            std::sscanf(t.slot_file("vbox_checkpoint.txt").c_str(), "%lf %lf", &elapsed, &cpu), 2);
        ASSERT_GE(elapsed, 1 + e2e::epoch_checkpoint_offset()) << "a snapshot before the quit";
        ASSERT_EQ(t.registered_vms().size(), 1u);
        int code = -1;
        std::string out =
            e2e::run_capture({e2e::build_dir() + "/bin/clientsim", "clean", t.slot.string()}, {},
                             t.root.string(), 60, &code);
        ASSERT_EQ(code, 0) << out;
        ASSERT_TRUE(t.registered_vms().empty()) << out;
        std::ofstream(t.root / "first_checkpoint") << elapsed << " " << cpu << "\n";
      },
      "",
      {"--set", "checkpoint_period=1"},
      150,
      "finished",
      0,
      false,
      {},
      nullptr,
      [](TASK& t, const std::vector<std::string>&) {
        double first_elapsed = 0, first_cpu = 0;
        std::ifstream(t.root / "first_checkpoint") >> first_elapsed >> first_cpu;
        ASSERT_GT(first_elapsed, 0);
        std::string log = t.task_log();
        EXPECT_TRUE(contains(log, "The checkpoint's snapshot is gone; starting the guest afresh"));
        CALLS calls = t.calls();
        int removed = TASK::find_call(calls, {"unregistervm"});
        ASSERT_GE(removed, 0) << "clientsim clean removed the VM";
        int created = TASK::find_call(calls, {"createvm"}, removed);
        ASSERT_GT(created, removed) << "the rerun creates a new VM";
        EXPECT_LT(TASK::find_call(calls, {"snapshot", "restorecurrent"}, created), 0)
            << "a new VM has nothing to restore";
        // The rerun's reports (its own timeline): progress starts from 0 and stays within the
        // rerun's own running time; CPU time starts at the checkpoint's and never decreases.
        std::istringstream lines(t.slot_file("clientsim_timeline.jsonl"));
        std::string line;
        int samples = 0;
        double last_cpu = first_cpu, last_fraction = 0;
        while (std::getline(lines, line)) {
          JSON j;
          if (!e2e::parse_json(line, j) || j["kind"].string != "sample") continue;
          double at = j["t"].number, fraction = j["fraction"].number, cpu = j["cpu"].number;
          if (samples++ == 0) {
            EXPECT_LT(fraction, 0.02) << line;
          }
          EXPECT_LE(fraction, (at + 2) / 400) << line;
          EXPECT_GE(cpu, last_cpu - 1e-6) << line;
          last_cpu = cpu;
          last_fraction = fraction;
        }
        EXPECT_GT(samples, 0);
        // The last progress is the rerun's elapsed time: at least the guest's whole sleep. That
        // it is not on top of the lost run's time is the bound of every sample above (the
        // rerun's own running time); a bound from the sleep's length would only hold on a host
        // whose snapshots, one a second here, pause the guest briefly.
        EXPECT_GE(last_fraction * 400, 35);
      },
  });

  s.push_back({
      "TrickleTriggerLinkLeaksNothing",
      [](TASK& t) {
        t.write_job(COMPLETION_JOB + "  <trickle_trigger_file>msg</trickle_trigger_file>\n",
                    work_then_done(14));
        std::ofstream(t.root / "secret.txt") << "TOPSECRET host data\n";
      },
      "", {}, 120,
      "finished", 0, false, {},
      [](TASK& t, double, std::vector<std::string>& seen) {
        // The guest writes a link to a host file as its trigger.
        if (!seen.empty() || !fs::is_directory(t.slot / "shared")) return;
        if (!fs::exists(t.slot / "shared" / "progress")) return;
        fs::create_symlink(t.root / "secret.txt", t.slot / "shared" / "msg");
        seen.push_back("linked");
      },
      [](TASK& t, const std::vector<std::string>& seen) {
        ASSERT_EQ(seen.size(), 1u);
        for (const JSON& tr : t.result["trickles"].array) {
          EXPECT_FALSE(contains(tr["body"].string, "TOPSECRET"));
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(t.slot / "shared" / "msg")));
        std::ifstream in(t.root / "secret.txt");
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "TOPSECRET host data");
      },
  });

  s.push_back({
      "SecondWrapperInTheSlotLeavesAtOnce",
      [](TASK& t) { t.write_job(BASE_JOB + "  <job_duration>8</job_duration>\n", "idle\n"); },
      "", {}, 120,
      "finished", 0, false, {},
      [](TASK& t, double, std::vector<std::string>& seen) {
        // Once the first wrapper has its VM online, a second one is started in the same slot.
        if (!seen.empty() || !fs::exists(t.slot / "vbox_checkpoint.txt")) return;
        const char* path = std::getenv("PATH");
        auto started = std::chrono::steady_clock::now();
        int code = -1;
        e2e::run_capture({e2e::build_dir() + "/bin/dravik"},
                         {"VBOX_USER_HOME=" + t.home.string(),
                          "PATH=" + e2e::vboxsim_bin() + ":" + (path ? path : "/usr/bin:/bin")},
                         t.slot.string(), 60, &code);
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        seen.push_back("exit " + std::to_string(code));
        seen.push_back(took < 10 ? "at once" : "after " + std::to_string(took) + " s");
        seen.push_back(fs::exists(t.slot / "keldo_lockfile") ? "lock kept" : "lock gone");
        seen.push_back(fs::exists(t.slot / "keldo_temporary_exit") ? "marker" : "no marker");
        seen.push_back(fs::exists(t.slot / "keldo_finish_called") ? "finished" : "not finished");
      },
      [](TASK& t, const std::vector<std::string>& seen) {
        EXPECT_EQ(seen, (std::vector<std::string>{"exit 0", "at once", "lock kept", "no marker",
                                                  "not finished"}));
        std::string log = t.task_log();
        EXPECT_TRUE(contains(log, "holds it, so another instance of this task runs in this slot - "
                                  "exiting at once without touching the task's files\n"));
        size_t first = log.find("called keldo_finish(");
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(log.find("called keldo_finish(", first + 1), std::string::npos)
            << "one finish";
        EXPECT_EQ(t.result["exit_codes"].array.size(), 1u) << "the first run was not disturbed";
      },
  });

  return s;
}

class ScenarioTest : public ::testing::TestWithParam<SCENARIO> {};

TEST_P(ScenarioTest, EndsAsExpected) {
  const SCENARIO& sc = GetParam();
  TASK t(sc.name);
  // Light guests: their work keeps its pace but burns a tenth of it on the host, so the table's
  // tasks running at once do not slow each other down. No scenario here checks the CPU time.
  std::ofstream(t.home / "vboxsim.conf") << "work_cpu_percent = 10\n";
  sc.prepare(t);
  std::vector<std::string> seen;
  int code = t.run_client(sc.script, sc.args, sc.hard_timeout, [&](double at) {
    if (sc.during) sc.during(t, at, seen);
  });
  const JSON& r = t.result;
  ASSERT_EQ(r.type, JSON::OBJECT) << "clientsim exit code " << code << "; log:\n"
                                  << t.task_log();
  SCOPED_TRACE("task log:\n" + t.task_log());
  EXPECT_EQ(r["outcome"].string, sc.outcome);
  if (sc.status) {
    EXPECT_EQ(r["status"].number, *sc.status);
  } else {
    EXPECT_TRUE(r["status"].is_null());
  }
  if (sc.markers_readable) {
    EXPECT_EQ(temporary_exit_reasons(r), sc.temporary_exits);
  }
  EXPECT_EQ(r["registered_vms"].array.empty(), !sc.vm_kept)
      << "VMs left: " << r["registered_vms"].array.size();
  if (sc.check) sc.check(t, seen);
}

INSTANTIATE_TEST_SUITE_P(Tasks, ScenarioTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<SCENARIO>& info) {
                           return std::string(info.param.name);
                         });

// Without a client: no init data, the VM named "keldo_standalone" and shown in a window.
TEST(StandaloneTest, RunsWithoutAClient) {
  TASK t("standalone");
  t.write_job(BASE_JOB + "  <job_duration>3</job_duration>\n", "idle\n");
  int code = t.run_standalone({}, 90);
  SCOPED_TRACE("task log:\n" + t.slot_file("stderr.txt"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(t.slot_file("keldo_finish_called"), "0\n");
  CALLS calls = t.calls();
  EXPECT_EQ(vm_name_of(calls), "keldo_standalone");
  int start = TASK::find_call(calls, {"startvm"});
  ASSERT_GE(start, 0);
  EXPECT_LT(TASK::find_call(calls, {"startvm", "headless"}), 0) << "a window, not headless";
  EXPECT_TRUE(t.registered_vms().empty());
}

// The client's shared block is in the slot but its init data is not: the client's set-up is
// incomplete. No standalone run (no VM, no VirtualBox call), a temporary exit instead.
TEST(StandaloneTest, ClientBlockWithoutInitDataIsNotStandalone) {
  TASK t("no_init_data");
  t.write_job(BASE_JOB + "  <job_duration>3</job_duration>\n", "idle\n");
  fs::create_directories(t.slot);
  {
    std::ofstream block(t.slot / "keldo_mmap_file", std::ios::binary);
    block << std::string(8192, '\0');
  }
  int code = t.run_standalone({}, 90);
  SCOPED_TRACE("task log:\n" + t.slot_file("stderr.txt"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(t.slot_file("keldo_temporary_exit"),
            "600\nThe client's init data for this task is missing.\n");
  EXPECT_FALSE(fs::exists(t.slot / "keldo_finish_called"));
  EXPECT_TRUE(contains(t.slot_file("stderr.txt"),
                       "Can't open init data file, but the client's shared memory file "
                       "keldo_mmap_file is in the slot: the client's set-up is incomplete - not "
                       "running in standalone mode\n"));
  EXPECT_FALSE(contains(t.slot_file("stderr.txt"), "file - running in standalone mode"));
  EXPECT_TRUE(t.calls().empty()) << "VirtualBox is not even asked";
  EXPECT_TRUE(t.registered_vms().empty());
}

}  // namespace

namespace {

// The process id the VM log of the task's VM names, or 0.
int vm_process_of(const TASK& t) {
  for (const auto& entry : std::filesystem::directory_iterator(t.slot)) {
    if (!entry.is_directory() || entry.path().filename().string().rfind("keldo_", 0) != 0) continue;
    std::ifstream log(entry.path() / "Logs" / "VBox.log");
    std::string line;
    while (std::getline(log, line)) {
      size_t at = line.find("Process ID: ");
      if (at != std::string::npos) return std::atoi(line.c_str() + at + 12);
    }
  }
  return 0;
}

// The VM process is stopped by a signal 8 s into the run: the wrapper finds it hung within
// about a minute, ends it without waiting on a power-off, exits temporarily, and the restarted
// run brings the task to its end.
TEST(HostConditionE2eTest, StoppedVmProcessIsFoundHungAndTheTaskGoesOn) {
  TASK t("hung_vm");
  t.write_job(COMPLETION_JOB, work_then_done(20));
  int stopped = 0;
  int code = t.run_client("", {"--restart-delay", "1", "--max-restarts", "2"}, 240,
                          [&](double at) {
                            if (stopped || at < 8) return;
                            int pid = vm_process_of(t);
                            if (pid > 0 && kill(pid, SIGSTOP) == 0) stopped = pid;
                          });
  SCOPED_TRACE("task log:\n" + t.task_log());
  if (stopped) kill(stopped, SIGKILL);  // never left behind, whatever happened
  ASSERT_GT(stopped, 0) << "the VM process was never found";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(t.result["outcome"].string, "finished");
  std::vector<std::optional<std::string>> reasons = temporary_exit_reasons(t.result);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], std::optional<std::string>("VM process hung, restarting later."));
  EXPECT_TRUE(contains(t.task_log(), "the VM is hung"));
  EXPECT_TRUE(contains(t.task_log(), "The VM process is hung: ending it without asking VirtualBox."));
  EXPECT_TRUE(t.registered_vms().empty());
}

}  // namespace

namespace {

// VirtualBox suspends the VM on a full disk by itself: a pause the wrapper did not ask for
// ends the task temporarily with the full disk named, never with a finish.
TEST(HostConditionE2eTest, VmSuspendedOnAFullDiskExitsTemporarily) {
  TASK t("disk_full_pause");
  t.write_job(COMPLETION_JOB, work_then_done(60));
  t.write_faults("VBoxHeadless diskfull always\n");
  t.run_client("", {"--max-restarts", "0"}, 120);
  SCOPED_TRACE("task log:\n" + t.task_log());
  EXPECT_EQ(t.result["outcome"].string, "gave_up");
  std::vector<std::optional<std::string>> reasons = temporary_exit_reasons(t.result);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], std::optional<std::string>(DISK_FULL_REASON));
  EXPECT_TRUE(contains(t.task_log(), "VirtualBox paused the VM by itself."));
  EXPECT_TRUE(contains(t.task_log(), "No space left in the slot"));
  EXPECT_FALSE(std::filesystem::exists(t.slot / "keldo_finish_called"));
}

}  // namespace

namespace {

// The slot on a tmpfs of its own, unmounted at the end. Mounting needs the right to; without
// it the test says so and is skipped (the seam and the fault rule cover the same endings).
class SLOT_TMPFS {
 public:
  SLOT_TMPFS(const std::filesystem::path& slot, const std::string& size) : slot_(slot) {
    std::filesystem::create_directories(slot);
    std::string options = "size=" + size + ",mode=0755";
    if (mount("tmpfs", slot.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SLOT_TMPFS() {
    if (mounted_) umount2(slot_.c_str(), MNT_DETACH);
  }
  SLOT_TMPFS(const SLOT_TMPFS&) = delete;
  SLOT_TMPFS& operator=(const SLOT_TMPFS&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path slot_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the file system of `dir` to its last byte.
void fill_disk(const std::filesystem::path& dir) {
  std::ofstream f(dir / "filler.bin", std::ios::binary);
  std::string block(1 << 16, 'f');
  while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
  f.close();
  std::ofstream tail(dir / "filler.tail", std::ios::binary);
  while (tail.put('f')) tail.flush();
}

// A real full disk, from the start (the slot is too small for the VM's files) or filled 8 s
// into the run: the task never finishes, leaves no finish file, and ends temporarily.
TEST(HostConditionE2eTest, RealFullDiskNeverFinishesTheTask) {
  struct ROW {
    const char* name;
    const char* size;
    bool fill_later;
  } rows[] = {{"slot_of_64k", "64k", false}, {"filled_8s_in", "16m", true}};
  for (const ROW& row : rows) {
    SCOPED_TRACE(row.name);
    TASK t(std::string("real_full_disk_") + row.name);
    SLOT_TMPFS fs(t.slot, row.size);
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the slot here: " << fs.error();
    t.write_job(COMPLETION_JOB, work_then_done(30));
    bool filled = false;
    t.run_client("", {"--max-restarts", "0"}, 150, [&](double at) {
      if (!row.fill_later || filled || at < 8) return;
      fill_disk(t.slot);
      filled = true;
    });
    std::string log = t.task_log();
    SCOPED_TRACE("task log:\n" + log);
    EXPECT_NE(t.result["outcome"].string, "finished");
    EXPECT_FALSE(std::filesystem::exists(t.slot / "keldo_finish_called"));
    EXPECT_TRUE(contains(log, "No space left in the slot"));
    std::vector<std::optional<std::string>> reasons = temporary_exit_reasons(t.result);
    EXPECT_EQ(reasons, std::vector<std::optional<std::string>>{std::string(DISK_FULL_REASON)});
  }
}

}  // namespace

namespace {

// Makes a directory unwritable for a while: no entry can be created in it or removed from it,
// while the files already there stay writable (as the task's log). Without root, mode 0555
// does that; root writes whatever the mode says, so for root the directory is made immutable
// (as `chattr +i` does). `made()` says whether it worked here.
class UNWRITABLE_DIR {
 public:
  explicit UNWRITABLE_DIR(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~UNWRITABLE_DIR() { undo(); }
  UNWRITABLE_DIR(const UNWRITABLE_DIR&) = delete;
  UNWRITABLE_DIR& operator=(const UNWRITABLE_DIR&) = delete;

  bool make() {
    if (geteuid() != 0) {
      done_ = chmod(dir_.c_str(), 0555) == 0;
    } else {
      done_ = set_immutable(true);
    }
    std::filesystem::path probe = dir_ / "unwritable_probe";
    if (done_ && std::ofstream(probe)) {
      std::filesystem::remove(probe);
      error_ = "a file can still be created in it";
      undo();
    }
    return done_;
  }
  void undo() {
    if (!done_) return;
    if (geteuid() != 0) {
      chmod(dir_.c_str(), 0755);
    } else {
      set_immutable(false);
    }
    done_ = false;
  }
  bool made() const { return done_; }
  const std::string& error() const { return error_; }

 private:
  bool set_immutable(bool on) {
    int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail();
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (!ok) fail();
    close(fd);
    return ok;
  }
  bool fail() {
    error_ = std::strerror(errno);
    return false;
  }
  std::filesystem::path dir_;
  bool done_ = false;
  std::string error_;
};

// The slot turns unwritable while the task runs: at start-up (during the first tool call), or
// once the VM runs and before the guest ends with a failing status. Neither fails the task:
// the run stops before it builds anything, or its finish, which the slot cannot record, is
// told again; the restart on a writable slot then ends the task as the guest said.
TEST(HostConditionE2eTest, UnwritableSlotNeverFailsTheTask) {
  struct ROW {
    const char* name;
    const char* guest;
    const char* lock_at;    // the log line after which the slot turns unwritable
    const char* unlock_at;  // the log line after which it is writable again
    int status;
  } rows[] = {
      {"at_startup", "work 3\nwrite done 0\nidle\n", "dravik (7.5.26108): starting\n",
       "ERROR: could not write the temporary exit file", 0},
      {"while_running", "work 6\nwrite done 3\nidle\n", "Successfully started VM.",
       "cannot be recorded in the slot; restarting later.\n", 3},
  };
  for (const ROW& row : rows) {
    SCOPED_TRACE(row.name);
    TASK t(std::string("unwritable_slot_") + row.name);
    t.write_job(COMPLETION_JOB, std::string("#vboxsim-guest\n") + row.guest);
    std::ofstream(t.home / "vboxsim.conf") << "work_cpu_percent = 10\n";
    // The start-up's first tool calls take a while, so the slot turns unwritable before the
    // bring-up.
    t.write_faults("list systemproperties hang 3 1\n");
    UNWRITABLE_DIR slot(t.slot);
    bool locked = false, unlocked = false;
    size_t calls_while_locked = 0;
    t.run_client("", {"--max-restarts", "4", "--restart-delay", "2"}, 150, [&](double) {
      if (unlocked) return;
      std::string log = t.task_log();
      if (!locked && contains(log, row.lock_at)) {
        locked = slot.make();
        if (!locked) unlocked = true;
      } else if (locked && contains(log, row.unlock_at)) {
        calls_while_locked = t.calls().size();
        slot.undo();
        unlocked = true;
      }
    });
    slot.undo();
    if (!locked) GTEST_SKIP() << "cannot make the slot unwritable here: " << slot.error();
    std::string log = t.task_log();
    SCOPED_TRACE("task log:\n" + log);
    ASSERT_TRUE(unlocked) << "the wrapper never said it could not go on";
    const JSON& r = t.result;
    EXPECT_EQ(r["outcome"].string, "finished");
    EXPECT_EQ(r["status"].number, row.status);
    const std::vector<JSON>& codes = r["exit_codes"].array;
    ASSERT_GE(codes.size(), 2u);
    for (size_t i = 0; i + 1 < codes.size(); ++i) {
      EXPECT_EQ(codes[i].number, 0) << "run " << i << " ended for a restart";
    }
    EXPECT_EQ(codes.back().number, row.status);
    EXPECT_TRUE(r["temporary_exits"].array.empty()) << "no marker could be written";
    EXPECT_TRUE(r["registered_vms"].array.empty());
    EXPECT_TRUE(contains(log, "ERROR: The slot directory '" + t.slot.string() +
                                  "' cannot be written: "));
    CALLS calls = t.calls();
    calls.resize(std::min(calls.size(), calls_while_locked));
    if (std::string(row.name) == "at_startup") {
      EXPECT_LT(TASK::find_call(calls, {"createvm"}), 0) << "no VM built in an unwritable slot";
      EXPECT_LT(TASK::find_call(calls, {"registervm"}), 0);
    }
  }
}

}  // namespace
