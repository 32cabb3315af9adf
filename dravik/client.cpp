// The real client: the keldo runtime's calls and its published requests.

#include "dravik/client.h"

#include <vector>

#include "runtime/app_ipc.h"
#include "runtime/keldo_api.h"

namespace {

// The runtime takes texts as writable C strings.
std::vector<char> c_text(const std::string& s) {
  std::vector<char> v(s.begin(), s.end());
  // A std::string's range leaves out its terminator, so it is added here: "ab" becomes 3 bytes,
  // and an empty string 1 byte, which keeps `data()` a valid C string.
  v.push_back('\0');
  return v;
}

// Keeps no state of its own: requests are read from the runtime's global `keldo_status` at each
// ask, so a second instance would see and clear the same flags.
class KELDO_CLIENT : public CLIENT {
 public:
  int start() override {
    KELDO_OPTIONS options;  // every field 0
    options.slot_owner = 1;
    options.watch_client = 1;
    options.handle_control_msgs = 1;
    // One wake-up per tick: the runtime's ticks run in this thread's sleeps.
    options.single_loop = 1;
    return keldo_init_options(&options);
  }
  void get_init_data(APP_INIT_DATA& aid) override { keldo_get_init_data_p(&aid); }
  void reread_init_data(APP_INIT_DATA& aid) override {
    // Parsing comes first because it refreshes the runtime's copy; the other way round `aid` would
    // get the old preferences.
    keldo_parse_init_data_file();
    keldo_get_init_data_p(&aid);
  }
  bool standalone() override { return keldo_is_standalone() != 0; }

  // Reading leaves the flag set, so the request shows again at the next ask, unlike
  // `take_preferences_changed`.
  bool quit_requested() override { return keldo_status.quit_requested != 0; }
  bool abort_requested() override { return keldo_status.abort_requested != 0; }
  bool heartbeat_lost() override { return keldo_status.heartbeat_lost != 0; }
  bool suspended() override { return keldo_status.suspended != 0; }
  bool network_suspended() override { return keldo_status.suspend_network != 0; }
  bool take_preferences_changed() override {
    if (!keldo_status.reread_app_info) return false;
    // Cleared before the caller rereads the init data, so a change announced during that reread
    // sets the flag anew and gives another true.
    keldo_status.reread_app_info = 0;
    return true;
  }
  void read_messages() override { keldo_run_due_ticks(); }

  int report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) override {
    return keldo_report_app_status(cpu_time, checkpoint_cpu_time, fraction_done);
  }
  int report_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                        int other_pid, double bytes_sent, double bytes_received) override {
    return keldo_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, other_pid,
                                       bytes_sent, bytes_received);
  }
  bool time_to_checkpoint() override { return keldo_time_to_checkpoint() != 0; }
  void checkpoint_completed() override { keldo_checkpoint_completed(); }
  int send_trickle_up(const std::string& variety, const std::string& body) override {
    // Both buffers are freed on return, so the pointers hold only for the length of the call.
    std::vector<char> v = c_text(variety);
    std::vector<char> b = c_text(body);
    return keldo_send_trickle_up(v.data(), b.data());
  }
  void announce_web_graphics_url(const std::string& url) override {
    std::vector<char> text = c_text(url);
    keldo_web_graphics_url(text.data());
  }
  void announce_remote_desktop_addr(const std::string& addr) override {
    std::vector<char> text = c_text(addr);
    keldo_remote_desktop_addr(text.data());
  }

  [[noreturn]] void finish(int status) override { keldo_finish(status); }
  [[noreturn]] void exit(int status) override { keldo_exit(status); }
};

}  // namespace

CLIENT& real_client() {
  // Built at the first call, so use does not depend on the order of static initialisation across
  // files.
  static KELDO_CLIENT client;
  return client;
}
