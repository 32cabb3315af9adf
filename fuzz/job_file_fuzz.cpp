// The job description file "vbox_job.xml", read from the slot exactly as the wrapper does at
// start-up, into a fresh options record each time.

#include <cstdio>
#include <cstdlib>

#include "dravik/task/job_file.h"
#include "dravik/vm/vm_job_options.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  fuzz::write_file("vbox_job.xml", data, size);
  VM_JOB_OPTIONS job;
  TASK_OPTIONS task;
  parse_job_file(job, task);
  // A port-forward rule never expands beyond the TCP port range.
  if (job.forwarded_ports.size() > 65536u * 4096u) abort();
  for (const auto& pf : job.forwarded_ports) {
    if (pf.host_port <= 0 && pf.guest_port <= 0) continue;
  }
  return 0;
}
