// The user's global preferences ("<global_preferences>" in "init_data.xml"), with venues
// (per-location sets of preferences) and per-day time windows.
//
// Plain records; one thread at a time.

#ifndef RUNTIME_PREFS_H_
#define RUNTIME_PREFS_H_

class XML_PARSER;
class MIOFILE;

// A window of hours in a day; present when given.
struct TIME_SPAN {
  bool present = false;
  double start_hour = 0;
  double end_hour = 0;
};

// One entry per day of the week, index = day_of_week (0..6).
struct WEEK_PREFS {
  TIME_SPAN days[7];
  void clear() { *this = WEEK_PREFS(); }
};

// A daily window plus per-day exceptions.
struct TIME_PREFS : TIME_SPAN {
  WEEK_PREFS week;
  void clear() { *this = TIME_PREFS(); }
};

// One flag per preference: set for each preference read.
struct GLOBAL_PREFS_MASK {
  bool battery_charge_min_pct = false;
  bool battery_max_temperature = false;
  bool confirm_before_connecting = false;
  bool cpu_scheduling_period_minutes = false;
  bool cpu_usage_limit = false;
  bool daily_xfer_limit_mb = false;
  bool daily_xfer_period_days = false;
  bool disk_interval = false;
  bool disk_max_used_gb = false;
  bool disk_max_used_pct = false;
  bool disk_min_free_gb = false;
  bool dont_verify_images = false;
  bool end_hour = false;
  bool hangup_if_dialed = false;
  bool idle_time_to_run = false;
  bool leave_apps_in_memory = false;
  bool max_bytes_sec_down = false;
  bool max_bytes_sec_up = false;
  bool max_ncpus = false;
  bool max_ncpus_pct = false;
  bool net_end_hour = false;
  bool net_start_hour = false;
  bool network_wifi_only = false;
  bool ram_max_used_busy_frac = false;
  bool ram_max_used_idle_frac = false;
  bool run_if_user_active = false;
  bool run_gpu_if_user_active = false;
  bool run_on_batteries = false;
  bool start_hour = false;
  bool suspend_cpu_usage = false;
  bool suspend_if_no_recent_input = false;
  bool vm_max_used_frac = false;
  bool work_buf_additional_days = false;
  bool work_buf_min_days = false;

  void clear() { *this = GLOBAL_PREFS_MASK(); }
};

struct GLOBAL_PREFS {
  double mod_time;
  double battery_charge_min_pct;
  double battery_max_temperature;
  bool confirm_before_connecting;
  double cpu_scheduling_period_minutes;
  TIME_PREFS cpu_times;  // start_hour, end_hour and day entries
  double cpu_usage_limit;
  double daily_xfer_limit_mb;
  int daily_xfer_period_days;
  double disk_interval;
  double disk_max_used_gb;
  double disk_max_used_pct;
  double disk_min_free_gb;
  bool dont_verify_images;
  bool hangup_if_dialed;
  double idle_time_to_run;
  bool leave_apps_in_memory;
  double max_bytes_sec_down;
  double max_bytes_sec_up;
  int max_ncpus;  // tag max_cpus
  double max_ncpus_pct;
  TIME_PREFS net_times;  // net_start_hour, net_end_hour and day entries
  bool network_wifi_only;
  double ram_max_used_busy_frac;  // tag ram_max_used_busy_pct / 100
  double ram_max_used_idle_frac;  // tag ram_max_used_idle_pct / 100
  bool run_gpu_if_user_active;
  bool run_if_user_active;
  bool run_on_batteries;
  double suspend_cpu_usage;
  double suspend_if_no_recent_input;
  double vm_max_used_frac;  // tag vm_max_used_pct / 100
  double work_buf_additional_days;
  double work_buf_min_days;
  char source_project[256];
  char source_scheduler[256];
  bool host_specific;

  GLOBAL_PREFS() { defaults(); }
  // The preference defaults.
  void defaults();
  // Defaults, then the file's preferences; when the file has a venue named venue, only that
  // venue's preferences (over defaults) are kept and venue_matched is set. 0 or -112.
  int parse(XML_PARSER& xp, const char* venue, bool& venue_matched, GLOBAL_PREFS_MASK& mask);
  // As parse, but over the values already held.
  int parse_override(XML_PARSER& xp, const char* venue, bool& venue_matched,
                     GLOBAL_PREFS_MASK& mask);
  // One "<day_prefs>" element. 0, or -112 for a day outside 0..6 (nothing stored) or an early
  // end of input.
  int parse_day(XML_PARSER& xp);
  // Writes "<global_preferences>" with every preference parse reads. Returns 0.
  int write(MIOFILE& out) const;

 private:
  // Defaults plus the booleans parse starts from.
  void init_for_parse();
};

#endif  // RUNTIME_PREFS_H_
