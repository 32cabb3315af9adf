// taskapp: a small application on the runtime that stands where the wrapper stands, for
// clientsim's tests. It starts the runtime with the wrapper's options (the runtime only
// publishes the client's requests), reacts to them the way the wrapper does, and writes every
// request it sees as a line of "taskapp_events.txt" in the slot, so a test can check that
// each request reached keldo_status.
//
//   taskapp [--work SECONDS] [--status N] [--trickle VARIETY BODY]... [--graphics URL]
//           [--rdp ADDR] [--other-pid N] [--bytes SENT RECEIVED]
//           [--temporary-exits N DELAY [REASON]] [--exit-without-finish N] [--ignore-quit]
//
// --work: report progress for that many unsuspended seconds, then keldo_finish(--status).
// --temporary-exits: the first N runs in this slot leave with keldo_temporary_exit at once.
// --exit-without-finish: the first N runs leave with exit code 0 and no marker file.
// Requests: quit or a lost client -> temporary exit 86400 (unless --ignore-quit); abort ->
// finish 194. Each run starts with the line "run N at SECONDS" (wall-clock time), and adds its
// process id to "taskapp_pids", so a test can make sure no run outlives it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/app_ipc.h"
#include "runtime/keldo_api.h"
#include "support/util.h"

namespace {

void note(const std::string& line) {
  if (FILE* f = std::fopen("taskapp_events.txt", "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

int count_runs() {
  int runs = 0;
  if (FILE* f = std::fopen("taskapp_runs", "r")) {
    if (std::fscanf(f, "%d", &runs) != 1) runs = 0;
    std::fclose(f);
  }
  runs++;
  if (FILE* f = std::fopen("taskapp_runs", "w")) {
    std::fprintf(f, "%d\n", runs);
    std::fclose(f);
  }
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  double work = 3;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> trickles;
  std::string graphics, rdp;
  int other_pid = 0;
  double sent = 0, received = 0;
  int temporary_exits = 0, temporary_delay = 0;
  std::string temporary_reason;
  int exits_without_finish = 0;
  bool ignore_quit = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--work") work = std::atof(next().c_str());
    else if (a == "--status") status = std::atoi(next().c_str());
    else if (a == "--trickle") {
      std::string v = next();
      trickles.emplace_back(v, next());
    } else if (a == "--graphics") graphics = next();
    else if (a == "--rdp") rdp = next();
    else if (a == "--other-pid") other_pid = std::atoi(next().c_str());
    else if (a == "--bytes") {
      sent = std::atof(next().c_str());
      received = std::atof(next().c_str());
    } else if (a == "--temporary-exits") {
      temporary_exits = std::atoi(next().c_str());
      temporary_delay = std::atoi(next().c_str());
      if (i + 1 < argc && argv[i + 1][0] != '-') temporary_reason = next();
    } else if (a == "--exit-without-finish") {
      exits_without_finish = std::atoi(next().c_str());
    } else if (a == "--ignore-quit") {
      ignore_quit = true;
    }
  }

  KELDO_OPTIONS options;
  options.slot_owner = 1;
  options.watch_client = 1;
  options.handle_control_msgs = 1;
  keldo_init_options(&options);
  int run = count_runs();
  if (FILE* f = std::fopen("taskapp_pids", "a")) {
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
  }
  char when[64];
  std::snprintf(when, sizeof when, " at %.3f", dtime());
  note("run " + std::to_string(run) + (keldo_is_standalone() ? " standalone" : " attached") + when);
  if (run <= temporary_exits) {
    keldo_temporary_exit(temporary_delay, temporary_reason.empty() ? nullptr : temporary_reason.c_str());
  }
  if (run <= exits_without_finish) keldo_exit(0);

  if (!graphics.empty()) keldo_web_graphics_url(graphics.data());
  if (!rdp.empty()) keldo_remote_desktop_addr(rdp.data());

  double done = 0;
  int last_suspended = 0, last_network = 0;
  bool quit_noted = false;
  size_t next_trickle = 0;
  for (int tick = 0;; tick++) {
    if (keldo_status.heartbeat_lost) {
      note("heartbeat_lost");
      keldo_temporary_exit(86400);
    }
    if (keldo_status.quit_requested && !quit_noted) {
      note("quit");
      quit_noted = true;
      if (!ignore_quit) keldo_temporary_exit(86400);
    }
    if (keldo_status.abort_requested) {
      note("abort");
      keldo_finish(194);
    }
    int s = keldo_status.suspended;
    if (s != last_suspended) note(s ? "suspended" : "resumed");
    last_suspended = s;
    int n = keldo_status.suspend_network;
    if (n != last_network) note(n ? "network suspended" : "network available");
    last_network = n;
    if (keldo_status.reread_app_info) {
      keldo_status.reread_app_info = 0;
      keldo_parse_init_data_file();
      APP_INIT_DATA aid;
      keldo_get_init_data(aid);
      char line[128];
      std::snprintf(line, sizeof line, "reread cpu_usage_limit=%g checkpoint_period=%g",
                    aid.global_prefs.cpu_usage_limit, aid.checkpoint_period);
      note(line);
    }
    // One trickle at a time: the next only once the client has collected the last one.
    if (next_trickle < trickles.size() && access(TRICKLE_UP_FILENAME, F_OK) != 0) {
      auto& t = trickles[next_trickle++];
      keldo_send_trickle_up(t.first.data(), t.second.data());
    }
    if (!s) done += 0.1;
    double fraction = work > 0 ? done / work : 1;
    if (fraction > 1) fraction = 1;
    if (tick % 5 == 0) {
      keldo_report_app_status_aux(done, done / 2, fraction, other_pid, sent, received);
    }
    if (done >= work && next_trickle >= trickles.size() && access(TRICKLE_UP_FILENAME, F_OK) != 0) {
      note("finish " + std::to_string(status));
      keldo_finish(status);
    }
    keldo_sleep(0.1);
  }
}
