// A week of one task on the fake host's clock: bring-up, then the monitoring loop with a
// checkpoint a minute for 7 x 24 x 3600 simulated seconds, in process, on a scripted runner
// that plays the VM (its state, its snapshots). Standard error goes to the slot's stderr.txt
// as in a real task. At the end every file in the slot is measured against its bound, and the
// process's memory and descriptors, sampled once a simulated day, are printed.
//
//   week_soak [RESULT.json] [--days D]
//
// Exit status 1 when a file is over its bound or the task did not run its whole time.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dravik/task/bringup.h"
#include "dravik/task/job_state.h"
#include "dravik/task/monitor.h"
#include "dravik/task/wrapper.h"
#include "dravik/vm/slot_log_bounds.h"
#include "support/bounded_log.h"
#include "support/diagnostics.h"
#include "tests/dravik/fake_client.h"
#include "tests/dravik/fake_host.h"
#include "tests/dravik/vm/edit_job.h"
#include "tests/dravik/vm/fake_runner.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVmPid = 4242;
// A file the wrapper rewrites whole (the checkpoint, a log copy): its size does not depend on
// the task's length.
constexpr std::uintmax_t kRewrittenFileBound = 64 * 1024;

// The VM as VirtualBox keeps it: running once started, and its snapshots, listed as
// `snapshot list` does (the current one marked).
class SOAK_RUNNER : public FAKE_RUNNER {
 public:
  explicit SOAK_RUNNER(FAKE_HOST& host) : host_(host) { set_state("poweroff"); }
  long snapshots_taken = 0;

  TOOL_RUN run(const std::vector<std::string>& args, unsigned int timeout,
               const std::function<bool()>& stop) override {
    TOOL_RUN r = FAKE_RUNNER::run(args, timeout, stop);
    const std::string& command = commands.back();
    if (starts(command, "startvm keldo_t")) {
      set_state("running");
      host_.processes.insert(kVmPid);
      std::ofstream("keldo_t/Logs/VBox.log", std::ios::app) << "Process ID: " << kVmPid << "\n";
    } else if (starts(command, "snapshot keldo_t take ")) {
      snapshots_.push_back({command.substr(22), "uuid-" + std::to_string(++snapshots_taken)});
    } else if (starts(command, "snapshot keldo_t list")) {
      r.output = listing();
    } else if (starts(command, "snapshot keldo_t delete ")) {
      for (auto it = snapshots_.begin(); it != snapshots_.end(); ++it) {
        if (command.find(it->uuid) != std::string::npos) {
          snapshots_.erase(it);
          break;
        }
      }
    }
    return r;
  }

 private:
  struct SNAPSHOT {
    std::string name, uuid;
  };
  static bool starts(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
  }
  void set_state(const std::string& state) {
    on("showvminfo keldo_t", "name=\"keldo_t\"\nVMState=\"" + state + "\"\n");
  }
  std::string listing() const {
    std::string listing;
    for (std::size_t i = 0; i < snapshots_.size(); i++) {
      listing += "   Name: " + snapshots_[i].name + " (UUID: " + snapshots_[i].uuid + ")" +
                 (i + 1 == snapshots_.size() ? " *" : "") + "\n";
    }
    return listing;
  }
  FAKE_HOST& host_;
  std::vector<SNAPSHOT> snapshots_;
};

struct SAMPLE {
  double day;
  long rss_kb, hwm_kb, fds, threads;
};

long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  long value = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, std::string(name).size(), name) == 0) {
      value = std::atol(line.c_str() + std::string(name).size());
    }
  }
  return value;
}

SAMPLE sample(double seconds) {
  long fds = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    fds++;
  }
  return {seconds / 86400, status_field("VmRSS:"), status_field("VmHWM:"), fds,
          status_field("Threads:")};
}

struct SLOT_FILE {
  std::string name;
  std::uintmax_t bytes;
  std::uintmax_t bound;
  unsigned long long left_out;  // what the marker says was cut out; 0 for a file never cut
  bool appended;
  const char* kind;  // who writes it, and how
};

