// Coprocessor records of "<host_info>".

#include "runtime/coproc.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/error_numbers.h"
#include "support/miofile.h"
#include "support/xml.h"

namespace {

void copy_text(char* dst, const char* src, size_t size) { snprintf(dst, size, "%s", src); }

// Reads up to three blank-separated integers into out (missing ones unchanged).
void parse_int_triple(const char* text, int out[3]) {
  const char* p = text;
  for (int i = 0; i < 3; i++) {
    char* end;
    long v = strtol(p, &end, 10);
    if (end == p) return;
    out[i] = static_cast<int>(v);
    p = end;
  }
}

bool parse_u64_as_u32(XML_PARSER& xp, const char* name, uint32_t& out) {
  unsigned long long v;
  if (!xp.parse_ulonglong(name, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool parse_u64(XML_PARSER& xp, const char* name, uint64_t& out) {
  unsigned long long v;
  if (!xp.parse_ulonglong(name, v)) return false;
  out = v;
  return true;
}

// The readers every vendor record shares (the general fields of COPROC).
bool parse_common_vendor_field(XML_PARSER& xp, COPROC& c) {
  return xp.parse_int("count", c.count) || xp.parse_double("peak_flops", c.peak_flops) ||
         xp.parse_bool("have_opencl", c.have_opencl) ||
         xp.parse_double("available_ram", c.available_ram) ||
         xp.parse_double("req_secs", c.req_secs) ||
         xp.parse_double("req_instances", c.req_instances) ||
         xp.parse_double("estimated_delay", c.estimated_delay);
}

void clear_vendor(COPROC& c, const char* type) {
  c.clear();
  copy_text(c.type, type, sizeof(c.type));
  c.estimated_delay = -1;
  for (bool& f : c.device_usable) f = true;
}

constexpr double DEFAULT_PEAK_FLOPS = 5e10;

}  // namespace

// ---- OPENCL_DEVICE_PROP ----

void OPENCL_DEVICE_PROP::clear() { *this = OPENCL_DEVICE_PROP(); }

int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag(end_tag)) {
      int major, minor;
      if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) == 2) {
        opencl_device_version_int = major * 100 + minor;
      }
      opencl_driver_revision = 0;
      const char* paren = strrchr(opencl_device_version, '(');
      if (paren) {
        double rev;
        if (sscanf(paren + 1, "%lf", &rev) == 1) {
          opencl_driver_revision = static_cast<int>(std::lround(rev * 100));
        }
      }
      return 0;
    }
    if (xp.parse_str("name", name, sizeof(name))) continue;
    if (xp.parse_str("vendor", vendor, sizeof(vendor))) continue;
    if (parse_u64_as_u32(xp, "vendor_id", vendor_id)) continue;
    if (xp.parse_int("available", available)) continue;
    if (parse_u64(xp, "half_fp_config", half_fp_config)) continue;
    if (parse_u64(xp, "single_fp_config", single_fp_config)) continue;
    if (parse_u64(xp, "double_fp_config", double_fp_config)) continue;
    if (xp.parse_int("endian_little", endian_little)) continue;
    if (parse_u64(xp, "execution_capabilities", execution_capabilities)) continue;
    if (xp.parse_str("extensions", extensions, sizeof(extensions))) continue;
    if (parse_u64(xp, "global_mem_size", global_mem_size)) continue;
    if (parse_u64(xp, "local_mem_size", local_mem_size)) continue;
    if (xp.parse_int("max_clock_frequency", max_clock_frequency)) continue;
    if (xp.parse_int("max_compute_units", max_compute_units)) continue;
    if (xp.parse_str("opencl_platform_version", opencl_platform_version,
                     sizeof(opencl_platform_version))) {
      continue;
    }
    if (xp.parse_str("opencl_device_version", opencl_device_version,
                     sizeof(opencl_device_version))) {
      continue;
    }
    if (xp.parse_str("opencl_driver_version", opencl_driver_version,
                     sizeof(opencl_driver_version))) {
      continue;
    }
    if (xp.parse_int("is_used", is_used)) continue;
    if (xp.parse_int("device_num", device_num)) continue;
    if (xp.parse_double("peak_flops", peak_flops)) continue;
    if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
    if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
  }
  return ERR_XML_PARSE;
}

