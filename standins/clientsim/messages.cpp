/*
 * Reads tagged text messages by searching for one tag at a time, and builds the heartbeat text. No
 * state is kept between calls: each parser starts from an empty result and fills in what it finds.
 */
#include "standins/clientsim/messages.h"

#include <cstring>

#include "support/xml.h"

bool parse_status_message(const char* text, STATUS_REPORT& r) {
  // Reset first, so that a value from an earlier message can't pass for one in this text.
  r = STATUS_REPORT();
  r.has_cpu_time = parse_double(text, "<current_cpu_time>", r.current_cpu_time);
  r.has_checkpoint_cpu_time = parse_double(text, "<checkpoint_cpu_time>", r.checkpoint_cpu_time);
  r.has_fraction_done = parse_double(text, "<fraction_done>", r.fraction_done);
  // These three have has_ flags, which tell a reported 0 from no report. The values below only
  // count towards the return value.
  bool any = r.has_cpu_time || r.has_checkpoint_cpu_time || r.has_fraction_done;
  if (parse_int(text, "<other_pid>", r.other_pid)) any = true;
  if (parse_double(text, "<bytes_sent>", r.bytes_sent)) any = true;
  if (parse_double(text, "<bytes_received>", r.bytes_received)) any = true;
  bool want = false;
  if (parse_bool(text, "want_network", want)) {
    r.want_network = want;
    any = true;
  }
  return any;
}

bool parse_announcement(const char* text, ANNOUNCEMENT& a) {
  a = ANNOUNCEMENT();
  bool any = false;
  if (parse_str(text, "<web_graphics_url>", a.web_graphics_url)) any = true;
  if (parse_str(text, "<remote_desktop_addr>", a.remote_desktop_addr)) any = true;
  return any;
}

TRICKLE_NOTICE parse_trickle_notice(const char* text) {
  TRICKLE_NOTICE n;
  // strstr() needs this exact spelling, slash included, anywhere in the text, which must be
  // terminated and not null.
  n.new_trickle_up = std::strstr(text, "<have_new_trickle_up/>") != nullptr;
  n.new_upload_file = std::strstr(text, "<have_new_upload_file/>") != nullptr;
  return n;
}

std::string heartbeat_message(bool network_suspended) {
  std::string m = "<heartbeat/>\n";
  if (network_suspended) m += "<suspend_network>1</suspend_network>\n";
  return m;
}
