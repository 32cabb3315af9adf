// Coprocessor records of "<host_info>".

#include "runtime/coproc.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "support/error_numbers.h"
#include "support/miofile.h"
#include "support/util.h"
#include "support/xml.h"

namespace {

// Turns the "<coprocs>" XML into records and writes the general ones back. Constant tables map
// each simple tag to a member, and one generic reader stores the values, so the parse loops handle
// only nested elements and end tags themselves. COPROCS::parse hands each child element to a
// record that consumes input through its own end tag. A vendor record then derives missing values,
// and its COPROC part is copied into the shared list. All parsers advance the same XML_PARSER, so
// each must stop exactly at its end tag for its caller to continue correctly.
void copy_text(char* dst, const char* src, size_t size) { snprintf(dst, size, "%s", src); }

// How the text of a field's element becomes its value.
enum class KIND {
  WHOLE,          // int
  REAL,           // double
  FLAG,           // bool
  WHOLE_AS_FLAG,  // an int, stored as "not 0"
  TEXT,           // text, cut to the member's size
  U64,            // unsigned 64-bit
  U64_AS_U32,     // read as unsigned 64-bit, kept in 32 bits
  WHOLES,         // blank-separated ints into an array, as many as it holds (the rest unchanged)
};

// One field of the record R: the tag of its element, its kind and where it is kept (the one
// member pointer of its kind).
template <class R>
struct FIELD {
  // Exactly one member pointer or accessor is set, the one that kind selects; the others stay
  // null. parse_field dereferences the selected one without a test, so build entries through
  // FIELDS_OF, which sets the kind and the pointer together.
  const char* tag;
  KIND kind;
  int R::*whole = nullptr;
  double R::*real = nullptr;
  bool R::*flag = nullptr;
  uint64_t R::*u64 = nullptr;
  uint32_t R::*u32 = nullptr;
  std::span<char> (*text)(R&) = nullptr;
  std::span<int> (*wholes)(R&) = nullptr;
};

// The makers of R's fields; a member of a base record (COPROC's in a vendor record) converts.
template <class R>
struct FIELDS_OF {
  // The kind can be overridden, but only with one that parse_field reads through the whole
  // pointer. The same holds for flag() below, where WHOLE_AS_FLAG is the alternative that still
  // uses the flag pointer.
  static constexpr FIELD<R> whole(const char* tag, int R::*m, KIND kind = KIND::WHOLE) {
    FIELD<R> f{tag, kind};
    f.whole = m;
    return f;
  }
  static constexpr FIELD<R> real(const char* tag, double R::*m) {
    FIELD<R> f{tag, KIND::REAL};
    f.real = m;
    return f;
  }
  static constexpr FIELD<R> flag(const char* tag, bool R::*m, KIND kind = KIND::FLAG) {
    FIELD<R> f{tag, kind};
    f.flag = m;
    return f;
  }
  static constexpr FIELD<R> u64(const char* tag, uint64_t R::*m) {
    FIELD<R> f{tag, KIND::U64};
    f.u64 = m;
    return f;
  }
  static constexpr FIELD<R> u32(const char* tag, uint32_t R::*m) {
    FIELD<R> f{tag, KIND::U64_AS_U32};
    f.u32 = m;
    return f;
  }
  template <auto M>
  static constexpr FIELD<R> text(const char* tag) {
    FIELD<R> f{tag, KIND::TEXT};
    // The member is a template argument, so the lambda captures nothing and converts to a plain
    // function pointer. The span takes its length from the array type: a char[50] member yields
    // 50, and the tables need no separate sizes that could drift from the declarations.
    f.text = [](R& r) -> std::span<char> { return r.*M; };
    return f;
  }
  template <auto M>
  static constexpr FIELD<R> wholes(const char* tag) {
    FIELD<R> f{tag, KIND::WHOLES};
    f.wholes = [](R& r) -> std::span<int> { return r.*M; };
    return f;
  }
};

// Reads up to out.size() blank-separated integers into out (missing ones unchanged).
void parse_wholes(const char* text, std::span<int> out) {
  // Parsing stops at the first thing that is not a number, leaving later elements as they were.
  // With device_nums cleared to 0, 1, 2, 3, ..., the text "4 6" gives 4, 6, 2, 3, .... Numbers
  // beyond the end of the array are not looked at.
  const char* p = text;
  for (int& x : out) {
    char* end;
    long v = strtol(p, &end, 10);
    // strtol leaves end at p when it finds no digits, which covers both the end of the text and a
    // stray word. Without this test the loop would store 0 in all remaining elements.
    if (end == p) return;
    x = static_cast<int>(v);
    p = end;
  }
}

// Reads the current tag into r when it is f's; true when it was and held a value.
template <class R>
bool parse_field(XML_PARSER& xp, const FIELD<R>& f, R& r) {
  // False means that this entry did not take the tag, and parse_fields then tries the next one.
  // The cases that go through a local variable write to r only after the read succeeded, so a
  // failed read leaves the member unchanged.
  switch (f.kind) {
    case KIND::WHOLE:
      return xp.parse_int(f.tag, r.*f.whole);
    case KIND::REAL:
      return xp.parse_double(f.tag, r.*f.real);
    case KIND::FLAG:
      return xp.parse_bool(f.tag, r.*f.flag);
    case KIND::WHOLE_AS_FLAG: {
      int n;
      if (!xp.parse_int(f.tag, n)) return false;
      r.*f.flag = n != 0;
      return true;
    }
    case KIND::TEXT: {
      std::span<char> buf = f.text(r);
      return xp.parse_str(f.tag, buf.data(), static_cast<int>(buf.size()));
    }
    case KIND::U64:
    case KIND::U64_AS_U32: {
      unsigned long long v;
      if (!xp.parse_ulonglong(f.tag, v)) return false;
      if (f.kind == KIND::U64) {
        r.*f.u64 = v;
      } else {
        // Only the low 32 bits are kept, so 4294967301 would be stored as 5.
        r.*f.u32 = static_cast<uint32_t>(v);
      }
      return true;
    }
    case KIND::WHOLES: {
      char buf[256];
      if (!xp.parse_str(f.tag, buf, sizeof(buf))) return false;
      parse_wholes(buf, f.wholes(r));
      return true;
    }
  }
  return false;
}

// The first field of the table whose tag the current one is, read; true when one was.
template <class R, size_t N>
bool parse_fields(XML_PARSER& xp, const FIELD<R> (&fields)[N], R& r) {
  // The search is linear and the first entry that accepts the tag wins. A false result is not an
  // error: the callers skip a tag that nobody accepts, so new elements in the input do not break
  // the parse.
  for (const FIELD<R>& f : fields) {
    if (parse_field(xp, f, r)) return true;
  }
  return false;
}

using OD = OPENCL_DEVICE_PROP;
using ODF = FIELDS_OF<OD>;
// The integer device version and the driver revision have no entries because
// OPENCL_DEVICE_PROP::parse computes them from the opencl_device_version text.
constexpr FIELD<OD> kOpenclDeviceFields[] = {
    ODF::text<&OD::name>("name"),
    ODF::text<&OD::vendor>("vendor"),
    ODF::u32("vendor_id", &OD::vendor_id),
    ODF::whole("available", &OD::available),
    ODF::u64("half_fp_config", &OD::half_fp_config),
    ODF::u64("single_fp_config", &OD::single_fp_config),
    ODF::u64("double_fp_config", &OD::double_fp_config),
    ODF::whole("endian_little", &OD::endian_little),
    ODF::u64("execution_capabilities", &OD::execution_capabilities),
    ODF::text<&OD::extensions>("extensions"),
    ODF::u64("global_mem_size", &OD::global_mem_size),
    ODF::u64("local_mem_size", &OD::local_mem_size),
    ODF::whole("max_clock_frequency", &OD::max_clock_frequency),
    ODF::whole("max_compute_units", &OD::max_compute_units),
    ODF::text<&OD::opencl_platform_version>("opencl_platform_version"),
    ODF::text<&OD::opencl_device_version>("opencl_device_version"),
    ODF::text<&OD::opencl_driver_version>("opencl_driver_version"),
    ODF::whole("is_used", &OD::is_used),
    ODF::whole("device_num", &OD::device_num),
    ODF::real("peak_flops", &OD::peak_flops),
    ODF::real("opencl_available_ram", &OD::opencl_available_ram),
    ODF::whole("opencl_device_index", &OD::opencl_device_index),
};

using PF = FIELDS_OF<PCI_INFO>;
constexpr FIELD<PCI_INFO> kPciFields[] = {
    PF::whole("bus_id", &PCI_INFO::bus_id),
    PF::whole("device_id", &PCI_INFO::device_id),
    PF::whole("domain_id", &PCI_INFO::domain_id),
};

using CF = FIELDS_OF<COPROC>;
// A general "<coproc>" entry.
constexpr FIELD<COPROC> kCoprocFields[] = {
    CF::text<&COPROC::type>("type"),
    CF::whole("count", &COPROC::count),
    CF::real("peak_flops", &COPROC::peak_flops),
    CF::wholes<&COPROC::device_nums>("device_nums"),
};
// The general fields every vendor record reads first.
constexpr FIELD<COPROC> kVendorCommonFields[] = {
    CF::whole("count", &COPROC::count),
    CF::real("peak_flops", &COPROC::peak_flops),
    CF::flag("have_opencl", &COPROC::have_opencl),
    CF::real("available_ram", &COPROC::available_ram),
    CF::real("req_secs", &COPROC::req_secs),
    CF::real("req_instances", &COPROC::req_instances),
    CF::real("estimated_delay", &COPROC::estimated_delay),
};

using NV = COPROC_NVIDIA;
using NF = FIELDS_OF<NV>;
// A tag need not match its member's name: "cudaVersion" fills cuda_version and "drvVersion" fills
// display_driver_version. Change a tag only together with whatever produces the input. have_cuda
// belongs to COPROC, and its member pointer converts to one of the derived record.
constexpr FIELD<NV> kNvidiaFields[] = {
    NF::flag("have_cuda", &NV::have_cuda),
    NF::whole("cudaVersion", &NV::cuda_version),
    NF::whole("drvVersion", &NV::display_driver_version),
    NF::text<&NV::name>("name"),
    NF::real("totalGlobalMem", &NV::totalGlobalMem),
    NF::real("sharedMemPerBlock", &NV::sharedMemPerBlock),
    NF::whole("regsPerBlock", &NV::regsPerBlock),
    NF::whole("warpSize", &NV::warpSize),
    NF::real("memPitch", &NV::memPitch),
    NF::whole("maxThreadsPerBlock", &NV::maxThreadsPerBlock),
    NF::wholes<&NV::maxThreadsDim>("maxThreadsDim"),
    NF::wholes<&NV::maxGridSize>("maxGridSize"),
    NF::whole("clockRate", &NV::clockRate),
    NF::real("totalConstMem", &NV::totalConstMem),
    NF::whole("major", &NV::major),
    NF::whole("minor", &NV::minor),
    NF::real("textureAlignment", &NV::textureAlignment),
    NF::whole("deviceOverlap", &NV::deviceOverlap),
    NF::whole("multiProcessorCount", &NV::multiProcessorCount),
};

using ATI = COPROC_ATI;
using AF = FIELDS_OF<ATI>;
// "CALVersion" fills version, from which the parse derives version_num. The doublePrecision
// element holds a number rather than a boolean, hence its kind: 0 becomes false, any other value
// true.
constexpr FIELD<ATI> kAtiFields[] = {
    AF::flag("have_cal", &ATI::have_cal),
    AF::text<&ATI::name>("name"),
    AF::text<&ATI::version>("CALVersion"),
    AF::flag("amdrt_detected", &ATI::amdrt_detected),
    AF::flag("atirt_detected", &ATI::atirt_detected),
    AF::whole("target", &ATI::target),
    AF::whole("localRAM", &ATI::localRAM),
    AF::whole("uncachedRemoteRAM", &ATI::uncachedRemoteRAM),
    AF::whole("cachedRemoteRAM", &ATI::cachedRemoteRAM),
    AF::whole("engineClock", &ATI::engineClock),
    AF::whole("memoryClock", &ATI::memoryClock),
    AF::whole("wavefrontSize", &ATI::wavefrontSize),
    AF::whole("numberOfSIMD", &ATI::numberOfSIMD),
    AF::flag("doublePrecision", &ATI::doublePrecision, KIND::WHOLE_AS_FLAG),
    AF::whole("pitch_alignment", &ATI::pitch_alignment),
    AF::whole("surface_alignment", &ATI::surface_alignment),
    AF::whole("maxResource1DWidth", &ATI::maxResource1DWidth),
    AF::whole("maxResource2DWidth", &ATI::maxResource2DWidth),
    AF::whole("maxResource2DHeight", &ATI::maxResource2DHeight),
};

using IN = COPROC_INTEL;
using IF = FIELDS_OF<IN>;
constexpr FIELD<IN> kIntelFields[] = {
    IF::text<&IN::name>("name"),
    IF::text<&IN::version>("version"),
};

// A vendor record's own fields after the general ones.
template <class VENDOR, size_t N>
bool parse_vendor_field(XML_PARSER& xp, const FIELD<VENDOR> (&fields)[N], VENDOR& v) {
  // The cast lets the template deduce COPROC as the record type of the common table. The vendor's
  // table is searched only if the common one did not take the tag, so a tag listed in both would
  // never reach the vendor's entry.
  return parse_fields(xp, kVendorCommonFields, static_cast<COPROC&>(v)) ||
         parse_fields(xp, fields, v);
}

// The base clear must come first, since it empties the type, zeroes estimated_delay and marks all
// devices unusable. The vendor values set afterwards would otherwise be lost.
void clear_vendor(COPROC& c, const char* type) {
  c.clear();
  copy_text(c.type, type, sizeof(c.type));
  c.estimated_delay = -1;
  for (bool& f : c.device_usable) f = true;
}

// Fallback for the NVIDIA and ATI estimates when their inputs multiply to zero or less, so that
// peak_flops ends up positive. Intel has its own fallback.
constexpr double DEFAULT_PEAK_FLOPS = 5e10;

}  // namespace

