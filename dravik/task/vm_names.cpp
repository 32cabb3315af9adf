#include "dravik/task/vm_names.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dravik/vm/vm_job_options.h"
#include "support/md5.h"

std::string disk_image_name(bool standalone, int vmimage) {
  if (standalone || !vmimage) return "vm_image.vdi";
  char buf[64];
  snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", vmimage, "vdi");
  return buf;
}

void name_vm_and_media(VM_JOB_OPTIONS& job, bool standalone, const std::string& result_name,
                       int slot, int vmimage) {
  char buf[256];
  job.job_vm_name = "keldo_";
  job.disk_image_filename = disk_image_name(standalone, vmimage);
  if (standalone) {
    job.job_vm_name += "standalone";
    job.job_vm_description = "standalone";
    if (job.enable_floppyio) {
      snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
      job.floppy_image_filename = buf;
    }
  } else {
    std::string digest = md5_string(reinterpret_cast<const unsigned char*>(result_name.data()),
                                    static_cast<int>(result_name.size()));
    job.job_vm_name += digest.substr(0, 16);
    job.job_vm_description = result_name;
    if (job.enable_floppyio) {
      snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", slot, "img");
      job.floppy_image_filename = buf;
    }
  }
  if (job.enable_cache_disk) job.cache_image_filename = "vm_cache.vdi";
  if (job.enable_isocontextualization) job.iso_image_filename = "vm_isocontext.iso";
}

std::string choose_vm_cpus(double nthreads, double ncpus) {
  if (ncpus > 1 || nthreads > 1) {
    double n = nthreads != 0 ? std::ceil(nthreads) : std::ceil(ncpus);
    // A command-line value is not checked: keep the conversion defined for any double.
    if (std::isnan(n)) n = 1;
    n = std::clamp(n, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
    char buf[64];
    snprintf(buf, sizeof(buf), "%d", static_cast<int>(n));
    return buf;
  }
  return "1";
}
