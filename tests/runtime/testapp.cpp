// A tiny application of the runtime, driven by its command line, for the runtime's tests.
//
//   keldo_testapp MODE VERB...
//
// MODE selects the start-up: "wrapper" (slot_owner, watch_client, handle_control_msgs),
// "loop" (the same plus single_loop: the wrapper's options), "init" (keldo_init), "parallel"
// (keldo_init_parallel), or "opts=XXXXXXXX[X]" (eight or nine 0/1 digits, the KELDO_OPTIONS
// fields in order). The verbs then run in order; their
// results go to standard output, one line each, flushed (standard error goes to the slot's
// log). Times are CLOCK_MONOTONIC seconds, comparable with the test's own clock.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/app_ipc.h"
#include "runtime/keldo_api.h"
#include "runtime/keldo_internal.h"
#include "support/util.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return parts;
    start = p + 1;
  }
}

std::string status_line() {
  char buf[512];
  snprintf(buf, sizeof(buf),
           "status suspended=%d quit=%d abort=%d reread=%d heartbeat_lost=%d "
           "suspend_network=%d wss=%g max_wss=%g",
           keldo_status.suspended.load(), keldo_status.quit_requested.load(),
           keldo_status.abort_requested.load(), keldo_status.reread_app_info.load(),
           keldo_status.heartbeat_lost.load(), keldo_status.suspend_network.load(),
           keldo_status.wss.load(), keldo_status.max_wss.load());
  return buf;
}

int start(const std::string& mode) {
  if (mode == "init") return keldo_init();
  if (mode == "parallel") return keldo_init_parallel();
  KELDO_OPTIONS opt;
  if (mode == "wrapper" || mode == "loop") {
    opt.slot_owner = opt.watch_client = opt.handle_control_msgs = 1;
    opt.single_loop = mode == "loop";
  } else if (mode.compare(0, 5, "opts=") == 0 && (mode.size() == 13 || mode.size() == 14)) {
    int* fields[] = {&opt.reserved_flag,       &opt.slot_owner,          &opt.watch_client,
                     &opt.handle_control_msgs, &opt.auto_status_reports, &opt.act_on_control,
                     &opt.fork_worker,         &opt.manage_descendants,  &opt.single_loop};
    for (size_t i = 0; i + 5 < mode.size(); i++) *fields[i] = mode[5 + i] == '1';
  } else {
    fprintf(stderr, "unknown mode %s\n", mode.c_str());
    exit(2);
  }
  return keldo_init_options(&opt);
}

// Prints every change of keldo_status for the given seconds.
void watch(double seconds) {
  std::string last;
  double end = now() + seconds;
  while (now() < end) {
    std::string line = status_line();
    if (line != last) {
      out("%s t=%.3f", line.c_str(), now());
      last = line;
    }
    usleep(5000);
  }
}

