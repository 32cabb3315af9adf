// The host as the client describes it ("<host_info>" in "init_data.xml").
//
// Plain record; one thread at a time.

#ifndef RUNTIME_HOST_INFO_H_
#define RUNTIME_HOST_INFO_H_

#include "runtime/coproc.h"

class XML_PARSER;
class MIOFILE;

struct HOST_INFO {
  int timezone;
  char domain_name[256];
  char serialnum[256];
  char ip_addr[256];
  char host_cpid[64];
  int p_ncpus;
  char p_vendor[256];
  char p_model[256];
  char p_features[1024];  // lower case
  double p_fpops;
  double p_iops;
  double p_membw;
  double p_calculated;
  bool p_vm_extensions_disabled;
  double m_nbytes;
  double m_cache;
  double m_swap;
  double d_total;
  double d_free;
  char os_name[256];
  char os_version[256];
  char product_name[256];
  char mac_address[256];
  char virtualbox_version[256];
  COPROCS coprocs;
  int num_opencl_cpu_platforms;
  OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

  HOST_INFO() { clear_host_info(); }
  // Every field zero or empty; only the "CPU" coprocessor; no OpenCL CPU records.
  void clear_host_info();
  // Reads up to "/host_info". With benchmarks_only, tags after host_cpid are ignored.
  // 0, or -112 when the input ends first.
  int parse(XML_PARSER& xp, bool benchmarks_only = false);
  // Writes "<host_info>" with every field parse reads. Returns 0.
  int write(MIOFILE& out) const;
};

#endif  // RUNTIME_HOST_INFO_H_
