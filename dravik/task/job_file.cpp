#include "dravik/task/job_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dravik/log.h"
#include "dravik/vm/vm_job_options.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/miofile.h"
#include "support/resolve.h"
#include "support/xml.h"

namespace {

// One setting of a record read from XML: its tag and the member it goes to. The member's type
// is its kind: a string, int, double or bool replaces the value (the last occurrence wins), a
// list of strings appends one per occurrence.
template <class RECORD>
struct FIELD {
  const char* tag;
  std::variant<std::string RECORD::*, int RECORD::*, double RECORD::*, bool RECORD::*,
               std::vector<std::string> RECORD::*>
      member;
};

constexpr FIELD<VM_JOB_OPTIONS> kJobFields[] = {
    {"vm_disk_controller_type", &VM_JOB_OPTIONS::vm_disk_controller_type},
    {"vm_disk_controller_model", &VM_JOB_OPTIONS::vm_disk_controller_model},
    {"os_name", &VM_JOB_OPTIONS::os_name},
    {"memory_size_mb", &VM_JOB_OPTIONS::memory_size_mb},
    {"job_duration", &VM_JOB_OPTIONS::job_duration},
    {"minimum_checkpoint_interval", &VM_JOB_OPTIONS::minimum_checkpoint_interval},
    {"poll_interval", &VM_JOB_OPTIONS::poll_interval},
    {"fraction_done_filename", &VM_JOB_OPTIONS::fraction_done_filename},
    {"enable_zolk_dataformat", &VM_JOB_OPTIONS::enable_zolk_dataformat},
    {"enable_network", &VM_JOB_OPTIONS::enable_network},
    {"network_bridged_mode", &VM_JOB_OPTIONS::network_bridged_mode},
    {"enable_shared_directory", &VM_JOB_OPTIONS::enable_shared_directory},
    {"enable_floppyio", &VM_JOB_OPTIONS::enable_floppyio},
    {"enable_cache_disk", &VM_JOB_OPTIONS::enable_cache_disk},
    {"enable_isocontextualization", &VM_JOB_OPTIONS::enable_isocontextualization},
    {"enable_remotedesktop", &VM_JOB_OPTIONS::enable_remotedesktop},
    {"pf_guest_port", &VM_JOB_OPTIONS::pf_guest_port},
    {"pf_host_port", &VM_JOB_OPTIONS::pf_host_port},
    {"copy_to_shared", &VM_JOB_OPTIONS::copy_to_shared},
    {"trickle_trigger_file", &VM_JOB_OPTIONS::trickle_triggers},
    {"completion_trigger_file", &VM_JOB_OPTIONS::completion_trigger_file},
};

// One "port_forward" element as written, before it expands into rules.
struct PORT_FORWARD_ELEMENT {
  int host_port = 0;
  int guest_port = 0;
  int nports = 1;
  bool is_remote = false;
};

constexpr FIELD<PORT_FORWARD_ELEMENT> kPortForwardFields[] = {
    {"is_remote", &PORT_FORWARD_ELEMENT::is_remote},
    {"host_port", &PORT_FORWARD_ELEMENT::host_port},
    {"guest_port", &PORT_FORWARD_ELEMENT::guest_port},
    {"nports", &PORT_FORWARD_ELEMENT::nports},
};

// The parser's typed read for each kind; true when the value was accepted and stored.
bool read_value(XML_PARSER& xp, const char* tag, std::string& s) { return xp.parse_string(tag, s); }
bool read_value(XML_PARSER& xp, const char* tag, int& i) { return xp.parse_int(tag, i); }
bool read_value(XML_PARSER& xp, const char* tag, double& x) { return xp.parse_double(tag, x); }
bool read_value(XML_PARSER& xp, const char* tag, bool& b) { return xp.parse_bool(tag, b); }
bool read_value(XML_PARSER& xp, const char* tag, std::vector<std::string>& list) {
  std::string s;
  if (!xp.parse_string(tag, s)) return false;
  list.push_back(s);
  return true;
}

// Reads the value of the tag in `xp.item_text` into its field of `record`. False when the tag
// is none of `fields` or its value was not accepted (the field then keeps its value). Each
// typed read recognises its own tag, the self-closing form included, and reads nothing
// otherwise.
template <class RECORD>
bool read_field(XML_PARSER& xp, std::span<const FIELD<RECORD>> fields, RECORD& record) {
  for (const FIELD<RECORD>& field : fields) {
    auto read = [&](auto member) { return read_value(xp, field.tag, record.*member); };
    if (std::visit(read, field.member)) return true;
  }
  return false;
}

// No element may make the wrapper allocate without bound: there are no more TCP ports than this.
constexpr long long kMaxPortsPerRule = 65536;

}  // namespace

int parse_job_file(VM_JOB_OPTIONS& job) {
  char path[1024];
  keldo_resolve_filename("vbox_job.xml", path, sizeof(path));
  FILE* f = keldo_fopen(path, "r");
  if (!f) {
    dravik_log("can't open job file %s\n", path);
    return ERR_FOPEN;
  }

  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  if (!xp.parse_start("vbox_job")) {
    fclose(f);
    return ERR_XML_PARSE;
  }
  for (;;) {
    if (xp.get_next()) {
      fclose(f);
      return ERR_XML_PARSE;
    }
    if (!xp.item_is_tag) {
      dravik_log("parse_job_file(): unexpected text %s\n", xp.item_text);
      continue;
    }
    if (xp.match_tag("/vbox_job")) break;
    if (read_field<VM_JOB_OPTIONS>(xp, kJobFields, job)) continue;
    if (xp.match_tag("port_forward")) {
      parse_port_forward(job, xp);
      continue;
    }
    dravik_log("parse_job_file(): unexpected tag %s\n", xp.item_text);
  }
  fclose(f);
  return 0;
}

int parse_port_forward(VM_JOB_OPTIONS& job, XML_PARSER& xp) {
  PORT_FORWARD_ELEMENT element;
  for (;;) {
    if (xp.get_next()) return ERR_XML_PARSE;
    if (xp.match_tag("/port_forward")) break;
    if (xp.item_is_tag && read_field<PORT_FORWARD_ELEMENT>(xp, kPortForwardFields, element)) {
      continue;
    }
    fprintf(stderr, "parse_port_forward: unparsed %s\n", xp.item_text);
  }
  if (!element.host_port) {
    fprintf(stderr, "parse_port_forward: unspecified host port\n");
    return ERR_XML_PARSE;
  }
  if (!element.guest_port) {
    fprintf(stderr, "parse_port_forward: unspecified guest port\n");
    return ERR_XML_PARSE;
  }
  // Ports are computed wide: a rule near the end of the int range must not overflow.
  long long count = std::min<long long>(element.nports, kMaxPortsPerRule);
  for (long long i = 0; i < count; ++i) {
    long long host = element.host_port + i;
    long long guest = element.guest_port + i;
    if (host > INT32_MAX || guest > INT32_MAX) break;
    PORT_FORWARD pf;
    pf.host_port = static_cast<int>(host);
    pf.guest_port = static_cast<int>(guest);
    pf.is_remote = element.is_remote;
    job.forwarded_ports.push_back(pf);
  }
  return 0;
}
