#include "dravik/task/startup.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dravik/vm/vbox_vm.h"
#include "support/md5.h"

namespace {

void copy_truncated(char* buffer, int size, const char* text) {
  snprintf(buffer, static_cast<size_t>(size), "%s", text);
}

}  // namespace

char* dravik_msg_prefix(char* buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  char time_text[256];
  time_t now = time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) {
    copy_truncated(buffer, size, "localtime() failed");
  } else if (strftime(time_text, sizeof(time_text), "%Y-%m-%d %H:%M:%S", &local) == 0) {
    copy_truncated(buffer, size, "strftime() failed");
  } else if (snprintf(buffer, static_cast<size_t>(size), "%s (%d):", time_text,
                      static_cast<int>(getpid())) < 0) {
    copy_truncated(buffer, size, "sprintf() failed");
  }
  buffer[size - 1] = '\0';
  return buffer;
}

void dravik_log(const char* format, ...) {
  char prefix[256];
  dravik_msg_prefix(prefix, sizeof(prefix));
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line = prefix;
  line += ' ';
  if (n > 0) {
    size_t start = line.size();
    line.resize(start + static_cast<size_t>(n) + 1);
    vsnprintf(&line[start], static_cast<size_t>(n) + 1, format, args);
    line.resize(start + static_cast<size_t>(n));
  }
  va_end(args);
  fwrite(line.data(), 1, line.size(), stderr);
}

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
