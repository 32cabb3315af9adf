#include "dravik/task/startup.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dravik/vm/vbox_vm.h"
#include "support/md5.h"

void name_vm_and_media(VBOX_VM& vm, bool standalone, const std::string& result_name, int slot,
                       int vmimage) {
  char buf[256];
  vm.job_vm_name = "keldo_";
  vm.disk_image_filename = "vm_image.vdi";
  if (standalone) {
    vm.job_vm_name += "standalone";
    vm.job_vm_description = "standalone";
    if (vm.enable_floppyio) {
      snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
      vm.floppy_image_filename = buf;
    }
  } else {
    std::string digest = md5_string(reinterpret_cast<const unsigned char*>(result_name.data()),
                                    static_cast<int>(result_name.size()));
    vm.job_vm_name += digest.substr(0, 16);
    vm.job_vm_description = result_name;
    if (vmimage) {
      snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", vmimage, "vdi");
      vm.disk_image_filename = buf;
    }
    if (vm.enable_floppyio) {
      snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", slot, "img");
      vm.floppy_image_filename = buf;
    }
  }
  if (vm.enable_cache_disk) vm.cache_image_filename = "vm_cache.vdi";
  if (vm.enable_isocontextualization) vm.iso_image_filename = "vm_isocontext.iso";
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
