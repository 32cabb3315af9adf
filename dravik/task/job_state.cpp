/*
 * Keeps the task's progress across restarts and turns files the guest leaves in the shared
 * directory into progress, completion status and trickle-up messages. The checkpoint writer and
 * reader share one four-number line, so its format and order must change in both together.
 * Periodic trickle-ups depend on the global elapsed time and the time of the last report, while
 * trigger files are consumed by deleting them. Version checks on the client's init data complete
 * the set.
 */
#include "dravik/task/job_state.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dravik/log.h"
#include "runtime/app_ipc.h"
#include "runtime/keldo_api.h"
#include "support/error_numbers.h"

double elapsed_time = 0;
double trickle_period = 0;
double last_trickle_report_time = 0;

namespace {


std::string shared_path(const std::string& name) { return "shared/" + name; }

// The text-to-int conversion of a status line: leading blanks, an optional sign, digits.
int text_to_int(const char* text) {
  // strtol saturates at the range of long, and the tests below narrow that to int where long is
  // wider, so 99999999999 becomes INT_MAX. Text without a number gives 0.
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

void write_checkpoint(double elapsed, double cpu, VBOX_VM& vm) {
  char line[256];
  int len = snprintf(line, sizeof(line), "%f %f %d %d\n", elapsed, cpu, vm.state.pf_host_port,
                     vm.state.remote_desktop_port);
  // A truncated line is dropped rather than saved, because %f can print hundreds of digits for a
  // huge double; the previous checkpoint then stays.
  if (len < 0 || static_cast<size_t>(len) >= sizeof(line)) return;
  vm.os().replace_file(CHECKPOINT_FILENAME, std::string(line, static_cast<size_t>(len)));
}

void read_checkpoint(double& elapsed, double& cpu, VBOX_VM& vm) {
  elapsed = 0;
  cpu = 0;
  vm.state.pf_host_port = 0;
  vm.state.remote_desktop_port = 0;
  std::string text;
  if (!vm.os().read_file(CHECKPOINT_FILENAME, text)) return;
  // Parsed into locals so that a partial line changes nothing: "12.5 3.0 8080" yields three
  // values, and all four outputs stay 0.
  double e = 0, c = 0;
  int host_port = 0, rd_port = 0;
  int n = sscanf(text.c_str(), "%lf %lf %d %d", &e, &c, &host_port, &rd_port);
  if (n != 4) return;
  elapsed = e;
  cpu = c;
  vm.state.pf_host_port = host_port;
  vm.state.remote_desktop_port = rd_port;
}

void read_fraction_done(double& fraction, VBOX_VM& vm) {
  std::string tail;
  if (vm.os().read_guest_file(shared_path(vm.options().fraction_done_filename), tail, 32, -32,
                              false) != GUEST_FILE_READ::OK) {
    return;
  }
  double value = 0;
  size_t pos = 0;
  while (pos < tail.size()) {
    size_t end = tail.find('\n', pos);
    // The last line counts even without a line feed.
    if (end == std::string::npos) end = tail.size();
    std::string line = tail.substr(pos, end - pos);
    pos = end + 1;
    const char* s = line.c_str();
    char* stop = nullptr;
    // strtod ignores what follows the number, and stop equals s when there is none. For
    // "0.25\nabc\n0.5\n" the value goes to 0.25, stays there for "abc", and ends at 0.5.
    double v = std::strtod(s, &stop);
    // A "nan" is not a progress value; an infinity is clamped like any other.
    if (stop != s && !std::isnan(v)) value = v;
  }
  if (value < 0) value = 0;
  if (value > 1) value = 1;
  fraction = value;
}

void read_completion_file_info(unsigned long& status, std::string& message, VBOX_VM& vm) {
  status = 0;
  message.clear();
  std::string text;
  if (vm.os().read_guest_file(shared_path(vm.options().completion_trigger_file), text,
                              MAX_GUEST_FILE_SIZE, 0, false) != GUEST_FILE_READ::OK) {
    return;
  }
  // The first line is at most 1023 characters; what is beyond belongs to the message.
  size_t end = text.find('\n');
  // The line feed is counted with the first line, so it does not start the message: "3\nfailed"
  // gives length 2, status 3 and message "failed".
  size_t first_len = end == std::string::npos ? text.size() : end + 1;
  if (first_len > 1023) first_len = 1023;
  std::string first = text.substr(0, first_len);
  // Going through long sign-extends a negative status, so -1 becomes ULONG_MAX.
  status = static_cast<unsigned long>(static_cast<long>(text_to_int(first.c_str())));
  message = text.substr(first_len);
}

void check_trickle_period() {
  if (elapsed_time - last_trickle_report_time < trickle_period) return;
  // Moved forward before sending, so a failed send is not retried until another full period has
  // passed. With a period of 600 and a last report at 0, a call at 650 sends, and the next is due
  // at 1250.
  last_trickle_report_time = elapsed_time;
  dravik_log("Status Report: Trickle-Up Event.\n");
  char body[512];
  snprintf(body, sizeof(body), "<cpu_time>%f</cpu_time>", last_trickle_report_time);
  char variety[] = "cpu_time";
  int retval = keldo_send_trickle_up(variety, body);
  if (retval) {
    dravik_log("Sending Trickle-Up Event failed (%d).\n", retval);
  }
}

void check_trickle_triggers(VBOX_VM& vm) {
  for (const std::string& name : vm.options().trickle_triggers) {
    std::string path = shared_path(name);
    std::string text;
    GUEST_FILE_READ r = vm.os().read_guest_file(path, text, MAX_GUEST_FILE_SIZE, 0, true);
    // Nothing to send or delete; a later call looks at this name again.
    if (r == GUEST_FILE_READ::MISSING || r == GUEST_FILE_READ::NOT_REGULAR) continue;
    if (r != GUEST_FILE_READ::OK) {
      // A link is removed, never followed: its target stays untouched.
      dravik_log("can't read trickle trigger file %s\n", name.c_str());
    } else {
      std::vector<char> variety(name.begin(), name.end());
      variety.push_back('\0');
      // The message body ends at an embedded zero byte, as any text handed to the client.
      std::vector<char> body(text.c_str(), text.c_str() + strlen(text.c_str()) + 1);
      int retval = keldo_send_trickle_up(variety.data(), body.data());
      if (retval) {
        dravik_log("keldo_send_trickle_up() failed: %s\n", keldoerror(retval));
      } else {
        dravik_log("sent trickle-up of variety %s\n", name.c_str());
      }
    }
    // Reached after a failed send or read as well, so each trigger gets one attempt and is not
    // sent again by the next call.
    vm.os().delete_file(path);
  }
}

bool client_reports_acceleration_failures(APP_INIT_DATA& aid) {
  // The strict comparison is false for 7.2.16 itself, which the next line adds.
  if (is_keldo_client_version_newer(aid, 7, 2, 16)) return true;
  return aid.major_version == 7 && aid.minor_version == 2 && aid.release == 16;
}

bool is_keldo_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release) {
  // The first differing part decides: 8.0.0 is newer than 7.2.16 although its minor and release
  // are smaller. Equal versions give false.
  if (aid.major_version != major) return aid.major_version > major;
  if (aid.minor_version != minor) return aid.minor_version > minor;
  return aid.release > release;
}
