// A whole task on the fakes, failing each single write of the slot in turn: the space reserve
// of the start-up, the bring-up (the slot's probe, the VM's start from its snapshot with the
// floppy image, the command trace, the VM log's copy, the remote-desktop file, the first
// checkpoint file), a few loop iterations with a checkpoint, the guest's completion (or the
// job's duration, with the zolk "output" marker) and the ending (the VM's removal, the slot's
// probe, the marker). First the writes of a run without a fault are counted; then the task is
// run again once per write, that write failing, for each errno of the table. Every run must
// end soundly: no crash, no success reported when the finish could not be recorded, a
// temporary exit for a full disk, no torn checkpoint file and no temporary file left.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dravik/fault_host.h"
#include "tests/dravik/task/task_fixture.h"
#include "tests/dravik/test_platform.h"
#include "tests/dravik/vm/edit_job.h"

namespace {

namespace fs = std::filesystem;

// An earlier run's checkpoint: its remote desktop port makes the bring-up write the
// remote-desktop file.
const char* const kOldCheckpoint = "7.000000 3.000000 0 5000\n";
// How the task ends when no write fails.
struct SCENARIO {
  const char* name;
  // The guest writes its completion file at this second of the loop; 0: never.
  double completion_at;
  // The job's duration (seconds; 0 = none) and the zolk format, whose finish by the duration
  // writes the "output" marker.
  double job_duration;
  bool zolk;
};
const SCENARIO kScenarios[] = {
    {"GuestCompletes", 45, 0, false},
    {"JobDurationWithZolkOutput", 0, 40, true},
};

// What one run of the task ended with, and what it left.
struct TASK_END {
  OUTCOME outcome;
  std::vector<FAULT_HOST::WRITE> writes;
  size_t writes_before_ending = 0;  // writes made before prepare_ending
  std::string checkpoint;           // the checkpoint file afterwards ("" when none)
  bool temporary_file_left = false;
  bool marker_written = false;  // the temporary-exit marker is in the slot
  std::string log;
};

// Runs the task in a fresh slot `dir`, failing write `fail_at` (none when out of range) with
// `error`, as `main` runs it: start-up's reserve, bring-up, loop, ending, then the marker of a
// temporary exit.
TASK_END run_task(const SCENARIO& scenario, const fs::path& dir, size_t fail_at, int error) {
  fs::create_directories(dir / "shared");
  fs::create_directories(dir / "keldo_t/Logs");
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir);
  std::ofstream("vm_image.vdi") << "disk\n";
  std::ofstream(CHECKPOINT_FILENAME) << kOldCheckpoint;
  std::ofstream("keldo_t/Logs/VBox.log") << "00:00:00.000001 VirtualBox VM starting\n";

  TASK_END end;
  {
    FAKE_HOST fake;
    FAULT_HOST host(fake);
    VM_RUNNER runner(fake);
    FAKE_CLIENT client;
    client.allow_checkpoints = true;  // the client lets the checkpoint happen
    runner.logs_states = true;
    runner.on("list extpacks",
              "Pack no. 0:   Oracle VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n");
    auto w = std::make_unique<WRAPPER>();
    w->vm.runner = &runner;
    w->vm.host = &host;
    w->client = &client;
    edit_job(w->vm, [&scenario](VM_JOB_OPTIONS& job) {
      job.job_vm_name = "keldo_t";
      job.disk_image_filename = "vm_image.vdi";
      job.enable_floppyio = true;
      job.floppy_image_filename = "vm_floppy.img";
      job.enable_remotedesktop = true;
      job.enable_zolk_dataformat = scenario.zolk;
    });
    w->task.completion_trigger_file = "done";
    w->task.minimum_checkpoint_interval = 20;
    w->task.job_duration = scenario.job_duration;
    read_checkpoint(w->elapsed_time, w->checkpoint_cpu_time, w->vm);
    host.fail_nth(fail_at, error);
    if (scenario.completion_at > 0) {
      fake.at(scenario.completion_at, [] { std::ofstream("shared/done") << "0\n"; });
    }
    fake.give_up_after = 3600;

    OUTCOME o = OUTCOME::go_on();
    if (w->vm.reserve_space() && w->vm.state.host_conditions.disk_full) {
      o = host_condition_outcome(w->vm, OUTCOME::KEEP);
    }
    if (!o.ends()) o = wrapper_bringup(*w);
    if (!o.ends()) o = wrapper_monitor(*w);
    end.writes_before_ending = host.writes.size();
    prepare_ending(*w, o);
    if (o.kind != OUTCOME::FINISH) write_temporary_exit_marker(w->vm, o);
    EXPECT_FALSE(fake.gave_up) << "the loop did not end by itself";
    end.outcome = o;
    end.log = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    end.writes = host.writes;
  }
  std::ifstream f(CHECKPOINT_FILENAME);
  end.checkpoint.assign(std::istreambuf_iterator<char>(f), {});
  for (const auto& entry : fs::directory_iterator(".")) {
    if (entry.path().extension() == ".new") end.temporary_file_left = true;
  }
  end.marker_written = fs::exists(TEMPORARY_EXIT_FILE);
  fs::current_path(old_cwd);
  return end;
}