// Every regular file in the slot, with its bound.
std::vector<SLOT_FILE> slot_files() {
  const std::map<std::string, LOG_BOUND> appended = {
      {"stderr.txt", STDERR_LOG_BOUND},
      {"vbox_trace.txt", TRACE_LOG_BOUND},
      {"vbox_replay.txt", REPLAY_LOG_BOUND},
  };
  std::vector<SLOT_FILE> files;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().lexically_relative(".").string();
    SLOT_FILE f{name, entry.file_size(), kRewrittenFileBound, 0, false, "rewritten whole"};
    if (name.compare(0, 8, "keldo_t/") == 0) f.kind = "VirtualBox's own";
    if (name == "VBox.log" || name == "VBoxSVC.log") f.kind = "copy of VirtualBox's log";
    auto it = appended.find(name);
    if (it != appended.end()) {
      f.bound = log_bound_limit(it->second);
      f.appended = true;
      f.kind = "appended, bounded";
      std::ifstream in(name, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      f.left_out = log_bytes_left_out(text, it->second);
    }
    files.push_back(f);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  std::string result_path;
  double days = 7;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--days" && i + 1 < argc) {
      days = std::atof(argv[++i]);
    } else {
      result_path = fs::absolute(a).string();
    }
  }
  const double seconds = days * 86400;

  char tmpl[] = "/tmp/dravik_week_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const std::string slot = tmpl;
  fs::current_path(slot);
  fs::create_directories("shared");
  fs::create_directories("keldo_t/Logs");
  std::ofstream("keldo_t/Logs/VBox.log") << "00:00:00.000001 VirtualBox VM starting\n";
  std::ofstream(CHECKPOINT_FILENAME) << "0.000000 0.000000 0 0\n";  // the VM is registered
  std::ofstream("vm_image.vdi") << "disk\n";  // the disk image the bring-up looks for
  if (keldo_init_diagnostics(KELDO_DIAG_DEFAULTS)) return 2;  // stderr.txt in the slot

  FAKE_HOST host;
  host.give_up_after = seconds + 3600;
  SOAK_RUNNER runner(host);
  FAKE_CLIENT client;
  host.on_give_up = [&] { client.quit = true; };
  WRAPPER w;
  w.vm.runner = &runner;
  w.vm.host = &host;
  w.client = &client;
  edit_job(w.vm, [&](VM_JOB_OPTIONS& job) {
    job.job_vm_name = "keldo_t";
    job.disk_image_filename = "vm_image.vdi";
  });
  w.task.minimum_checkpoint_interval = 60;
  w.task.job_duration = seconds;
  host.cpu_time = 1;
  // The client lets every checkpoint happen (allowed again after each). The fakes' own records
  // of every command, sleep and report would grow for a week: kept short.
  host.before_request_sleep = [&] {
    client.allow_checkpoints = true;
    client.reports.clear();
    runner.commands.clear();
    runner.timeouts.clear();
    host.sleeps.clear();
    host.request_sleeps.clear();
  };
  std::vector<SAMPLE> samples;
  host.at(3600, [&] { samples.push_back(sample(host.since_start())); });
  for (double day = 1; day <= days; day++) {
    host.at(day * 86400 - 1, [&] { samples.push_back(sample(host.since_start())); });
  }

  auto start = std::chrono::steady_clock::now();
  OUTCOME o = wrapper_bringup(w);
  if (!o.ends()) o = wrapper_monitor(w);
  double real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  samples.push_back(sample(host.since_start()));

  bool ok = o.kind == OUTCOME::FINISH && o.status == 0 && !host.gave_up;
  std::vector<SLOT_FILE> files = slot_files();
  printf("simulated %.0f s (%.1f days), real %.1f s, %ld snapshots, ending %s %d\n",
         host.since_start(), host.since_start() / 86400, real_s, runner.snapshots_taken,
         o.kind == OUTCOME::FINISH ? "finish" : "other", o.status);
  printf("%-28s %12s %12s %14s  %s\n", "slot file", "bytes", "bound", "left out", "");
  for (const SLOT_FILE& f : files) {
    bool within = f.bytes <= f.bound;
    ok = ok && within;
    printf("%-28s %12ju %12ju %14llu  %s (%s)\n", f.name.c_str(), f.bytes, f.bound, f.left_out,
           within ? "within" : "OVER", f.kind);
  }
  printf("%8s %10s %10s %5s %8s\n", "day", "RSS KB", "HWM KB", "fds", "threads");
  for (const SAMPLE& s : samples) {
    printf("%8.2f %10ld %10ld %5ld %8ld\n", s.day, s.rss_kb, s.hwm_kb, s.fds, s.threads);
  }
  printf("%s\n", ok ? "ok" : "FAILED");

  if (!result_path.empty()) {
    std::ofstream out(result_path);
    out << "{\"simulated_s\": " << host.since_start() << ", \"real_s\": " << real_s
        << ", \"snapshots\": " << runner.snapshots_taken << ", \"ok\": " << (ok ? "true" : "false")
        << ",\n \"files\": [";
    for (std::size_t i = 0; i < files.size(); i++) {
      const SLOT_FILE& f = files[i];
      out << (i ? ",\n  " : "\n  ") << "{\"name\": \"" << f.name << "\", \"bytes\": " << f.bytes
          << ", \"bound\": " << f.bound << ", \"left_out\": " << f.left_out
          << ", \"appended\": " << (f.appended ? "true" : "false") << ", \"kind\": \"" << f.kind
          << "\"}";
    }
    out << "],\n \"memory\": [";
    for (std::size_t i = 0; i < samples.size(); i++) {
      const SAMPLE& s = samples[i];
      out << (i ? ",\n  " : "\n  ") << "{\"day\": " << s.day << ", \"rss_kb\": " << s.rss_kb
          << ", \"hwm_kb\": " << s.hwm_kb << ", \"fds\": " << s.fds
          << ", \"threads\": " << s.threads << "}";
    }
    out << "]}\n";
  }
  fs::current_path("/");
  fs::remove_all(slot);
  return ok ? 0 : 1;
}