// ---- OPENCL_CPU_PROP ----

void OPENCL_CPU_PROP::clear() {
  platform_vendor[0] = '\0';
  opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
  clear();
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/opencl_cpu_prop")) return platform_vendor[0] ? 0 : ERR_XML_PARSE;
    if (xp.parse_str("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
    if (xp.match_tag("opencl_cpu_info")) {
      int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
      if (retval) return retval;
      continue;
    }
  }
  return ERR_XML_PARSE;
}

// ---- PCI_INFO ----

void PCI_INFO::clear() { *this = PCI_INFO(); }

int PCI_INFO::parse(XML_PARSER& xp) {
  clear();
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/pci_info")) return 0;
    if (xp.parse_int("bus_id", bus_id)) continue;
    if (xp.parse_int("device_id", device_id)) continue;
    if (xp.parse_int("domain_id", domain_id)) continue;
  }
  return ERR_XML_PARSE;
}

// ---- COPROC ----

void COPROC::clear() {
  type[0] = '\0';
  count = 0;
  peak_flops = 0;
  used = 0;
  have_cuda = false;
  have_cal = false;
  have_opencl = false;
  available_ram = 0;
  specified_in_config = false;
  req_secs = 0;
  req_instances = 0;
  estimated_delay = 0;
  for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
    device_nums[i] = i;
    device_usable[i] = false;
  }
  device_num = 0;
  opencl_prop.clear();
  pci_info.clear();
  for (PCI_INFO& p : pci_infos) p.clear();
  npci_infos = 0;
}

int COPROC::parse(XML_PARSER& xp) {
  clear();
  char buf[256];
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
    if (xp.parse_str("type", type, sizeof(type))) continue;
    if (xp.parse_int("count", count)) continue;
    if (xp.parse_double("peak_flops", peak_flops)) continue;
    if (xp.parse_str("device_nums", buf, sizeof(buf))) {
      const char* p = buf;
      for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
        char* end;
        long v = strtol(p, &end, 10);
        if (end == p) break;
        device_nums[i] = static_cast<int>(v);
        p = end;
      }
      continue;
    }
  }
  return ERR_XML_PARSE;
}

void COPROC::write(MIOFILE& out) const {
  out.printf("<coproc>\n   <type>%s</type>\n   <count>%d</count>\n   <peak_flops>%f</peak_flops>\n",
             xml_escape(type).c_str(), count, peak_flops);
  out.printf("   <device_nums>");
  for (int i = 0; i < count && i < MAX_COPROC_INSTANCES; i++) {
    out.printf("%s%d", i ? " " : "", device_nums[i]);
  }
  out.printf("</device_nums>\n</coproc>\n");
}

// ---- COPROC_NVIDIA ----

void COPROC_NVIDIA::clear() {
  clear_vendor(*this, "NVIDIA");
  cuda_version = 0;
  display_driver_version = 0;
  name[0] = '\0';
  totalGlobalMem = 0;
  sharedMemPerBlock = 0;
  regsPerBlock = 0;
  warpSize = 0;
  memPitch = 0;
  maxThreadsPerBlock = 0;
  for (int i = 0; i < 3; i++) maxThreadsDim[i] = maxGridSize[i] = 0;
  clockRate = 0;
  totalConstMem = 0;
  major = 0;
  minor = 0;
  textureAlignment = 0;
  deviceOverlap = 0;
  multiProcessorCount = 0;
}

