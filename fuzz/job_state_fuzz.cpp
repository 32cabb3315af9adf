// Guest-written and slot files of the job state: the progress file, the completion file and
// the checkpoint line; and the VirtualBox version text as the wrapper compares it. The first
// byte picks the reader, the rest is its input.

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "dravik/task/job_state.h"
#include "dravik/vm/vbox_vm.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::enter_scratch_dir();
  mkdir("shared", 0700);
  VBOX_VM vm;
  TASK_OPTIONS task;
  task.fraction_done_filename = "progress";
  task.completion_trigger_file = "completion";
  switch (data[0] % 4) {
    case 0: {
      fuzz::write_file("shared/progress", data + 1, size - 1);
      // A value the file does not give leaves the last one.
      double fraction = 0.5;
      read_fraction_done(fraction, task, vm);
      if (!(fraction >= 0 && fraction <= 1)) abort();
      break;
    }
    case 1: {
      fuzz::write_file("shared/completion", data + 1, size - 1);
      unsigned long status = 0;
      std::string message;
      bool ok = read_completion_file_info(status, message, task, vm);
      if (message.size() > size) abort();
      if (!ok && static_cast<int>(status) != BAD_COMPLETION_STATUS) abort();
      break;
    }
    case 3: {
      vm.state.vbox_version = fuzz::as_text(data + 1, size - 1);
      vm.is_virtualbox_version_newer(4, 3, 0);
      vm.is_virtualbox_version_newer(7, 0, 14);
      break;
    }
    default: {
      fuzz::write_file(CHECKPOINT_FILENAME, data + 1, size - 1);
      double elapsed = 0, cpu = 0;
      read_checkpoint(elapsed, cpu, vm);
      break;
    }
  }
  return 0;
}
