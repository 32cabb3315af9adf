#include "dravik/task/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "dravik/log.h"
#include "dravik/task/job_file.h"
#include "dravik/task/job_state.h"
#include "dravik/task/requests.h"
#include "dravik/task/version.h"
#include "dravik/task/vm_names.h"
#include "runtime/app_ipc.h"
#include "runtime/keldo_api.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/portable.h"

namespace {

// Seconds before the client tries again when its set-up of the slot was incomplete.
constexpr int CLIENT_SETUP_RETRY_DELAY = 600;

// Creates "shared" and copies the job's copy_to_shared files into it. 0, or -112 when such a
// file is not in the slot, or is not a regular file (a FIFO would block the copy): the job
// file names what the task cannot have, logged with the name.
int prepare_shared_directory(const TASK_OPTIONS& task, HOST& host) {
  if (host.file_exists("shared") && !is_dir("shared")) {
    dravik_log("'shared' exists but is not a directory.\n");
  }
  if (!host.file_exists("shared")) {
    int retval = host.make_directory("shared");
    if (retval) {
      dravik_log("couldn't created shared directory: %s.\n", keldoerror(retval));
    }
  }
  for (const std::string& name : task.copy_to_shared) {
    std::string dest = "shared/" + name;
    if (host.file_exists(dest)) continue;
    // The guest writes "shared": a copy through a link it left would write where the link
    // points.
    if (is_symlink(dest.c_str())) {
      dravik_log("not copying '%s': '%s' is a symbolic link.\n", name.c_str(), dest.c_str());
      continue;
    }
    struct stat st;
    if (keldo_stat(name.c_str(), st) != 0 || !S_ISREG(st.st_mode)) {
      bool missing = errno == ENOENT || errno == ENOTDIR;
      dravik_log("job file: bad value '%s' of copy_to_shared: %s\n", log_value(name).c_str(),
                 missing ? "the slot directory has no such file"
                         : "not a regular file of the slot directory");
      return ERR_XML_PARSE;
    }
    if (host.copy_file(name, dest)) {
      dravik_log("failed to copy '%s' to the shared directory.\n", name.c_str());
    } else {
      dravik_log("successfully copied '%s' to the shared directory.\n", name.c_str());
    }
  }
  return 0;
}

}  // namespace

unsigned int random_seed(bool standalone, int vmimage, unsigned int now) {
  struct stat st;
  if (keldo_stat(disk_image_name(standalone, vmimage).c_str(), st) != 0) return now;
  return static_cast<unsigned int>(st.st_mtime) * now;
}

int checkpoint_offset_from_random(long long r, long long rand_max) {
  if (rand_max <= 0) return 0;
  return static_cast<int>(static_cast<double>(r) / static_cast<double>(rand_max) * 100000.0) % 600;
}

bool is_excluded_vbox_version(const std::string& version) {
  for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
    if (version.find(bad) != std::string::npos) return true;
  }
  return false;
}