void COPROC_NVIDIA::set_peak_flops() {
  double x = 0;
  if (clockRate) {
    int cores_per_proc = 128;
    int flops_per_clock = 2;
    switch (major) {
      case 1:
        cores_per_proc = 8;
        flops_per_clock = 3;
        break;
      case 2:
        cores_per_proc = minor == 0 ? 32 : 48;
        break;
      case 3:
        cores_per_proc = 192;
        break;
    }
    x = clockRate * 1000.0 * multiProcessorCount * cores_per_proc * flops_per_clock;
  } else if (opencl_prop.max_compute_units) {
    x = static_cast<double>(opencl_prop.max_compute_units) * opencl_prop.max_clock_frequency * 16 *
        1e6;
  }
  peak_flops = x > 0 ? x : DEFAULT_PEAK_FLOPS;
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
  clear();
  char buf[256];
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/coproc_cuda")) {
      if (!peak_flops) set_peak_flops();
      if (!available_ram) available_ram = totalGlobalMem;
      return 0;
    }
    if (parse_common_vendor_field(xp, *this)) continue;
    if (xp.parse_bool("have_cuda", have_cuda)) continue;
    if (xp.parse_int("cudaVersion", cuda_version)) continue;
    if (xp.parse_int("drvVersion", display_driver_version)) continue;
    if (xp.parse_str("name", name, sizeof(name))) continue;
    if (xp.parse_double("totalGlobalMem", totalGlobalMem)) continue;
    if (xp.parse_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
    if (xp.parse_int("regsPerBlock", regsPerBlock)) continue;
    if (xp.parse_int("warpSize", warpSize)) continue;
    if (xp.parse_double("memPitch", memPitch)) continue;
    if (xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
    if (xp.parse_str("maxThreadsDim", buf, sizeof(buf))) {
      parse_int_triple(buf, maxThreadsDim);
      continue;
    }
    if (xp.parse_str("maxGridSize", buf, sizeof(buf))) {
      parse_int_triple(buf, maxGridSize);
      continue;
    }
    if (xp.parse_int("clockRate", clockRate)) continue;
    if (xp.parse_double("totalConstMem", totalConstMem)) continue;
    if (xp.parse_int("major", major)) continue;
    if (xp.parse_int("minor", minor)) continue;
    if (xp.parse_double("textureAlignment", textureAlignment)) continue;
    if (xp.parse_int("deviceOverlap", deviceOverlap)) continue;
    if (xp.parse_int("multiProcessorCount", multiProcessorCount)) continue;
    if (xp.match_tag("pci_info")) {
      PCI_INFO p;
      if (p.parse(xp) == 0 && npci_infos < MAX_COPROC_INSTANCES) pci_infos[npci_infos++] = p;
      continue;
    }
    if (xp.match_tag("coproc_opencl")) {
      int retval = opencl_prop.parse(xp, "/coproc_opencl");
      if (retval) return retval;
      continue;
    }
  }
  return ERR_XML_PARSE;
}

// ---- COPROC_ATI ----

void COPROC_ATI::clear() {
  clear_vendor(*this, "ATI");
  name[0] = '\0';
  version[0] = '\0';
  version_num = 0;
  atirt_detected = false;
  amdrt_detected = false;
  target = 0;
  localRAM = 0;
  uncachedRemoteRAM = 0;
  cachedRemoteRAM = 0;
  engineClock = 0;
  memoryClock = 0;
  wavefrontSize = 0;
  numberOfSIMD = 0;
  doublePrecision = false;
  pitch_alignment = 0;
  surface_alignment = 0;
  maxResource1DWidth = 0;
  maxResource2DWidth = 0;
  maxResource2DHeight = 0;
}

void COPROC_ATI::set_peak_flops() {
  double x;
  if (numberOfSIMD) {
    x = static_cast<double>(numberOfSIMD) * wavefrontSize * engineClock * 5 * 1e6;
  } else {
    x = static_cast<double>(opencl_prop.max_compute_units) * opencl_prop.max_clock_frequency * 80 *
        1e6;
  }
  peak_flops = x > 0 ? x : DEFAULT_PEAK_FLOPS;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
  clear();
  int n;
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/coproc_ati")) {
      int a, b, c;
      if (sscanf(version, "%d.%d.%d", &a, &b, &c) == 3) {
        version_num = a * 10000000 + b * 10000 + c;
      }
      if (!peak_flops) set_peak_flops();
      if (!available_ram) available_ram = localRAM * 1048576.0;
      return 0;
    }
    if (parse_common_vendor_field(xp, *this)) continue;
    if (xp.parse_bool("have_cal", have_cal)) continue;
    if (xp.parse_str("name", name, sizeof(name))) continue;
    if (xp.parse_str("CALVersion", version, sizeof(version))) continue;
    if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
    if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
    if (xp.parse_int("target", target)) continue;
    if (xp.parse_int("localRAM", localRAM)) continue;
    if (xp.parse_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
    if (xp.parse_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
    if (xp.parse_int("engineClock", engineClock)) continue;
    if (xp.parse_int("memoryClock", memoryClock)) continue;
    if (xp.parse_int("wavefrontSize", wavefrontSize)) continue;
    if (xp.parse_int("numberOfSIMD", numberOfSIMD)) continue;
    if (xp.parse_int("doublePrecision", n)) {
      doublePrecision = n != 0;
      continue;
    }
    if (xp.parse_int("pitch_alignment", pitch_alignment)) continue;
    if (xp.parse_int("surface_alignment", surface_alignment)) continue;
    if (xp.parse_int("maxResource1DWidth", maxResource1DWidth)) continue;
    if (xp.parse_int("maxResource2DWidth", maxResource2DWidth)) continue;
    if (xp.parse_int("maxResource2DHeight", maxResource2DHeight)) continue;
    if (xp.match_tag("coproc_opencl")) {
      int retval = opencl_prop.parse(xp, "/coproc_opencl");
      if (retval) return retval;
      continue;
    }
  }
  return ERR_XML_PARSE;
}

