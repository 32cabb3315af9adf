#include "dravik/task/job_state.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dravik/log.h"
#include "runtime/app_ipc.h"
#include "support/error_numbers.h"
#include "support/util.h"

namespace {

std::string shared_path(const std::string& name) { return "shared/" + name; }

// Bytes of the progress file's end that hold the progress.
constexpr long kProgressTail = 32;
// Lines that say a progress value was refused, at most, in one run of the wrapper.
constexpr int kMaxRefusedProgressLines = 10;

// Says that the progress file's value `line` was ignored, unless it is the value said last,
// and no more than kMaxRefusedProgressLines times in a run.
void note_refused_progress(const TASK_OPTIONS& task, VBOX_VM& vm, const std::string& line) {
  VM_RUN_STATE::REFUSED_PROGRESS& r = vm.state.refused_progress;
  if (line == r.last_logged || r.lines >= kMaxRefusedProgressLines) return;
  r.last_logged = line;
  ++r.lines;
  dravik_log("ignoring progress '%s' in shared/%s: not a number from 0 to 1\n",
             log_value(line).c_str(), task.fraction_done_filename.c_str());
  if (r.lines == kMaxRefusedProgressLines) {
    dravik_log("further progress values that are ignored are not logged\n");
  }
}

// The exit status on a completion file's first line: a decimal int, an optional sign, blanks
// around it. An empty or blank line is 0. False for anything else and for a number out of
// int's range.
bool parse_completion_status(const std::string& line, int& status) {
  std::string text = line;
  strip_whitespace(text);
  status = 0;
  if (text.empty()) return true;
  size_t digits = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (digits == text.size()) return false;
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // from_chars takes a minus sign but no plus sign.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  int value = 0;
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  status = value;
  return true;
}

}  // namespace

