// Shared set-up of the benchmarks that drive a VBOX_VM against vboxsim in-process: a fresh slot
// with its own VirtualBox home, vboxsim first on PATH, and a created (not started) VM whose
// guest idles.

#ifndef BENCH_BENCH_VM_H_
#define BENCH_BENCH_VM_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dravik/vm/vbox_vm.h"

// Mutes standard error (the controller's log lines, relayed guest lines) while alive.
class QuietStderr {
 public:
  QuietStderr() {
    fflush(stderr);
    saved_ = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

struct BENCH_SLOT {
  std::string slot;  // the slot directory, also the working directory afterwards
  std::string home;  // its VBOX_USER_HOME
};

// Makes a fresh slot under $TMPDIR (or /tmp), enters it, and creates the VM `name` with
// `memory_mb` there. `tool` names the benchmark in messages. Returns 0, or the exit status the
// benchmark should end with (2: no vboxsim or no slot, 1: the VM could not be created).
inline int bench_vm_in_fresh_slot(const char* tool, const char* name, const char* memory_mb,
                                  VBOX_VM& vm, BENCH_SLOT& out) {
  std::string bin = std::string(DRAVIK_BUILD_DIR) + "/vboxsim/bin";
  if (access((bin + "/VBoxManage").c_str(), X_OK) != 0) {
    fprintf(stderr, "%s: vboxsim is not built at %s\n", tool, bin.c_str());
    return 2;
  }
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tool + "_XXXXXX";
  if (!mkdtemp(templ.data())) return 2;
  out.slot = templ;
  out.home = out.slot + "/vbox_home";
  std::filesystem::create_directories(out.home);
  setenv("VBOX_USER_HOME", out.home.c_str(), 1);
  const char* path = getenv("PATH");
  setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  setenv("VBOXSIM_STARTUP_S", "0.1", 1);
  if (chdir(out.slot.c_str()) != 0) return 2;

  VM_JOB_OPTIONS job;
  job.job_vm_name = name;
  job.job_vm_description = tool;
  job.os_name = "Linux26";
  job.vm_cpus = "1";
  job.memory_size_mb = memory_mb;
  job.disk_image_filename = "vm_image.vdi";
  vm.set_options(job);
  std::ofstream("vm_image.vdi") << "#vboxsim-guest\nidle\n";
  int retval;
  {
    QuietStderr quiet;
    retval = vm.initialize();
    if (!retval) retval = vm.create_vm();
  }
  if (retval) {
    fprintf(stderr, "%s: VM creation failed (%d)\n", tool, retval);
    return 1;
  }
  return 0;
}

#endif  // BENCH_BENCH_VM_H_