// ---- COPROC_INTEL ----

void COPROC_INTEL::clear() {
  clear_vendor(*this, "intel_gpu");
  name[0] = '\0';
  version[0] = '\0';
}

void COPROC_INTEL::set_peak_flops() {
  double x = static_cast<double>(opencl_prop.max_compute_units) * opencl_prop.max_clock_frequency *
             8 * 1e6;
  peak_flops = x > 0 ? x : 45e9;
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
  clear();
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/coproc_intel_gpu")) {
      if (!peak_flops) set_peak_flops();
      if (!available_ram) available_ram = static_cast<double>(opencl_prop.global_mem_size);
      return 0;
    }
    if (parse_common_vendor_field(xp, *this)) continue;
    if (xp.parse_str("name", name, sizeof(name))) continue;
    if (xp.parse_str("version", version, sizeof(version))) continue;
    if (xp.match_tag("coproc_opencl")) {
      int retval = opencl_prop.parse(xp, "/coproc_opencl");
      if (retval) return retval;
      continue;
    }
  }
  return ERR_XML_PARSE;
}

// ---- COPROCS ----

void COPROCS::clear() {
  for (COPROC& c : coprocs) c.clear();
  copy_text(coprocs[0].type, "CPU", sizeof(coprocs[0].type));
  n_rsc = 1;
  nvidia.clear();
  ati.clear();
  intel_gpu.clear();
}

int COPROCS::add(COPROC& c) {
  if (n_rsc >= MAX_RSC) return ERR_BUFFER_OVERFLOW;
  for (int i = 1; i < n_rsc; i++) {
    if (!strcmp(c.type, coprocs[i].type)) return ERR_DUP_NAME;
  }
  coprocs[n_rsc++] = c;
  return 0;
}

// One vendor's element: kept in its own record and, as a general record, in the list; a
// record that does not parse is cleared.
namespace {
template <class VENDOR>
void parse_vendor(XML_PARSER& xp, VENDOR& vendor, COPROCS& list) {
  if (vendor.parse(xp) == 0) {
    COPROC general = vendor;
    list.add(general);
  } else {
    vendor.clear();
  }
}
}  // namespace

int COPROCS::parse(XML_PARSER& xp) {
  clear();
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/coprocs")) return 0;
    if (xp.match_tag("coproc_cuda")) {
      parse_vendor(xp, nvidia, *this);
      continue;
    }
    if (xp.match_tag("coproc_ati")) {
      parse_vendor(xp, ati, *this);
      continue;
    }
    if (xp.match_tag("coproc_intel_gpu")) {
      parse_vendor(xp, intel_gpu, *this);
      continue;
    }
    if (xp.match_tag("coproc")) {
      COPROC c;
      int retval = c.parse(xp);
      if (retval) {
        fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
      } else {
        add(c);
      }
      continue;
    }
  }
  return ERR_XML_PARSE;
}

void COPROCS::write(MIOFILE& out) const {
  out.printf("<coprocs>\n");
  for (int i = 1; i < n_rsc; i++) coprocs[i].write(out);
  out.printf("</coprocs>\n");
}
