// CLIENT's side of the shared-memory channels and of the task's log. To the application: the
// heartbeat once a second and the queued control messages, one at a time as the channel takes
// them. From it: status reports (progress, CPU time, the VM process, bytes moved), trickle-up
// and upload notices, the graphics and remote-desktop announcements. From the log: the VM's
// state, the first line that can name a failure, and the lines worth an event.
#include <cstdio>
#include <cstring>

#include "standins/clientsim/client_task.h"
#include "standins/clientsim/messages.h"
#include "standins/clientsim/slot_files.h"
#include "support/filesys.h"

void CLIENT::send_heartbeat() {
  SHARED_MEM* m = block_.mem();
  if (!m || !heartbeat_on_ || !running()) return;
  m->heartbeat.send_msg_overwrite(heartbeat_message(network_off_).c_str());
  last_heartbeat_ = CLOCK::now();
}

void CLIENT::send_pending_control() {
  SHARED_MEM* m = block_.mem();
  if (!m || !running() || control_queue_.empty()) return;
  if (m->process_control.send_msg(control_queue_.front().text.c_str())) {
    control_queue_.pop_front();
  }
}

void CLIENT::drain_channels() {
  SHARED_MEM* m = block_.mem();
  if (!m) return;
  char buf[MSG_CHANNEL_SIZE];
  if (m->app_status.get_msg(buf)) take_status_report(buf);
  if (m->trickle_up.get_msg(buf)) take_trickle_notice(buf);
  if (m->graphics_info.get_msg(buf)) take_announcement(buf);
}

void CLIENT::take_status_report(const char* text) {
  STATUS_REPORT r;
  if (!parse_status_message(text, r)) return;
  result_.has_status_report = true;
  result_.last_report = r;
  result_.last_status_message = text;
  TIMELINE_ENTRY sample;
  sample.t = elapsed();
  sample.kind = "sample";
  sample.fraction = r.has_fraction_done ? r.fraction_done : result_.max_fraction_done;
  sample.cpu = r.current_cpu_time;
  timeline_.add(sample);
  if (r.has_fraction_done && r.fraction_done > result_.max_fraction_done) {
    result_.max_fraction_done = r.fraction_done;
  }
  if (r.other_pid != 0 && r.other_pid != result_.other_pid) {
    result_.other_pid = r.other_pid;
    event("the wrapper reports the VM process: pid " + std::to_string(r.other_pid));
  }
  if (r.bytes_sent != 0 || r.bytes_received != 0) {
    result_.bytes_sent = r.bytes_sent;
    result_.bytes_received = r.bytes_received;
  }
}

void CLIENT::take_trickle_notice(const char* text) {
  TRICKLE_NOTICE n = parse_trickle_notice(text);
  if (n.new_trickle_up) collect_trickle();
  if (n.new_upload_file) answer_upload_requests();
}

void CLIENT::take_announcement(const char* text) {
  ANNOUNCEMENT a;
  if (!parse_announcement(text, a)) return;
  if (!a.web_graphics_url.empty()) {
    result_.web_graphics_url = a.web_graphics_url;
    event("web graphics at " + a.web_graphics_url);
  }
  if (!a.remote_desktop_addr.empty()) {
    result_.remote_desktop_addr = a.remote_desktop_addr;
    event("remote desktop at " + a.remote_desktop_addr);
  }
}

void CLIENT::collect_trickle() {
  // Taken out of the way first, so that a trickle written meanwhile is not lost with it.
  std::string path = slot_ + "/" + TRICKLE_UP_FILENAME;
  std::string taken = path + ".collected";
  if (rename(path.c_str(), taken.c_str()) != 0) {
    event("trickle-up notice, but there is no trickle_up.xml");
    return;
  }
  std::string text;
  TRICKLE t;
  bool ok = read_small_file(taken, text) && parse_trickle_text(text, t);
  unlink(taken.c_str());
  if (!ok) {
    event("trickle-up notice, but trickle_up.xml has no <variety> line");
    return;
  }
  event("trickle-up '" + t.variety + "' (" + std::to_string(t.body.size()) + " bytes)" +
        (t.body.empty() ? "" : ": " + first_line_preview(t.body, 60)));
  mark("trickle", t.variety);
  result_.trickles.push_back(std::move(t));
}

void CLIENT::answer_upload_requests() {
  // The client "uploads" at once and reports success, as a reachable project server would.
  std::vector<std::string> names;
  DirScanner scanner(slot_);
  std::string name;
  while (scanner.scan(name)) {
    if (name.rfind(UPLOAD_FILE_REQ_PREFIX, 0) == 0) names.push_back(name);
  }
  for (const auto& n : names) {
    std::string logical = n.substr(std::strlen(UPLOAD_FILE_REQ_PREFIX));
    std::string status = slot_ + "/" + UPLOAD_FILE_STATUS_PREFIX + logical;
    if (FILE* f = std::fopen(status.c_str(), "w")) {
      std::fputs("<status>0</status>\n", f);
      std::fclose(f);
    }
    unlink((slot_ + "/" + n).c_str());
    event("upload of '" + logical + "' requested: reported as done");
  }
  if (!names.empty() && block_.mem()) {
    block_.mem()->trickle_down.send_msg_overwrite("<upload_file_status/>\n");
  }
}

void CLIENT::follow_log() {
  last_log_poll_ = CLOCK::now();
  std::vector<std::string> lines;
  log_->poll(lines);
  for (const auto& line : lines) {
    std::string state;
    if (vm_state_from_log_line(line, state) && state != vm_state_) {
      vm_state_ = state;
      mark("vm", state);
      if (state == "checkpointing") mark("snapshot", strip_log_prefix(line));
      if (state == "restoring") mark("restore", strip_log_prefix(line));
    }
    if (first_cause_line_.empty() && is_cause_line(line))
      first_cause_line_ = strip_log_prefix(line);
    if (opts_.verbose || (is_notable_log_line(line) && !is_expected_noise(line))) {
      event("log: " + strip_log_prefix(line));
    }
  }
}
