// CLIENT's requests to the task, from three sources: the script's lines when their time comes,
// the terminal's keys, and "clientsim suspend|resume|quit|abort|status SLOT" on the control
// socket. Each becomes a control message queued for the application, a change of the heartbeat
// or of the preferences, or a signal to the wrapper (held back while no wrapper runs).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>

#include "standins/clientsim/client_task.h"
#include "standins/clientsim/init_fields.h"
#include "standins/clientsim/json.h"

// Performs every script line whose time has come, so several can run in one call: with lines at 5,
// 10 and 20 s, a call at 12 s performs the first two. next_action_ only moves forward, so no line
// runs twice, and a line waits for those before it in script_.
void CLIENT::run_due_actions() {
  if (!started_) return;
  double t = elapsed();
  while (next_action_ < script_.size() && script_[next_action_].at <= t) {
    const SCRIPT_ACTION& a = script_[next_action_++];
    perform(a, "script line " + std::to_string(a.line));
  }
  // Signals held back by signal_wrapper() go out once a wrapper runs. Testing running() each time
  // round also keeps the loop from ending up where a signal is put back and taken out again
  // without end. The action is copied because pop_front() destroys the element.
  while (running() && !deferred_kills_.empty()) {
    SCRIPT_ACTION a = deferred_kills_.front();
    deferred_kills_.pop_front();
    perform(a, "deferred");
  }
}

// The common path for script lines, keys and control-socket verbs; source only tells them apart in
// the events and the timeline.
void CLIENT::perform(const SCRIPT_ACTION& a, const std::string& source) {
  std::string what = describe_action(a);
  mark("request", what + " (" + source + ")");
  auto queue = [&](const std::string& msg) {
    control_queue_.push_back({msg, what});
    event("request (" + source + "): " + what);
  };
  switch (a.kind) {
    case ACTION_KIND::SUSPEND:
      // Set when the request is made, not when the application obeys; on_wrapper_exit() clears it,
      // so a restarted wrapper starts out as not suspended.
      suspended_ = true;
      queue("<suspend/>");
      break;
    case ACTION_KIND::RESUME:
      suspended_ = false;
      queue("<resume/>");
      break;
    case ACTION_KIND::QUIT:
      queue("<quit/>");
      break;
    case ACTION_KIND::ABORT:
      queue("<abort/>");
      break;
    case ACTION_KIND::NETWORK:
      network_off_ = !a.flag;
      event("request (" + source + "): " + what);
      // Only the network's return has a control message. Its loss is told by the heartbeat, which
      // carries network_off_, so one is sent now instead of at the next second.
      if (a.flag) control_queue_.push_back({"<network_available/>", what});
      send_heartbeat();
      break;
    case ACTION_KIND::HEARTBEAT:
      heartbeat_on_ = a.flag;
      event("request (" + source + "): " + what);
      if (!a.flag && aid_.client_pid != 0) {
        event(
            "note: init_data.xml names the client's process (client_pid), so the "
            "application watches that process instead of the heartbeats");
      }
      if (a.flag) send_heartbeat();
      break;
    case ACTION_KIND::PREFS:
      change_prefs(a, source);
      break;
    case ACTION_KIND::KILL:
      signal_wrapper(a, source, what);
      break;
  }
  // Sends at most one message, and only if the channel is free and a wrapper runs; the others stay
  // queued in their order.
  send_pending_control();
}

// The new preferences go into init_data.xml, and the application is told to read it again.
void CLIENT::change_prefs(const SCRIPT_ACTION& a, const std::string& source) {
  // The message is queued only after init_data.xml has been written, so the application is never
  // told to read again a file that still holds the old values.
  std::string error;
  if (apply_prefs(aid_, a.assignments, error) != 0) {
    event("prefs not changed: " + error);
    return;
  }
  // Worked out again before anything is shown, since an assignment may have changed a value that
  // has to be redacted.
  secrets_ = secrets_of(aid_);
  if (write_init_data(slot_ + "/" + INIT_DATA_FILE, aid_) != 0) {
    event(std::string("prefs not changed: cannot write init_data.xml: ") + std::strerror(errno));
    return;
  }
  std::string shown = "prefs";
  for (const auto& x : a.assignments) shown += " " + shown_assignment(x);
  control_queue_.push_back({"<reread_app_info/>", shown});
  event("request (" + source + "): " + shown);
}