// A whole checkpoint line: four numbers and a line feed, as the reader takes it.
bool whole_checkpoint(const std::string& text) {
  double elapsed = 0, cpu = 0;
  int a = 0, b = 0;
  char rest = 0;
  return !text.empty() && text.back() == '\n' &&
         sscanf(text.c_str(), "%lf %lf %d %d%c", &elapsed, &cpu, &a, &b, &rest) == 5 &&
         rest == '\n' && text.find('\n') == text.size() - 1;
}

std::string describe(const OUTCOME& o) {
  switch (o.kind) {
    case OUTCOME::FINISH:
      return "finish " + std::to_string(o.status);
    case OUTCOME::TEMPORARY_EXIT:
      return "temporary exit: " + o.reason;
    default:
      return "kind " + std::to_string(static_cast<int>(o.kind));
  }
}

class SingleWriteFaultTest : public TaskTest, public ::testing::WithParamInterface<SCENARIO> {
 protected:
  fs::path run_dir(const std::string& name) { return fs::current_path() / name; }
};

TEST_P(SingleWriteFaultTest, EachWriteOfAWholeTaskFailingEndsItSoundly) {
  const SCENARIO& scenario = GetParam();
  // The run without a fault: the task's writes, and its ending.
  TASK_END clean = run_task(scenario, run_dir("clean"), static_cast<size_t>(-1), 0);
  ASSERT_EQ(clean.outcome.kind, OUTCOME::FINISH) << clean.log;
  ASSERT_EQ(clean.outcome.status, 0);
  ASSERT_TRUE(whole_checkpoint(clean.checkpoint)) << clean.checkpoint;
  const std::vector<FAULT_HOST::WRITE>& writes = clean.writes;
  ASSERT_GT(writes.size(), 20u);
  if (scenario.zolk) {
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(),
                            [](const FAULT_HOST::WRITE& write) { return write.path == "output"; }));
  }
  std::map<std::string, int> per_file;
  for (const FAULT_HOST::WRITE& write : writes) {
    per_file[fs::path(write.path).filename().string() + " " + write_kind_name(write.kind)]++;
  }
  std::ostringstream table;
  table << writes.size() << " writes (" << clean.writes_before_ending << " before the ending):\n";
  for (const auto& [what, count] : per_file) table << "  " << count << " x " << what << "\n";

  const int errors[] = {ENOSPC, EIO, EACCES};
  std::map<std::string, int> endings;
  for (int error : errors) {
    for (size_t i = 0; i < writes.size(); ++i) {
      const FAULT_HOST::WRITE& target = writes[i];
      std::string what = errno_name(error) + " at write " + std::to_string(i) +
                         " (" + write_kind_name(target.kind) + " " +
                         fs::path(target.path).filename().string() + ")";
      SCOPED_TRACE(what);
      TASK_END end =
          run_task(scenario, run_dir(std::to_string(error) + "_" + std::to_string(i)), i, error);
      const OUTCOME& o = end.outcome;
      // The run took the same path up to the failure: the failed write is the chosen one.
      ASSERT_GT(end.writes.size(), i);
      ASSERT_TRUE(end.writes[i].failed);
      EXPECT_EQ(fs::path(end.writes[i].path).filename(), fs::path(target.path).filename());
      bool in_ending = i >= end.writes_before_ending;

      EXPECT_TRUE(o.kind == OUTCOME::FINISH || o.kind == OUTCOME::TEMPORARY_EXIT) << describe(o);
      // The finish can be recorded only where the ending's probe of the slot succeeded.
      if (in_ending && target.path == SLOT_PROBE_FILE) {
        EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT) << "a finish the slot could not record";
      }
      // A full disk the task saw is a temporary exit, unless the ending was decided already:
      // the marker of that exit itself.
      if (error == ENOSPC && target.path != TEMPORARY_EXIT_FILE) {
        EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT) << describe(o);
        if (o.kind == OUTCOME::TEMPORARY_EXIT) {
          EXPECT_EQ(o.reason, DISK_FULL_REASON);
        }
      }
      if (o.kind == OUTCOME::TEMPORARY_EXIT && target.path != TEMPORARY_EXIT_FILE) {
        EXPECT_TRUE(end.marker_written) << "the marker of the temporary exit is missing";
      }
      EXPECT_TRUE(whole_checkpoint(end.checkpoint))
          << "torn checkpoint: '" << end.checkpoint << "'";
      EXPECT_FALSE(end.temporary_file_left);
      endings[errno_name(error) + " " + write_kind_name(target.kind) + " " +
              fs::path(target.path).filename().string() + " -> " + describe(o)]++;
    }
  }
  table << "endings:\n";
  for (const auto& [what, count] : endings) table << "  " << count << " x " << what << "\n";
  std::cout << scenario.name << ": " << table.str();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SingleWriteFaultTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
