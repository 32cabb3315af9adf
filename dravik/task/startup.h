// The start-up phase: the command line, the runtime, the checks of the host and of VirtualBox,
// the job file, the shared directory, the names and the checkpoint file; everything before
// the VM is asked to come up.
//
// Thread-safety: main thread only.

#ifndef DRAVIK_TASK_STARTUP_H_
#define DRAVIK_TASK_STARTUP_H_

#include <string>

#include "dravik/task/outcome.h"
#include "dravik/task/wrapper.h"

// Exit status of `main` when the job time was already used up at start-up.
inline constexpr int JOB_TIME_USED_UP_STATUS = 197;

// The random generator's seed, so that two tasks started in the same second still draw
// different checkpoint offsets: the modification time (whole seconds) of the task's disk image
// (`disk_image_name`, the one "--vmimage" chooses) times `now`, wrapping; `now` alone when that
// image is missing.
unsigned int random_seed(bool standalone, int vmimage, unsigned int now);

// The checkpoint interval offset (0 to 599 seconds) drawn from a random number r of 0 to
// rand_max, the generator's largest value (RAND_MAX: 2147483647 with glibc, only 32767 with
// the Windows C runtime, where dividing by the former would put every offset at 0 or 1).
int checkpoint_offset_from_random(long long r, long long rand_max);

// True for the VirtualBox versions the wrapper refuses: texts containing "4.2.6", "4.2.18" or
// "4.3.0" anywhere.
bool is_excluded_vbox_version(const std::string& version);

// Start-up. GO_ON when the bring-up may follow; otherwise how the task ends (a temporary exit,
// a finish, or RETURN_STATUS 197 when the job time is already used up).
OUTCOME wrapper_startup(WRAPPER& w, int argc, const char* const* argv);

#endif  // DRAVIK_TASK_STARTUP_H_
