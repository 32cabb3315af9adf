#include "dravik/task/job_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "dravik/log.h"
#include "dravik/vm/vbox_vm.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/miofile.h"
#include "support/resolve.h"
#include "support/xml.h"

namespace {

// Reads the value of the tag in `xp.item_text` into the matching setting. False when the tag
// is none of the simple settings or its value was not accepted.
bool parse_setting(XML_PARSER& xp, VBOX_VM& vm) {
  std::string s;
  if (xp.parse_string("vm_disk_controller_type", vm.vm_disk_controller_type)) return true;
  if (xp.parse_string("vm_disk_controller_model", vm.vm_disk_controller_model)) return true;
  if (xp.parse_string("os_name", vm.os_name)) return true;
  if (xp.parse_string("memory_size_mb", vm.memory_size_mb)) return true;
  if (xp.parse_double("job_duration", vm.job_duration)) return true;
  if (xp.parse_double("minimum_checkpoint_interval", vm.minimum_checkpoint_interval)) return true;
  if (xp.parse_int("poll_interval", vm.poll_interval)) return true;
  if (xp.parse_string("fraction_done_filename", vm.fraction_done_filename)) return true;
  if (xp.parse_bool("enable_zolk_dataformat", vm.enable_zolk_dataformat)) return true;
  if (xp.parse_bool("enable_network", vm.enable_network)) return true;
  if (xp.parse_bool("network_bridged_mode", vm.network_bridged_mode)) return true;
  if (xp.parse_bool("enable_shared_directory", vm.enable_shared_directory)) return true;
  if (xp.parse_bool("enable_floppyio", vm.enable_floppyio)) return true;
  if (xp.parse_bool("enable_cache_disk", vm.enable_cache_disk)) return true;
  if (xp.parse_bool("enable_isocontextualization", vm.enable_isocontextualization)) return true;
  if (xp.parse_bool("enable_remotedesktop", vm.enable_remotedesktop)) return true;
  if (xp.parse_int("pf_guest_port", vm.pf_guest_port)) return true;
  if (xp.parse_int("pf_host_port", vm.pf_host_port)) return true;
  if (xp.parse_string("copy_to_shared", s)) {
    vm.copy_to_shared.push_back(s);
    return true;
  }
  if (xp.parse_string("trickle_trigger_file", s)) {
    vm.trickle_triggers.push_back(s);
    return true;
  }
  if (xp.parse_string("completion_trigger_file", vm.completion_trigger_file)) return true;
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
    if (parse_setting(xp, vm)) continue;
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
  int host_port = 0;
  int guest_port = 0;
  int nports = 1;
  bool is_remote = false;
  for (;;) {
    if (xp.get_next()) return ERR_XML_PARSE;
    if (xp.match_tag("/port_forward")) break;
    if (xp.item_is_tag) {
      if (xp.parse_bool("is_remote", is_remote)) continue;
      if (xp.parse_int("host_port", host_port)) continue;
      if (xp.parse_int("guest_port", guest_port)) continue;
      if (xp.parse_int("nports", nports)) continue;
    }
    fprintf(stderr, "parse_port_forward: unparsed %s\n", xp.item_text);
  }
  if (!host_port) {
    fprintf(stderr, "parse_port_forward: unspecified host port\n");
    return ERR_XML_PARSE;
  }
  if (!guest_port) {
    fprintf(stderr, "parse_port_forward: unspecified guest port\n");
    return ERR_XML_PARSE;
  }
  // Ports are computed wide: a rule near the end of the int range must not overflow.
  long long count = std::min<long long>(nports, kMaxPortsPerRule);
  for (long long i = 0; i < count; ++i) {
    long long host = host_port + i;
    long long guest = guest_port + i;
    if (host > INT32_MAX || guest > INT32_MAX) break;
    PORT_FORWARD pf;
    pf.host_port = static_cast<int>(host);
    pf.guest_port = static_cast<int>(guest);
    pf.is_remote = is_remote;
    vm.forwarded_ports.push_back(pf);
  }
  return 0;
}
