// The texts the application sends the client on its channels, as clientsim reads them:
// status reports (app_status), trickle-up notices (trickle_up), and the web graphics and
// remote desktop announcements (graphics_info).
#pragma once

#include <string>

// One status report. A field not present in the text keeps its "has_" flag false.
struct STATUS_REPORT {
  bool has_cpu_time = false;
  double current_cpu_time = 0;
  bool has_checkpoint_cpu_time = false;
  double checkpoint_cpu_time = 0;
  bool has_fraction_done = false;
  double fraction_done = 0;
  int other_pid = 0;  // 0 when not reported
  double bytes_sent = 0;
  double bytes_received = 0;
  bool want_network = false;
};

// Parses a status report. False when the text holds none of its fields.
bool parse_status_message(const char* text, STATUS_REPORT& r);

// What a graphics_info message announces; empty fields when it does not carry them.
struct ANNOUNCEMENT {
  std::string web_graphics_url;
  std::string remote_desktop_addr;
};
// False when the text announces neither.
bool parse_announcement(const char* text, ANNOUNCEMENT& a);

// The notices of the trickle_up channel.
struct TRICKLE_NOTICE {
  bool new_trickle_up = false;
  bool new_upload_file = false;
};
TRICKLE_NOTICE parse_trickle_notice(const char* text);

// The heartbeat clientsim sends once a second; with network_suspended the client asks the
// application to keep off the network.
std::string heartbeat_message(bool network_suspended);
