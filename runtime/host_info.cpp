// The host description of "<host_info>".

#include "runtime/host_info.h"

#include <cctype>
#include <cstring>

#include "support/error_numbers.h"
#include "support/miofile.h"
#include "support/xml.h"

// Resets the host record, fills it from XML tags and prints it back as XML. Parsing clears the
// record and then takes tags one at a time, handing each to the first test that matches, so tag
// order does not matter and unknown tags are passed over. Coprocessors and OpenCL CPU entries are
// read by their own types from the same parser. Writing leaves optional parts out when they are
// empty, which works because the clearing restores the same empty state on the next read.
void HOST_INFO::clear_host_info() {
  timezone = 0;
  domain_name[0] = serialnum[0] = ip_addr[0] = host_cpid[0] = '\0';
  p_ncpus = 0;
  p_vendor[0] = p_model[0] = p_features[0] = '\0';
  p_fpops = p_iops = p_membw = p_calculated = 0;
  p_vm_extensions_disabled = false;
  m_nbytes = m_cache = m_swap = 0;
  d_total = d_free = 0;
  os_name[0] = os_version[0] = product_name[0] = mac_address[0] = '\0';
  virtualbox_version[0] = '\0';
  coprocs.clear();
  num_opencl_cpu_platforms = 0;
  for (OPENCL_CPU_PROP& p : opencl_cpu_prop) p.clear();
}

int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
  // Clearing first means an absent tag reads as zero or empty, not as a value from an earlier
  // parse. This also wipes the fields that benchmarks_only does not read.
  clear_host_info();
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/host_info")) return 0;
    if (xp.parse_double("p_fpops", p_fpops)) {
      // Only the sign is dropped: -2.5e9 is stored as 2.5e9.
      if (p_fpops < 0) p_fpops = -p_fpops;
      continue;
    }
    if (xp.parse_double("p_iops", p_iops)) {
      if (p_iops < 0) p_iops = -p_iops;
      continue;
    }
    if (xp.parse_double("p_membw", p_membw)) {
      if (p_membw < 0) p_membw = -p_membw;
      continue;
    }
    if (xp.parse_double("p_calculated", p_calculated)) continue;
    if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
    if (xp.parse_str("host_cpid", host_cpid, sizeof(host_cpid))) continue;
    // Tests above this line run in both modes, so a field needed with benchmarks_only has to be
    // matched before it.
    if (benchmarks_only) continue;

    if (xp.parse_int("timezone", timezone)) continue;
    if (xp.parse_str("domain_name", domain_name, sizeof(domain_name))) continue;
    if (xp.parse_str("ip_addr", ip_addr, sizeof(ip_addr))) continue;
    if (xp.parse_int("p_ncpus", p_ncpus)) continue;
    if (xp.parse_str("p_vendor", p_vendor, sizeof(p_vendor))) continue;
    if (xp.parse_str("p_model", p_model, sizeof(p_model))) continue;
    if (xp.parse_str("p_features", p_features, sizeof(p_features))) {
      // The cast to unsigned char matters where char is signed: a byte such as 0xC9 would reach
      // tolower as a negative number, which is undefined.
      for (char* c = p_features; *c; c++)
        *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
      continue;
    }
    if (xp.parse_double("m_nbytes", m_nbytes)) continue;
    if (xp.parse_double("m_cache", m_cache)) continue;
    if (xp.parse_double("m_swap", m_swap)) continue;
    if (xp.parse_double("d_total", d_total)) continue;
    if (xp.parse_double("d_free", d_free)) continue;
    if (xp.parse_str("os_name", os_name, sizeof(os_name))) continue;
    if (xp.parse_str("os_version", os_version, sizeof(os_version))) continue;
    if (xp.parse_str("virtualbox_version", virtualbox_version, sizeof(virtualbox_version))) {
      continue;
    }
    if (xp.match_tag("coprocs")) {
      coprocs.parse(xp);
      continue;
    }
    if (xp.match_tag("opencl_cpu_prop")) {
      // The record holds a fixed number of platforms; further ones are read past.
      if (num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS) {
        if (opencl_cpu_prop[num_opencl_cpu_platforms].parse(xp) == 0) {
          // The count moves only on success, so a failed record's slot is reused. If the second of
          // three records fails, the third lands in slot 1 and the count ends at 2.
          num_opencl_cpu_platforms++;
        } else {
          opencl_cpu_prop[num_opencl_cpu_platforms].clear();
        }
      } else {
        xp.skip_unexpected("opencl_cpu_prop", false, "HOST_INFO::parse");
      }
      continue;
    }
  }
  // Fields read before the input ended stay set, so a nonzero result can come with a partly filled
  // record.
  return ERR_XML_PARSE;
}

int HOST_INFO::write(MIOFILE& out) const {
  // Text is escaped so that "&" or "<" in a name cannot break the markup. The escaped temporaries
  // live until the call ends, which keeps their c_str() pointers valid.
  out.printf(
      "<host_info>\n"
      "    <timezone>%d</timezone>\n"
      "    <domain_name>%s</domain_name>\n"
      "    <ip_addr>%s</ip_addr>\n"
      "    <host_cpid>%s</host_cpid>\n"
      "    <p_ncpus>%d</p_ncpus>\n"
      "    <p_vendor>%s</p_vendor>\n"
      "    <p_model>%s</p_model>\n"
      "    <p_features>%s</p_features>\n"
      "    <p_fpops>%f</p_fpops>\n"
      "    <p_iops>%f</p_iops>\n"
      "    <p_membw>%f</p_membw>\n"
      "    <p_calculated>%f</p_calculated>\n"
      "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
      "    <m_nbytes>%f</m_nbytes>\n"
      "    <m_cache>%f</m_cache>\n"
      "    <m_swap>%f</m_swap>\n"
      "    <d_total>%f</d_total>\n"
      "    <d_free>%f</d_free>\n"
      "    <os_name>%s</os_name>\n"
      "    <os_version>%s</os_version>\n",
      timezone, xml_escape(domain_name).c_str(), xml_escape(ip_addr).c_str(),
      xml_escape(host_cpid).c_str(), p_ncpus, xml_escape(p_vendor).c_str(),
      xml_escape(p_model).c_str(), xml_escape(p_features).c_str(), p_fpops, p_iops, p_membw,
      p_calculated, p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free,
      xml_escape(os_name).c_str(), xml_escape(os_version).c_str());
  if (virtualbox_version[0]) {
    out.printf("    <virtualbox_version>%s</virtualbox_version>\n",
               xml_escape(virtualbox_version).c_str());
  }
  // The CPU itself counts as one entry, so a list holding nothing else is not written.
  if (coprocs.n_rsc > 1) coprocs.write(out);
  out.printf("</host_info>\n");
  return 0;
}