// ---- OPENCL_DEVICE_PROP ----

void OPENCL_DEVICE_PROP::clear() { *this = OPENCL_DEVICE_PROP(); }

int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag(end_tag)) {
      int major, minor;
      // Both numbers are derived at the end tag, when the version text has been read wherever it
      // stood among the elements. "OpenCL 1.2 ..." gives 1 * 100 + 2 = 102. Text of another form
      // leaves the integer version unchanged.
      if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) == 2) {
        opencl_device_version_int = major * 100 + minor;
      }
      opencl_driver_revision = 0;
      // The last parenthesis is used, in case the text has earlier ones. "OpenCL 1.2 AMD-APP
      // (1016.4)" gives 1016.4 * 100 = 101640. With no parenthesis, or no number after it, the
      // revision stays 0.
      const char* paren = strrchr(opencl_device_version, '(');
      if (paren) {
        double rev;
        if (sscanf(paren + 1, "%lf", &rev) == 1) {
          // The client's number: rounded, and clamped to int's range (lround of a huge value
          // or NaN has no defined result).
          opencl_driver_revision = clamp_to_int(std::round(rev * 100), INT_MIN, INT_MAX, 0);
        }
      }
      return 0;
    }
    parse_fields(xp, kOpenclDeviceFields, *this);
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
    // An element without a platform vendor counts as a failure even when its device properties
    // were read completely.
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
    parse_fields(xp, kPciFields, *this);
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
    // The identity numbering is what remains when the input has no device_nums element, or lists
    // fewer devices than the array holds.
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
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
    parse_fields(xp, kCoprocFields, *this);
  }
  return ERR_XML_PARSE;
}

