// The names of the task's VM and its media, and the VM's CPU count: pure functions of the
// start-up.
//
// Any thread.

#ifndef DRAVIK_TASK_VM_NAMES_H_
#define DRAVIK_TASK_VM_NAMES_H_

#include <string>

#include "dravik/vm/vm_job_options.h"

// The task's disk image: "vm_image_N.vdi" under the client when `vmimage` N is not 0,
// otherwise "vm_image.vdi".
std::string disk_image_name(bool standalone, int vmimage);

// Names the VM and its media in `job`, the options read from the job file:
//   standalone:   job_vm_name "keldo_standalone", description "standalone", "vm_image.vdi",
//                 floppy "vm_floppy.img";
//   under client: job_vm_name "keldo_" + first 16 hex digits of md5(result_name), description
//                 the result name, "vm_image_N.vdi" when `vmimage` N is not 0,
//                 floppy "vm_floppy_{slot}.img".
// The floppy, cache ("vm_cache.vdi") and ISO ("vm_isocontext.iso") names are set only when
// their job option is on; otherwise they are left as they are.
void name_vm_and_media(VM_JOB_OPTIONS& job, bool standalone, const std::string& result_name,
                       int slot, int vmimage);

// The VM's CPU count as decimal text: when `ncpus` > 1 or `nthreads` > 1, ceil(nthreads) if
// `nthreads` is not 0, else ceil(ncpus), truncated to int; otherwise "1".
std::string choose_vm_cpus(double nthreads, double ncpus);

#endif  // DRAVIK_TASK_VM_NAMES_H_