void CLIENT::signal_wrapper(const SCRIPT_ACTION& a, const std::string& source,
                            const std::string& what) {
  // There is no process to signal between two runs, so the whole action is kept, and
  // run_due_actions() performs it again after the restart.
  if (!running()) {
    deferred_kills_.push_back(a);
    event("request (" + source + "): " + what + " (when the wrapper runs again)");
    return;
  }
  event("request (" + source + "): " + what + " to the wrapper (pid " +
        std::to_string(wrapper_->pid()) + ")");
  wrapper_->send_signal(a.signal);
}

namespace {

// The requests a key or "clientsim VERB SLOT" makes.
struct NAMED_REQUEST {
  char key;
  const char* word;
  ACTION_KIND kind;
};
// Searched by key in handle_key() and by word in serve_control(), so a new row serves both. The
// keys n and p are handled apart and have no word here.
constexpr NAMED_REQUEST kNamedRequests[] = {
    {'s', "suspend", ACTION_KIND::SUSPEND},
    {'r', "resume", ACTION_KIND::RESUME},
    {'q', "quit", ACTION_KIND::QUIT},
    {'a', "abort", ACTION_KIND::ABORT},
};

}  // namespace

void CLIENT::handle_key(char c) {
  // Does not go through perform(), as there are no assignments to apply: the application just
  // reads init_data.xml again as it stands in the slot.
  if (c == 'p') {
    control_queue_.push_back({"<reread_app_info/>", "re-read preferences"});
    event("request (key p): re-read preferences");
    send_pending_control();
    return;
  }
  SCRIPT_ACTION a;
  if (c == 'n') {
    a.kind = ACTION_KIND::NETWORK;
    // Toggles the network: flag means "on", so when it is off now (network_off_ true) the request
    // turns it on, and the other way round.
    a.flag = network_off_;
  } else {
    auto named = std::find_if(std::begin(kNamedRequests), std::end(kNamedRequests),
                              [c](const NAMED_REQUEST& r) { return r.key == c; });
    if (named == std::end(kNamedRequests)) return;
    a.kind = named->kind;
  }
  perform(a, std::string("key ") + c);
}

// Answers every request that is waiting, each with one reply. "status" is answered from this
// process alone and reaches neither the task nor the timeline.
void CLIENT::serve_control() {
  std::string request;
  while (control_.accept_request(request)) {
    if (request == "status") {
      control_.reply(live_status());
      continue;
    }
    auto named = std::find_if(std::begin(kNamedRequests), std::end(kNamedRequests),
                              [&](const NAMED_REQUEST& r) { return request == r.word; });
    if (named == std::end(kNamedRequests)) {
      control_.reply("error unknown request '" + request + "'\n");
      continue;
    }
    SCRIPT_ACTION a;
    a.kind = named->kind;
    perform(a, "clientsim " + request);
    // "sent" means queued here: the channel may still hold an earlier message, and with no wrapper
    // running the request waits for the next start.
    control_.reply("ok " + request + " sent to the task" +
                   (running() ? "" : " (it goes out when the wrapper runs again)") + "\n");
  }
}

// The status document "clientsim status SLOT" gets from a running client.
std::string CLIENT::live_status() const {
  JSON_DOCUMENT j;
  j["pid"] = static_cast<int>(getpid());
  j["elapsed"] = json_number(std::round(elapsed() * 10) / 10);
  j["wrapper_pid"] =
      running() ? JSON_DOCUMENT(static_cast<int>(wrapper_->pid())) : JSON_DOCUMENT(nullptr);
  // Seconds until the next start, or null when no restart is pending.
  j["restart_in"] = restart_pending_ ? json_number(restart_in()) : JSON_DOCUMENT(nullptr);
  j["vm_name"] = result_.vm_name;
  j["vm_state"] = vm_state_;
  j["suspended"] = suspended_;
  j["network_off"] = network_off_;
  const STATUS_REPORT& r = result_.last_report;
  bool has = result_.has_status_report;
  j["fraction_done"] =
      has && r.has_fraction_done ? json_number(r.fraction_done) : JSON_DOCUMENT(nullptr);
  j["cpu_time"] = has ? json_number(r.current_cpu_time) : JSON_DOCUMENT(nullptr);
  j["checkpoint_cpu_time"] = has ? json_number(r.checkpoint_cpu_time) : JSON_DOCUMENT(nullptr);
  j["restarts"] = result_.restarts;
  return json_text(j);
}