// Writes just the four elements that kCoprocFields reads, so COPROC::parse can read the result
// back. OpenCL, PCI and request data are not carried over.
void COPROC::write(MIOFILE& out) const {
  out.printf("<coproc>\n   <type>%s</type>\n   <count>%d</count>\n   <peak_flops>%f</peak_flops>\n",
             xml_escape(type).c_str(), count, peak_flops);
  out.printf("   <device_nums>");
  // The second bound protects the array, because count comes straight from the input and may
  // exceed 64. A count of 2 with default numbering writes "0 1"; a count of 0 writes an empty
  // element.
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

// Estimates speed as clock * processors * cores per processor * operations per clock. With
// clockRate 1000000, major 3 and 8 processors this is 1e9 * 8 * 192 * 2 = 3.072e12. Without a
// clock rate the OpenCL figures are used: 8 units at 1000 give 8 * 1000 * 16 * 1e6 = 1.28e11.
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
    // The factor 1000.0 comes early so that the whole product is computed in double; int
    // arithmetic would overflow at ordinary clock rates.
    x = clockRate * 1000.0 * multiProcessorCount * cores_per_proc * flops_per_clock;
  } else if (opencl_prop.max_compute_units) {
    x = static_cast<double>(opencl_prop.max_compute_units) * opencl_prop.max_clock_frequency * 16 *
        1e6;
  }
  peak_flops = x > 0 ? x : DEFAULT_PEAK_FLOPS;
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
  clear();
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/coproc_cuda")) {
      // Derivation waits for the end tag because it needs fields, including the nested OpenCL
      // ones, that may arrive in any order. Zero stands for absent, so a nonzero value from the
      // input is kept.
      if (!peak_flops) set_peak_flops();
      if (!available_ram) available_ram = totalGlobalMem;
      return 0;
    }
    if (parse_vendor_field(xp, kNvidiaFields, *this)) continue;
    if (xp.match_tag("pci_info")) {
      PCI_INFO p;
      // The parse is called before the room check, so the nested element is consumed even when all
      // 64 slots are taken. A location that fails to parse is dropped without failing the whole
      // record.
      if (p.parse(xp) == 0 && npci_infos < MAX_COPROC_INSTANCES) pci_infos[npci_infos++] = p;
      continue;
    }
    if (xp.match_tag("coproc_opencl")) {
      // The nested parser must take this element whole. Its "name" and "peak_flops" tags also
      // exist in the tables of the card, and reading them in this loop would overwrite the card's
      // own values.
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

// With 20 SIMD units, wavefront size 64 and engine clock 850, the estimate is 20 * 64 * 850 * 5 *
// 1e6 = 5.44e12. If numberOfSIMD is 0, the OpenCL units and clock are used with a factor of 80; 20
// units at 850 give 1.36e12.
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
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/coproc_ati")) {
      int a, b, c;
      if (sscanf(version, "%d.%d.%d", &a, &b, &c) == 3) {
        // Packs the three parts into one number that compares in version order as long as the
        // second part stays below 1000 and the third below 10000. "1.4.1848" becomes 10000000 +
        // 40000 + 1848 = 10041848. Text without three parts leaves 0.
        version_num = a * 10000000 + b * 10000 + c;
      }
      if (!peak_flops) set_peak_flops();
      // localRAM is scaled by 1048576, so 1024 becomes 1073741824. The NVIDIA record copies its
      // memory size unscaled.
      if (!available_ram) available_ram = localRAM * 1048576.0;
      return 0;
    }
    if (parse_vendor_field(xp, kAtiFields, *this)) continue;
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