void run_verb(const std::string& verb) {
  std::vector<std::string> a = split(verb, ':');
  const std::string& v = a[0];
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  auto num = [&](size_t i) { return atof(arg(i).c_str()); };
  // Everything after the verb, colons included.
  auto rest = [&]() { return a.size() > 1 ? verb.substr(v.size() + 1) : std::string(); };

  if (v == "sleep") {
    keldo_sleep(num(1));
  } else if (v == "watch") {
    watch(num(1));
  } else if (v == "await") {
    // As the wrapper's loop waits: sleeps of a second that end early on a request; each
    // change of keldo_status is printed when the sleep ends.
    std::string last;
    double end = now() + num(1);
    while (now() < end) {
      int woken = keldo_sleep_until_request(1);
      std::string line = status_line();
      if (line != last) {
        out("%s woken=%d t=%.3f", line.c_str(), woken, now());
        last = line;
      }
    }
  } else if (v == "threads") {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    struct sigaction sa;
    sigaction(SIGALRM, nullptr, &sa);
    out("threads %d alarm_handler=%d", n, sa.sa_handler != SIG_DFL);
  } else if (v == "timer_stack") {
    // The timer thread's stack as the system gave it, and the size the runtime asks for.
    size_t size = 0;
    void* base = nullptr;
    pthread_attr_t attr;
    if (pthread_getattr_np(keldo_rt::state.timer_thread_handle, &attr) == 0) {
      pthread_attr_getstack(&attr, &base, &size);
      pthread_attr_destroy(&attr);
    }
    out("timer_stack %zu asked %zu", size, keldo_rt::TIMER_STACK_SIZE);
  } else if (v == "sleep_ticks") {
    // A line after every keldo_sleep of 0.1 s: shows whether the runtime holds the loop.
    double end = now() + num(1);
    while (now() < end) {
      keldo_sleep(0.1);
      out("tick t=%.3f", now());
    }
  } else if (v == "status") {
    out("%s", status_line().c_str());
  } else if (v == "info") {
    APP_INIT_DATA aid;
    keldo_get_init_data_p(&aid);
    out("info standalone=%d time_until_checkpoint=%d shm=%d wu_name=%s", keldo_is_standalone(),
        keldo_rt::state.time_until_checkpoint.load(), app_client_shm != nullptr, aid.wu_name);
  } else if (v == "report") {
    out("report %d", keldo_report_app_status(num(1), num(2), num(3)));
  } else if (v == "report_aux") {
    out("report %d",
        keldo_report_app_status_aux(num(1), num(2), num(3), atoi(arg(4).c_str()), num(5), num(6)));
  } else if (v == "fraction") {
    keldo_fraction_done(num(1));
  } else if (v == "network") {
    keldo_network_usage(num(1), num(2));
  } else if (v == "checkpoints") {
    // Takes every checkpoint the runtime allows during the given seconds.
    double end = now() + num(1);
    while (now() < end) {
      if (keldo_time_to_checkpoint()) {
        out("checkpoint t=%.3f", now());
        keldo_checkpoint_completed();
        out("checkpoint done");
      }
      usleep(20000);
    }
  } else if (v == "time_to_checkpoint") {
    out("time_to_checkpoint %d", keldo_time_to_checkpoint());
  } else if (v == "checkpoint_completed") {
    keldo_checkpoint_completed();
    out("checkpoint_completed");
  } else if (v == "begin_cs") {
    keldo_begin_critical_section();
  } else if (v == "end_cs") {
    keldo_end_critical_section();
    out("end_cs t=%.3f", now());
  } else if (v == "min_ckpt") {
    keldo_set_min_checkpoint_period(atoi(arg(1).c_str()));
    out("time_until_checkpoint %d", keldo_rt::state.time_until_checkpoint.load());
  } else if (v == "trickle") {
    std::string variety = arg(1), text = arg(2);
    out("trickle %d", keldo_send_trickle_up(variety.data(), text.data()));
  } else if (v == "graphics") {
    std::string url = rest();
    keldo_web_graphics_url(url.data());
  } else if (v == "graphics_long") {
    std::string url(atoi(arg(1).c_str()), 'g');
    keldo_web_graphics_url(url.data());
  } else if (v == "rdp") {
    std::string addr = rest();
    keldo_remote_desktop_addr(addr.data());
  } else if (v == "upload") {
    std::string name = arg(1);
    out("upload %d", keldo_upload_file(name));
  } else if (v == "upload_status") {
    // Waits up to the given seconds for a status of the named upload.
    std::string name = arg(1);
    double end = now() + num(2);
    int status = keldo_upload_status(name);
    while (status == -161 && now() < end) {
      usleep(20000);
      status = keldo_upload_status(name);
    }
    out("upload_status %d", status);
  } else if (v == "trickle_down") {
    char buf[256] = "";
    double end = now() + num(1);
    bool got = keldo_receive_trickle_down(buf, sizeof(buf));
    while (!got && now() < end) {
      usleep(20000);
      got = keldo_receive_trickle_down(buf, sizeof(buf));
    }
    out("trickle_down %d %s", got, buf);
  } else if (v == "elapsed") {
    out("elapsed %.1f", keldo_elapsed_time());
  } else if (v == "finish") {
    keldo_finish(atoi(arg(1).c_str()));
  } else if (v == "finish_msg") {
    keldo_finish_message(atoi(arg(1).c_str()), arg(2).c_str(), arg(3) == "notice");
  } else if (v == "temp_exit") {
    int r = keldo_temporary_exit(atoi(arg(1).c_str()), a.size() > 2 ? arg(2).c_str() : nullptr,
                                 arg(3) == "notice");
    out("temp_exit %d", r);
  } else if (v == "crash") {
    raise(SIGSEGV);
  } else if (v == "abort") {
    abort();
  } else if (v == "sigpipe") {
    raise(SIGPIPE);
    out("alive");
  } else if (v == "ticks") {
    // A line every 0.1 s of work: shows whether the runtime holds the worker.
    double end = now() + num(1);
    while (now() < end) {
      out("tick t=%.3f", now());
      usleep(100000);
    }
  } else if (v == "busy") {
    double end = now() + num(1);
    volatile double x = 0;
    while (now() < end) x = x + 1;
  } else if (v == "print") {
    out("%s", rest().c_str());
  } else {
    out("unknown verb %s", v.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: keldo_testapp MODE VERB...\n");
    return 2;
  }
  int retval = start(argv[1]);
  out("started %d t=%.3f", retval, now());
  for (int i = 2; i < argc; i++) run_verb(argv[i]);
  out("end of verbs");
  return 0;
}
