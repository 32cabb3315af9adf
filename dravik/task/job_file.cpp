#include "dravik/task/job_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dravik/log.h"
#include "dravik/vm/vbox_vm.h"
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

constexpr FIELD<VBOX_VM> kJobFields[] = {
    {"vm_disk_controller_type", &VBOX_VM::vm_disk_controller_type},
    {"vm_disk_controller_model", &VBOX_VM::vm_disk_controller_model},
    {"os_name", &VBOX_VM::os_name},
    {"memory_size_mb", &VBOX_VM::memory_size_mb},
    {"job_duration", &VBOX_VM::job_duration},
    {"minimum_checkpoint_interval", &VBOX_VM::minimum_checkpoint_interval},
    {"poll_interval", &VBOX_VM::poll_interval},
    {"fraction_done_filename", &VBOX_VM::fraction_done_filename},
    {"enable_zolk_dataformat", &VBOX_VM::enable_zolk_dataformat},
    {"enable_network", &VBOX_VM::enable_network},
    {"network_bridged_mode", &VBOX_VM::network_bridged_mode},
    {"enable_shared_directory", &VBOX_VM::enable_shared_directory},
    {"enable_floppyio", &VBOX_VM::enable_floppyio},
    {"enable_cache_disk", &VBOX_VM::enable_cache_disk},
    {"enable_isocontextualization", &VBOX_VM::enable_isocontextualization},
    {"enable_remotedesktop", &VBOX_VM::enable_remotedesktop},
    {"pf_guest_port", &VBOX_VM::pf_guest_port},
    {"pf_host_port", &VBOX_VM::pf_host_port},
    {"copy_to_shared", &VBOX_VM::copy_to_shared},
    {"trickle_trigger_file", &VBOX_VM::trickle_triggers},
    {"completion_trigger_file", &VBOX_VM::completion_trigger_file},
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

int parse_job_file(VBOX_VM& vm) {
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
    if (read_field<VBOX_VM>(xp, kJobFields, vm)) continue;
    if (xp.match_tag("port_forward")) {
      parse_port_forward(vm, xp);
      continue;
    }
    dravik_log("parse_job_file(): unexpected tag %s\n", xp.item_text);
  }
  fclose(f);
  return 0;
}

int parse_port_forward(VBOX_VM& vm, XML_PARSER& xp) {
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
    vm.forwarded_ports.push_back(pf);
  }
  return 0;
}