// Relies on the OpenCL figures alone, so the nested element must have been read first. 20 units at
// 1000 give 20 * 1000 * 8 * 1e6 = 1.6e11; without them the result is 45e9.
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
    if (parse_vendor_field(xp, kIntelFields, *this)) continue;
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
  // Entry 0 is reserved, which is why n_rsc starts at 1 and the loops over coprocessors start at
  // index 1. This leaves room for seven entries from the input.
  copy_text(coprocs[0].type, "CPU", sizeof(coprocs[0].type));
  n_rsc = 1;
  nvidia.clear();
  ati.clear();
  intel_gpu.clear();
}

// The full check comes first, so a duplicate offered to a full list reports the overflow. The type
// is the key, and it is not compared with entry 0. The list stores its own copy of c.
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
    // Copying to COPROC keeps only the general part, including the OpenCL and PCI data. The result
    // of add is ignored: if the list refuses the entry, the vendor record still stays filled.
    COPROC general = vendor;
    list.add(general);
  } else {
    vendor.clear();
  }
}
}  // namespace

// Clears everything first, so earlier contents do not survive even a failed parse. Reaching the
// end tag gives 0 even when single entries were dropped; an error means that the input ended too
// early.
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
        fprintf(stderr, "failed to parse <coproc>: %d (%s)\n", retval, keldoerror(retval));
      } else {
        // An entry whose type is already listed, or that finds the list full, is left out without
        // a message.
        add(c);
      }
      continue;
    }
  }
  return ERR_XML_PARSE;
}

// Vendor entries are written as plain "<coproc>" elements too. Parsing this text again restores
// the list in order but leaves the three vendor records cleared.
void COPROCS::write(MIOFILE& out) const {
  out.printf("<coprocs>\n");
  for (int i = 1; i < n_rsc; i++) coprocs[i].write(out);
  out.printf("</coprocs>\n");
}
