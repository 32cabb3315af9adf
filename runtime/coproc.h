// Coprocessors as the client describes them in "<host_info>": a list of general COPROC
// entries (entry 0 is always the processor, type "CPU") and one record of each vendor kind
// that the parse fills before appending its general part to the list.
//
// Plain records; one thread at a time.

#ifndef RUNTIME_COPROC_H_
#define RUNTIME_COPROC_H_

#include <cstdint>

class XML_PARSER;
class MIOFILE;

#define MAX_COPROC_INSTANCES 64
#define MAX_RSC 8
#define MAX_OPENCL_CPU_PLATFORMS 4

// Properties of one OpenCL device. Not reset by its parse: the owner's clear() zeroes it.
struct OPENCL_DEVICE_PROP {
  char name[256];
  char vendor[256];
  uint32_t vendor_id;
  int available;
  uint64_t half_fp_config;
  uint64_t single_fp_config;
  uint64_t double_fp_config;
  int endian_little;
  uint64_t execution_capabilities;
  char extensions[1024];
  uint64_t global_mem_size;
  uint64_t local_mem_size;
  int max_clock_frequency;
  int max_compute_units;
  char opencl_platform_version[64];
  char opencl_device_version[64];
  char opencl_driver_version[32];
  int opencl_device_version_int;  // major * 100 + minor of "OpenCL %d.%d"
  int opencl_driver_revision;     // number after the last "(" of the device version, * 100
  int is_used;
  int device_num;
  double peak_flops;
  double opencl_available_ram;
  int opencl_device_index;

  void clear();
  // Reads up to end_tag ("/coproc_opencl" or "/opencl_cpu_info"). 0 or -112.
  int parse(XML_PARSER& xp, const char* end_tag);
};

// An OpenCL platform that runs on the CPU.
struct OPENCL_CPU_PROP {
  char platform_vendor[256];
  OPENCL_DEVICE_PROP opencl_prop;

  void clear();
  // 0 only if platform_vendor was read; -112 otherwise or on early end of input; the error
  // of "<opencl_cpu_info>".
  int parse(XML_PARSER& xp);
};

// A PCI location.
struct PCI_INFO {
  bool present;
  int bus_id;
  int device_id;
  int domain_id;

  void clear();
  int parse(XML_PARSER& xp);
};

// General part of a coprocessor entry.
struct COPROC {
  char type[256];
  int count;
  double peak_flops;
  double used;
  bool have_cuda;
  bool have_cal;
  bool have_opencl;
  double available_ram;
  bool specified_in_config;
  double req_secs;
  double req_instances;
  double estimated_delay;
  int device_nums[MAX_COPROC_INSTANCES];
  int device_num;
  bool device_usable[MAX_COPROC_INSTANCES];  // per-device flags; true after a vendor clear()
  OPENCL_DEVICE_PROP opencl_prop;
  PCI_INFO pci_info;
  PCI_INFO pci_infos[MAX_COPROC_INSTANCES];
  int npci_infos;

  COPROC() { clear(); }
  // Type empty, every number 0, device_nums 0, 1, ..., 63.
  void clear();
  // "<coproc>" up to "/coproc"; 0 only if a type was read, else -112.
  int parse(XML_PARSER& xp);
  void write(MIOFILE& out) const;
};

struct COPROC_NVIDIA : COPROC {
  int cuda_version;
  int display_driver_version;
  char name[256];
  double totalGlobalMem;
  double sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  double memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;
  double totalConstMem;
  int major;
  int minor;
  double textureAlignment;
  int deviceOverlap;
  int multiProcessorCount;

  COPROC_NVIDIA() { clear(); }
  // Type "NVIDIA", estimated_delay -1, everything else zero.
  void clear();
  // "<coproc_cuda>" up to "/coproc_cuda"; fills in peak_flops and available_ram when absent.
  int parse(XML_PARSER& xp);
  void set_peak_flops();
};

struct COPROC_ATI : COPROC {
  char name[256];
  char version[50];
  int version_num;
  bool atirt_detected;
  bool amdrt_detected;
  int target;
  int localRAM;
  int uncachedRemoteRAM;
  int cachedRemoteRAM;
  int engineClock;
  int memoryClock;
  int wavefrontSize;
  int numberOfSIMD;
  bool doublePrecision;
  int pitch_alignment;
  int surface_alignment;
  int maxResource1DWidth;
  int maxResource2DWidth;
  int maxResource2DHeight;

  COPROC_ATI() { clear(); }
  // Type "ATI", estimated_delay -1, everything else zero.
  void clear();
  // "<coproc_ati>" up to "/coproc_ati"; derives version_num, peak_flops, available_ram.
  int parse(XML_PARSER& xp);
  void set_peak_flops();
};

struct COPROC_INTEL : COPROC {
  char name[256];
  char version[50];

  COPROC_INTEL() { clear(); }
  // Type "intel_gpu", estimated_delay -1, everything else zero.
  void clear();
  // "<coproc_intel_gpu>" up to "/coproc_intel_gpu"; derives peak_flops and available_ram.
  int parse(XML_PARSER& xp);
  void set_peak_flops();
};

// The coprocessor list: count entries, entry 0 the CPU; at most MAX_RSC.
struct COPROCS {
  int n_rsc;
  COPROC coprocs[MAX_RSC];
  COPROC_NVIDIA nvidia;
  COPROC_ATI ati;
  COPROC_INTEL intel_gpu;

  COPROCS() { clear(); }
  // Only the "CPU" entry; vendor records cleared.
  void clear();
  // "<coprocs>" up to "/coprocs". 0 or -112.
  int parse(XML_PARSER& xp);
  // Appends an entry: 0, -118 when the list is full, -220 when the type is already listed.
  int add(COPROC& c);
  // Writes "<coprocs>" with every entry after the CPU as a general "<coproc>".
  void write(MIOFILE& out) const;
};

#endif  // RUNTIME_COPROC_H_