void write_checkpoint(double elapsed, double cpu, VBOX_VM& vm) {
  char line[256];
  int len = snprintf(line, sizeof(line), "%f %f %d %d\n", elapsed, cpu, vm.state.pf_host_port,
                     vm.state.remote_desktop_port);
  if (len < 0 || static_cast<size_t>(len) >= sizeof(line)) return;
  vm.note_write_failure(
      CHECKPOINT_FILENAME,
      vm.os().replace_file(CHECKPOINT_FILENAME, std::string(line, static_cast<size_t>(len))));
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

namespace {

// The progress file's last bytes, and one byte before them as well: it tells whether the
// tail's first line is whole. A line cut by the tail's start is no value ("0.75" would read as
// 75, "0.10" as 0).
bool read_progress_tail(const TASK_OPTIONS& task, VBOX_VM& vm, std::string& tail) {
  return vm.os().read_guest_file(shared_path(task.fraction_done_filename), tail, kProgressTail + 1,
                                 -(kProgressTail + 1), false) == GUEST_FILE_READ::OK;
}

}  // namespace

void set_aside_stale_progress(const TASK_OPTIONS& task, VBOX_VM& vm) {
  if (task.fraction_done_filename.empty()) return;
  std::string tail;
  if (read_progress_tail(task, vm, tail)) vm.state.stale_progress_tail = tail;
}

void read_fraction_done(double& fraction, const TASK_OPTIONS& task, VBOX_VM& vm) {
  std::string tail;
  if (!read_progress_tail(task, vm, tail)) return;
  std::optional<std::string>& stale = vm.state.stale_progress_tail;
  if (stale) {
    if (tail == *stale) return;
    stale.reset();
  }
  size_t pos = 0;
  if (tail.size() > static_cast<size_t>(kProgressTail)) {
    pos = tail.find('\n');
    pos = pos == std::string::npos ? tail.size() : pos + 1;
  }
  bool found = false;
  double value = 0;
  std::string value_line, last_text;
  while (pos < tail.size()) {
    size_t end = tail.find('\n', pos);
    if (end == std::string::npos) end = tail.size();
    std::string line = tail.substr(pos, end - pos);
    pos = end + 1;
    strip_whitespace(line);
    const char* s = line.c_str();
    char* stop = nullptr;
    double v = std::strtod(s, &stop);
    if (stop != s) {
      found = true;
      value = v;
      value_line = line;
    } else if (!line.empty()) {
      last_text = line;
    }
  }
  if (!found) {
    // Text without a number says nothing about progress; an empty file is one being written.
    if (!last_text.empty()) note_refused_progress(task, vm, last_text);
    return;
  }
  // Outside 0..1, infinite or not a number: the guest's value makes no sense; the last good
  // one stands.
  if (!(value >= 0 && value <= 1)) {
    note_refused_progress(task, vm, value_line);
    return;
  }
  fraction = value;
}

bool completion_file_exists(const TASK_OPTIONS& task, VBOX_VM& vm) {
  return vm.os().file_exists(shared_path(task.completion_trigger_file));
}

bool read_completion_file_info(unsigned long& status, std::string& message,
                               const TASK_OPTIONS& task, VBOX_VM& vm) {
  status = 0;
  message.clear();
  std::string text;
  const std::string& name = task.completion_trigger_file;
  if (vm.os().read_guest_file(shared_path(name), text, MAX_GUEST_FILE_SIZE, 0, false) !=
      GUEST_FILE_READ::OK) {
    return true;
  }
  size_t end = text.find('\n');
  std::string first = text.substr(0, end);
  if (end != std::string::npos) message = text.substr(end + 1);
  int value = 0;
  if (first.size() > MAX_STATUS_LINE || !parse_completion_status(first, value)) {
    dravik_log(
        "ERROR: the first line of the completion trigger file %s, '%s', is not an exit status; "
        "the task fails with %d (%s).\n",
        name.c_str(), log_value(first).c_str(), BAD_COMPLETION_STATUS,
        keldoerror(BAD_COMPLETION_STATUS));
    value = BAD_COMPLETION_STATUS;
    status = static_cast<unsigned long>(static_cast<long>(value));
    return false;
  }
  status = static_cast<unsigned long>(static_cast<long>(value));
  return true;
}

void check_trickle_period(CLIENT& client, double elapsed, double period, double& last_report_time) {
  if (elapsed - last_report_time < period) return;
  last_report_time = elapsed;
  dravik_log("Status Report: Trickle-Up Event.\n");
  char body[512];
  snprintf(body, sizeof(body), "<cpu_time>%f</cpu_time>", last_report_time);
  int retval = client.send_trickle_up("cpu_time", body);
  if (retval) {
    dravik_log("Sending Trickle-Up Event failed (%d: %s).\n", retval, keldoerror(retval));
  }
}

bool guest_file_refused(VBOX_VM& vm, const std::string& name, const char* role) {
  std::string path = shared_path(name);
  std::string text;
  GUEST_FILE_READ r = vm.os().read_guest_file(path, text, 0, 0, false);
  if (r != GUEST_FILE_READ::LINK && r != GUEST_FILE_READ::NOT_REGULAR) {
    vm.state.refused_guest_files.erase(path);
    return false;
  }
  auto [it, first] = vm.state.refused_guest_files.try_emplace(path, r);
  if (first || it->second != r) {
    it->second = r;
    dravik_log("ignoring %s %s: it is %s, not a regular file\n", role, name.c_str(),
               r == GUEST_FILE_READ::LINK ? "a symbolic link" : "a directory or special file");
  }
  return true;
}

void check_trickle_triggers(const TASK_OPTIONS& task, CLIENT& client, VBOX_VM& vm) {
  for (const std::string& name : task.trickle_triggers) {
    std::string path = shared_path(name);
    std::string text;
    GUEST_FILE_READ r = vm.os().read_guest_file(path, text, MAX_GUEST_FILE_SIZE, 0, true);
    if (r == GUEST_FILE_READ::MISSING) continue;
    if (r == GUEST_FILE_READ::NOT_REGULAR) {
      if (!vm.state.refused_guest_files.count(path)) {
        dravik_log("can't read trickle trigger file %s\n", name.c_str());
      }
      guest_file_refused(vm, name, "trickle trigger file");
      continue;
    }
    vm.state.refused_guest_files.erase(path);
    if (r != GUEST_FILE_READ::OK) {
      // A link is removed, never followed: its target stays untouched.
      dravik_log("can't read trickle trigger file %s\n", name.c_str());
    } else {
      // The message body ends at an embedded zero byte, as any text handed to the client.
      int retval = client.send_trickle_up(name, std::string(text.c_str()));
      if (retval) {
        dravik_log("keldo_send_trickle_up() failed: %s\n", keldoerror(retval));
      } else {
        dravik_log("sent trickle-up of variety %s\n", name.c_str());
      }
    }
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