OUTCOME wrapper_startup(WRAPPER& w, int argc, const char* const* argv) {
  VBOX_VM& vm = w.vm;
  CLIENT& client = w.keldo();
  APP_INIT_DATA& aid = w.aid;
  // The job's options: handed to the VM with the host facts before `initialize`, and again
  // once they are complete.
  VM_JOB_OPTIONS job;

  w.command_line = parse_command_line(argc, argv);
  // Answered before the runtime starts: nothing is written into the directory.
  if (w.command_line.asks != COMMAND_LINE::RUN) {
    print_help_or_version(w.command_line);
    return OUTCOME::return_status(
        w.command_line.asks == COMMAND_LINE::REFUSED ? COMMAND_LINE_REFUSED_STATUS : 0);
  }
  w.trickle_period = w.command_line.trickle;
  job.register_only = w.command_line.register_only;

  // The runtime falls back to standalone mode by itself when there is no client; with the
  // client there but its init data missing, it has said why, and the client starts us again.
  if (client.start() == ERR_FILE_MISSING) {
    return OUTCOME::temporary_exit(CLIENT_SETUP_RETRY_DELAY,
                                   "The client's init data for this task is missing.", false,
                                   OUTCOME::KEEP);
  }
  client.get_init_data(aid);
  // Over the runtime's own handlers: a wrapper that is ended while the tool runs takes the
  // tool's process group with it.
  kill_running_tool_on_fatal_signals();

  dravik_log("dravik (%d.%d.%d): starting\n", DRAVIK_MAJOR_VERSION, DRAVIK_MINOR_VERSION,
             DRAVIK_RELEASE);

  // Room for the last lines and the marker of a full disk; a slot already full ends here.
  if (vm.reserve_space() && vm.state.host_conditions.disk_full) {
    return host_condition_outcome(vm, OUTCOME::KEEP);
  }

  bool standalone = client.standalone();
  srand(random_seed(standalone, w.command_line.vmimage, static_cast<unsigned int>(time(nullptr))));
  w.checkpoint_offset = checkpoint_offset_from_random(rand(), RAND_MAX);
  dravik_log("Feature: Checkpoint interval offset (%d seconds)\n", w.checkpoint_offset);
  if (w.trickle_period > 0) {
    dravik_log("Feature: Enabling trickle-ups (Interval: %f)\n", w.trickle_period);
  }

  // What the controller needs to know of the host comes from the init data, through its
  // options: handed over now for `initialize`, and again with the rest below.
  job.standalone = standalone;
  job.processor_features = aid.host_info.p_features;
  job.vm_extensions_disabled = aid.vm_extensions_disabled;
  job.slot = aid.slot;
  job.project_dir = aid.project_dir;
  job.using_sandbox = aid.using_sandbox;
  job.client_reports_acceleration_failures = client_reports_acceleration_failures(aid);
  vm.set_options(job);

  if (vm.initialize()) {
    // No VBoxManage to start (not installed, or not on PATH) is a condition of the host that
    // the volunteer can mend, said as such: the task is not at fault, it is tried again later.
    if (vm.tool_unavailable()) return host_condition_outcome(vm, OUTCOME::KEEP);
    dravik_log("Could not detect VM Hypervisor. Rescheduling execution for a later date.\n");
    return OUTCOME::temporary_exit(TEMPORARY_EXIT_DELAY, "Detection of VM Hypervisor failed.",
                                   false, OUTCOME::KEEP);
  }
  if (!vm.state.vbox_version.empty()) {
    dravik_log("Detected: VirtualBox %s\n", vm.state.vbox_version.c_str());
  }
  std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
  if (vm.os().file_exists(app_info)) {
    dravik_log("Detected: Anonymous Platform Enabled\n");
  }
  if (aid.using_sandbox) {
    dravik_log("Detected: Sandbox Configuration Enabled\n");
  }
  if (aid.vbox_window || standalone) {
    dravik_log("Detected: Headless Mode Disabled\n");
    job.run_headless = false;
  }
  if (aid.using_sandbox && aid.vbox_window) {
    dravik_log("Invalid configuration detected.\n");
    dravik_log(
        "NOTE: KELDO cannot be installed as a service and run VirtualBox in headfull mode at the "
        "same time.\n");
    return OUTCOME::temporary_exit(TEMPORARY_EXIT_DELAY, "Incompatible configuration detected.",
                                   false, OUTCOME::KEEP);
  }
  if (is_excluded_vbox_version(vm.state.vbox_version)) {
    dravik_log(
        "Incompatible version of VirtualBox detected. Please upgrade to a later "
        "version.\n");
    return OUTCOME::temporary_exit(TEMPORARY_EXIT_DELAY,
                                   "Incompatible version of VirtualBox detected; please upgrade.",
                                   true, OUTCOME::KEEP);
  }
  if (!vm.is_system_ready(w.system_message)) {
    dravik_log(
        "Could not communicate with VM Hypervisor. Rescheduling execution for a later "
        "date.\n");
    return OUTCOME::temporary_exit(TEMPORARY_EXIT_DELAY, w.system_message.c_str(), false,
                                   OUTCOME::KEEP);
  }

  int retval = parse_job_file(job, w.task);
  if (retval) {
    dravik_log("can't parse job file: %d (%s)\n", retval, keldoerror(retval));
    return OUTCOME::finish(retval, OUTCOME::KEEP);
  }
  // The VM's memory is handed to VirtualBox as written, and VirtualBox takes no VM without it:
  // a job that gives none is refused here, before anything is built.
  if (job.memory_size_mb.empty()) {
    dravik_log(
        "parse_job_file(): memory_size_mb is missing or empty: must be a whole number of MB from "
        "4 to 2097152\n");
    dravik_log("can't parse job file: %d (%s)\n", ERR_XML_PARSE, keldoerror(ERR_XML_PARSE));
    return OUTCOME::finish(ERR_XML_PARSE, OUTCOME::KEEP);
  }
  dravik_log("Detected: Minimum checkpoint interval (%f seconds)\n",
             w.task.minimum_checkpoint_interval);

  if (job.enable_shared_directory) {
    retval = prepare_shared_directory(w.task, vm.os());
    if (retval) return OUTCOME::finish(retval, OUTCOME::KEEP);
  }

  name_vm_and_media(job, standalone, aid.result_name, aid.slot, w.command_line.vmimage);
  job.vm_cpus = choose_vm_cpus(w.command_line.nthreads, aid.ncpus);
  if (aid.vbox_window && !aid.using_sandbox) job.run_headless = false;
  vm.set_options(std::move(job));

  read_checkpoint(w.elapsed_time, w.checkpoint_cpu_time, vm);
  if (w.task.job_duration != 0 && w.elapsed_time > w.task.job_duration) {
    return OUTCOME::return_status(JOB_TIME_USED_UP_STATUS);
  }
  return OUTCOME::go_on();
}
