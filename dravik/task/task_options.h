// TASK_OPTIONS: the job's settings that belong to the task, not to its VM: when checkpoints
// are due, when the job is done, and the guest's files in the shared directory. The job-file
// parser fills it beside the VM's `VM_JOB_OPTIONS` ("dravik/task/job_file.h"); the start-up
// keeps it in `WRAPPER::task`. The VM controller never reads it.
//
// A plain record: any thread, no locking.

#ifndef DRAVIK_TASK_TASK_OPTIONS_H_
#define DRAVIK_TASK_TASK_OPTIONS_H_

#include <string>
#include <vector>

struct TASK_OPTIONS {
  double minimum_checkpoint_interval = 600.0;  // seconds between two snapshots, at least
  double job_duration = 0.0;  // seconds of elapsed time after which the job is done; 0 = none
  std::string fraction_done_filename;         // guest's progress file in "shared"
  std::string completion_trigger_file;        // completion file name in "shared"
  std::vector<std::string> trickle_triggers;  // trickle trigger file names in "shared"
  std::vector<std::string> copy_to_shared;    // files copied into "shared" at start-up
};

#endif  // DRAVIK_TASK_TASK_OPTIONS_H_
