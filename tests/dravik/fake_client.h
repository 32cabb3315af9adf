// A CLIENT for tests: the client's requests are plain fields a test sets (at once, or at a time
// of FAKE_HOST's clock with `host.at(seconds, [&] { client.quit = true; })`), the init data is
// a record the test fills, and what the task tells the client is recorded: the status reports,
// the checkpoints it was allowed and completed, the trickle-ups, the announced addresses.
// Nothing of the runtime is started or read.

#ifndef TESTS_DRAVIK_FAKE_CLIENT_H_
#define TESTS_DRAVIK_FAKE_CLIENT_H_

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dravik/client.h"
#include "runtime/app_ipc.h"
#include "support/error_numbers.h"

// One status report as the task sent it.
struct STATUS_REPORT {
  double cpu_time = 0;
  double checkpoint_cpu_time = 0;
  double fraction_done = 0;
  bool with_traffic = false;  // sent with the process id and the traffic totals
  int other_pid = 0;
  double bytes_sent = 0;
  double bytes_received = 0;

  bool operator==(const STATUS_REPORT&) const = default;
};

inline void PrintTo(const STATUS_REPORT& r, std::ostream* os) {
  *os << "{cpu " << r.cpu_time << ", checkpoint cpu " << r.checkpoint_cpu_time << ", fraction "
      << r.fraction_done;
  if (r.with_traffic) {
    *os << ", pid " << r.other_pid << ", sent " << r.bytes_sent << ", received "
        << r.bytes_received;
  }
  *os << "}";
}

// A progress report without traffic.
inline STATUS_REPORT progress_report(double cpu, double checkpoint_cpu, double fraction) {
  return {cpu, checkpoint_cpu, fraction};
}
// A report with the process id and the traffic totals.
inline STATUS_REPORT traffic_report(double cpu, double checkpoint_cpu, double fraction, int pid,
                                    double sent, double received) {
  return {cpu, checkpoint_cpu, fraction, true, pid, sent, received};
}

struct TRICKLE_UP {
  std::string variety;
  std::string body;
  bool operator==(const TRICKLE_UP&) const = default;
};

inline void PrintTo(const TRICKLE_UP& t, std::ostream* os) {
  *os << "{" << t.variety << ": " << t.body << "}";
}

class FAKE_CLIENT : public CLIENT {
 public:
  // ---- Scripted: what the client asks and tells.
  int start_result = 0;  // what `start` returns (ERR_FILE_MISSING: init data missing)
  bool is_standalone = false;
  APP_INIT_DATA init_data;  // what `get_init_data` and `reread_init_data` copy
  bool quit = false;
  bool abort = false;
  bool heartbeat_lost_ = false;  // the client found dead
  bool suspend = false;
  bool suspend_network = false;
  bool preferences_changed = false;  // cleared when the task takes it
  // `time_to_checkpoint` answers this; a completed checkpoint clears it, as the runtime starts
  // its countdown to the next one then (a test allows the next one when it wants it).
  bool allow_checkpoints = false;
  int trickle_result = 0;  // what `send_trickle_up` returns

  // When set, the status channel holds one report until the test takes it (`take_report`), as
  // the client's shared memory does between two of its reads: a report sent meanwhile is
  // refused (ERR_WRITE). Unset, the client takes every report at once.
  bool hold_reports = false;

  // ---- Recorded: what the task did.
  std::vector<STATUS_REPORT> reports;  // every report the channel took, in order
  int starts = 0;
  int rereads = 0;              // `reread_init_data` calls
  int checkpoints_allowed = 0;  // yes answers of `time_to_checkpoint` (each opens a
                                // critical section that a completed one closes)
  int checkpoints_completed = 0;
  std::vector<TRICKLE_UP> trickles;  // every trickle-up sent (also the refused ones)
  std::vector<std::string> web_graphics_urls;
  std::vector<std::string> remote_desktop_addrs;

  // The report on the channel, taken off it; none when the channel is empty.
  std::optional<STATUS_REPORT> take_report() {
    std::optional<STATUS_REPORT> r = on_channel_;
    on_channel_.reset();
    return r;
  }
  // The reports that carry the traffic totals.
  std::vector<STATUS_REPORT> traffic_reports() const {
    std::vector<STATUS_REPORT> out;
    for (const STATUS_REPORT& r : reports) {
      if (r.with_traffic) out.push_back(r);
    }
    return out;
  }

  int start() override {
    ++starts;
    return start_result;
  }
  void get_init_data(APP_INIT_DATA& aid) override { aid.copy(init_data); }
  void reread_init_data(APP_INIT_DATA& aid) override {
    ++rereads;
    aid.copy(init_data);
  }
  bool standalone() override { return is_standalone; }

  bool quit_requested() override { return quit; }
  bool abort_requested() override { return abort; }
  bool heartbeat_lost() override { return heartbeat_lost_; }
  bool suspended() override { return suspend; }
  bool network_suspended() override { return suspend_network; }
  bool take_preferences_changed() override {
    bool changed = preferences_changed;
    preferences_changed = false;
    return changed;
  }
  void read_messages() override {}

  int report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) override {
    return send(progress_report(cpu_time, checkpoint_cpu_time, fraction_done));
  }
  int report_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                        int other_pid, double bytes_sent, double bytes_received) override {
    return send(traffic_report(cpu_time, checkpoint_cpu_time, fraction_done, other_pid, bytes_sent,
                               bytes_received));
  }
  bool time_to_checkpoint() override {
    if (allow_checkpoints) ++checkpoints_allowed;
    return allow_checkpoints;
  }
  void checkpoint_completed() override {
    ++checkpoints_completed;
    allow_checkpoints = false;
  }
  int send_trickle_up(const std::string& variety, const std::string& body) override {
    trickles.push_back({variety, body});
    return trickle_result;
  }
  void announce_web_graphics_url(const std::string& url) override {
    web_graphics_urls.push_back(url);
  }
  void announce_remote_desktop_addr(const std::string& addr) override {
    remote_desktop_addrs.push_back(addr);
  }

  // No test ends its own process.
  [[noreturn]] void finish(int) override { std::abort(); }
  [[noreturn]] void exit(int) override { std::abort(); }

 private:
  int send(const STATUS_REPORT& r) {
    if (hold_reports) {
      if (on_channel_) return ERR_WRITE;
      on_channel_ = r;
    }
    reports.push_back(r);
    return 0;
  }
  std::optional<STATUS_REPORT> on_channel_;
};

#endif  // TESTS_DRAVIK_FAKE_CLIENT_H_
