// The user's global preferences, with venues and day entries.

#include "runtime/prefs.h"

#include <cstring>

#include "support/error_numbers.h"
#include "support/miofile.h"
#include "support/util.h"
#include "support/xml.h"

void GLOBAL_PREFS::defaults() {
  mod_time = 0;
  battery_charge_min_pct = 90;
  battery_max_temperature = 40;
  confirm_before_connecting = true;
  cpu_scheduling_period_minutes = 60;
  cpu_times.clear();
  cpu_usage_limit = 100;
  daily_xfer_limit_mb = 0;
  daily_xfer_period_days = 0;
  disk_interval = 60;
  disk_max_used_gb = 0;
  disk_max_used_pct = 90;
  disk_min_free_gb = 0.1;
  dont_verify_images = false;
  hangup_if_dialed = false;
  idle_time_to_run = 3;
  leave_apps_in_memory = false;
  max_bytes_sec_down = 0;
  max_bytes_sec_up = 0;
  max_ncpus = 0;
  max_ncpus_pct = 0;
  net_times.clear();
  network_wifi_only = false;
  ram_max_used_busy_frac = 0.5;
  ram_max_used_idle_frac = 0.9;
  run_gpu_if_user_active = false;
  run_if_user_active = true;
  run_on_batteries = false;
  suspend_cpu_usage = 25;
  suspend_if_no_recent_input = 0;
  vm_max_used_frac = 0.75;
  work_buf_additional_days = 0.5;
  work_buf_min_days = 0.1;
  source_project[0] = '\0';
  source_scheduler[0] = '\0';
  host_specific = false;
}

void GLOBAL_PREFS::init_for_parse() {
  defaults();
  source_project[0] = '\0';
  source_scheduler[0] = '\0';
  mod_time = 0;
  host_specific = false;
  run_on_batteries = false;
  run_if_user_active = false;
  leave_apps_in_memory = false;
  confirm_before_connecting = false;
  hangup_if_dialed = false;
  dont_verify_images = false;
  network_wifi_only = true;
}

int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* venue, bool& venue_matched,
                        GLOBAL_PREFS_MASK& mask) {
  init_for_parse();
  return parse_override(xp, venue, venue_matched, mask);
}

int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
  int day_of_week = -1;
  TIME_SPAN cpu, net;
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/day_prefs")) {
      if (day_of_week < 0 || day_of_week > 6) return ERR_XML_PARSE;
      if (cpu.present) cpu_times.week.days[day_of_week] = cpu;
      if (net.present) net_times.week.days[day_of_week] = net;
      return 0;
    }
    if (xp.parse_int("day_of_week", day_of_week)) continue;
    if (xp.parse_double("start_hour", cpu.start_hour)) {
      cpu.present = true;
      continue;
    }
    if (xp.parse_double("end_hour", cpu.end_hour)) {
      cpu.present = true;
      continue;
    }
    if (xp.parse_double("net_start_hour", net.start_hour)) {
      net.present = true;
      continue;
    }
    if (xp.parse_double("net_end_hour", net.end_hour)) {
      net.present = true;
      continue;
    }
    xp.skip_unexpected(xp.item_text, true, "GLOBAL_PREFS::parse_day");
  }
  return ERR_XML_PARSE;
}

int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* venue, bool& venue_matched,
                                 GLOBAL_PREFS_MASK& mask) {
  char attr[256];
  char venue_name[256];
  bool in_venue = false;
  bool in_correct_venue = false;
  double x;
  int n;

  venue_matched = false;
  mask.clear();
  while (!xp.get_next(attr, sizeof(attr))) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("global_preferences")) continue;
    if (xp.match_tag("/global_preferences")) return 0;
    if (in_venue) {
      if (xp.match_tag("/venue")) {
        // The host's venue replaces everything read before it; nothing after it counts.
        if (in_correct_venue) return 0;
        in_venue = false;
        continue;
      }
      if (!in_correct_venue) continue;
    } else if (xp.item_text[0] != '/' && strstr(xp.item_text, "venue")) {
      parse_attr(attr, "name", venue_name, sizeof(venue_name));
      in_venue = true;
      in_correct_venue = !strcmp(venue_name, venue ? venue : "");
      if (in_correct_venue) {
        init_for_parse();
        mask.clear();
        venue_matched = true;
      }
      continue;
    }

    if (xp.parse_str("source_project", source_project, sizeof(source_project))) continue;
    if (xp.parse_str("source_scheduler", source_scheduler, sizeof(source_scheduler))) continue;
    if (xp.parse_double("mod_time", x)) {
      double now = dtime();
      mod_time = x > now ? now : x;
      continue;
    }
    if (xp.parse_double("battery_charge_min_pct", battery_charge_min_pct)) {
      mask.battery_charge_min_pct = true;
      continue;
    }
    if (xp.parse_double("battery_max_temperature", battery_max_temperature)) {
      mask.battery_max_temperature = true;
      continue;
    }
    if (xp.parse_bool("run_on_batteries", run_on_batteries)) {
      mask.run_on_batteries = true;
      continue;
    }
    if (xp.parse_bool("run_if_user_active", run_if_user_active)) {
      mask.run_if_user_active = true;
      continue;
    }
    if (xp.parse_bool("run_gpu_if_user_active", run_gpu_if_user_active)) {
      mask.run_gpu_if_user_active = true;
      continue;
    }
    if (xp.parse_double("idle_time_to_run", idle_time_to_run)) {
      mask.idle_time_to_run = true;
      continue;
    }
    if (xp.parse_double("suspend_if_no_recent_input", suspend_if_no_recent_input)) {
      mask.suspend_if_no_recent_input = true;
      continue;
    }
    if (xp.parse_double("suspend_cpu_usage", suspend_cpu_usage)) {
      mask.suspend_cpu_usage = true;
      continue;
    }
    if (xp.parse_double("start_hour", cpu_times.start_hour)) {
      mask.start_hour = true;
      continue;
    }
    if (xp.parse_double("end_hour", cpu_times.end_hour)) {
      mask.end_hour = true;
      continue;
    }
    if (xp.parse_double("net_start_hour", net_times.start_hour)) {
      mask.net_start_hour = true;
      continue;
    }
    if (xp.parse_double("net_end_hour", net_times.end_hour)) {
      mask.net_end_hour = true;
      continue;
    }
    if (xp.match_tag("day_prefs")) {
      parse_day(xp);
      continue;
    }
    if (xp.parse_bool("leave_apps_in_memory", leave_apps_in_memory)) {
      mask.leave_apps_in_memory = true;
      continue;
    }
    if (xp.parse_bool("confirm_before_connecting", confirm_before_connecting)) {
      mask.confirm_before_connecting = true;
      continue;
    }
    if (xp.parse_bool("hangup_if_dialed", hangup_if_dialed)) {
      mask.hangup_if_dialed = true;
      continue;
    }
    if (xp.parse_bool("dont_verify_images", dont_verify_images)) {
      mask.dont_verify_images = true;
      continue;
    }
    if (xp.parse_double("work_buf_min_days", work_buf_min_days)) {
      if (work_buf_min_days < 0) work_buf_min_days = 0;
      mask.work_buf_min_days = true;
      continue;
    }
    if (xp.parse_double("work_buf_additional_days", work_buf_additional_days)) {
      if (work_buf_additional_days < 0) work_buf_additional_days = 0;
      mask.work_buf_additional_days = true;
      continue;
    }
    if (xp.parse_double("max_ncpus_pct", max_ncpus_pct)) {
      if (max_ncpus_pct < 0) max_ncpus_pct = 0;
      if (max_ncpus_pct > 100) max_ncpus_pct = 100;
      mask.max_ncpus_pct = true;
      continue;
    }
    if (xp.parse_int("max_cpus", max_ncpus)) {
      if (max_ncpus < 0) max_ncpus = 0;
      mask.max_ncpus = true;
      continue;
    }
    if (xp.parse_double("disk_interval", disk_interval)) {
      if (disk_interval < 0) disk_interval = 0;
      mask.disk_interval = true;
      continue;
    }
    if (xp.parse_double("cpu_scheduling_period_minutes", cpu_scheduling_period_minutes)) {
      if (cpu_scheduling_period_minutes < 0.0001) cpu_scheduling_period_minutes = 60;
      mask.cpu_scheduling_period_minutes = true;
      continue;
    }
    if (xp.parse_double("disk_max_used_gb", disk_max_used_gb)) {
      mask.disk_max_used_gb = true;
      continue;
    }
    if (xp.parse_double("disk_max_used_pct", disk_max_used_pct)) {
      mask.disk_max_used_pct = true;
      continue;
    }
    if (xp.parse_double("disk_min_free_gb", disk_min_free_gb)) {
      mask.disk_min_free_gb = true;
      continue;
    }
    if (xp.parse_double("vm_max_used_pct", x)) {
      vm_max_used_frac = x / 100;
      mask.vm_max_used_frac = true;
      continue;
    }
    if (xp.parse_double("ram_max_used_busy_pct", x)) {
      if (!x) x = 100;
      ram_max_used_busy_frac = x / 100;
      mask.ram_max_used_busy_frac = true;
      continue;
    }
    if (xp.parse_double("ram_max_used_idle_pct", x)) {
      if (!x) x = 100;
      ram_max_used_idle_frac = x / 100;
      mask.ram_max_used_idle_frac = true;
      continue;
    }
    if (xp.parse_double("max_bytes_sec_up", max_bytes_sec_up)) {
      if (max_bytes_sec_up < 0) max_bytes_sec_up = 0;
      mask.max_bytes_sec_up = true;
      continue;
    }
    if (xp.parse_double("max_bytes_sec_down", max_bytes_sec_down)) {
      if (max_bytes_sec_down < 0) max_bytes_sec_down = 0;
      mask.max_bytes_sec_down = true;
      continue;
    }
    if (xp.parse_double("cpu_usage_limit", x)) {
      if (x > 0 && x <= 100) {
        cpu_usage_limit = x;
        mask.cpu_usage_limit = true;
      }
      continue;
    }
    if (xp.parse_double("daily_xfer_limit_mb", x)) {
      if (x >= 0) {
        daily_xfer_limit_mb = x;
        mask.daily_xfer_limit_mb = true;
      }
      continue;
    }
    if (xp.parse_int("daily_xfer_period_days", n)) {
      if (n >= 0) {
        daily_xfer_period_days = n;
        mask.daily_xfer_period_days = true;
      }
      continue;
    }
    if (xp.parse_bool("network_wifi_only", network_wifi_only)) {
      mask.network_wifi_only = true;
      continue;
    }
    if (xp.parse_bool("host_specific", host_specific)) continue;
    xp.skip_unexpected(xp.item_text, false, "GLOBAL_PREFS::parse_override");
  }
  return ERR_XML_PARSE;
}

int GLOBAL_PREFS::write(MIOFILE& out) const {
  out.printf(
      "<global_preferences>\n"
      "   <source_project>%s</source_project>\n"
      "   <source_scheduler>%s</source_scheduler>\n"
      "   <mod_time>%f</mod_time>\n"
      "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
      "   <battery_max_temperature>%f</battery_max_temperature>\n"
      "   <run_on_batteries>%d</run_on_batteries>\n"
      "   <run_if_user_active>%d</run_if_user_active>\n"
      "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
      "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
      "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
      "   <start_hour>%f</start_hour>\n"
      "   <end_hour>%f</end_hour>\n"
      "   <net_start_hour>%f</net_start_hour>\n"
      "   <net_end_hour>%f</net_end_hour>\n"
      "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
      "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
      "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
      "   <dont_verify_images>%d</dont_verify_images>\n"
      "   <work_buf_min_days>%f</work_buf_min_days>\n"
      "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
      "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
      "   <max_cpus>%d</max_cpus>\n"
      "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
      "   <disk_interval>%f</disk_interval>\n"
      "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
      "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
      "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
      "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
      "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
      "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
      "   <idle_time_to_run>%f</idle_time_to_run>\n"
      "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
      "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
      "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
      "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
      "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
      "   <network_wifi_only>%d</network_wifi_only>\n",
      xml_escape(source_project).c_str(), xml_escape(source_scheduler).c_str(), mod_time,
      battery_charge_min_pct, battery_max_temperature, run_on_batteries ? 1 : 0,
      run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0, suspend_if_no_recent_input,
      suspend_cpu_usage, cpu_times.start_hour, cpu_times.end_hour, net_times.start_hour,
      net_times.end_hour, leave_apps_in_memory ? 1 : 0, confirm_before_connecting ? 1 : 0,
      hangup_if_dialed ? 1 : 0, dont_verify_images ? 1 : 0, work_buf_min_days,
      work_buf_additional_days, max_ncpus_pct, max_ncpus, cpu_scheduling_period_minutes,
      disk_interval, disk_max_used_gb, disk_max_used_pct, disk_min_free_gb, vm_max_used_frac * 100,
      ram_max_used_busy_frac * 100, ram_max_used_idle_frac * 100, idle_time_to_run,
      max_bytes_sec_up, max_bytes_sec_down, cpu_usage_limit, daily_xfer_limit_mb,
      daily_xfer_period_days, network_wifi_only ? 1 : 0);
  if (host_specific) out.printf("   <host_specific/>\n");
  for (int day = 0; day < 7; day++) {
    const TIME_SPAN& cpu = cpu_times.week.days[day];
    const TIME_SPAN& net = net_times.week.days[day];
    if (!cpu.present && !net.present) continue;
    out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
    if (cpu.present) {
      out.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                 cpu.start_hour, cpu.end_hour);
    }
    if (net.present) {
      out.printf(
          "      <net_start_hour>%.02f</net_start_hour>\n      "
          "<net_end_hour>%.02f</net_end_hour>\n",
          net.start_hour, net.end_hour);
    }
    out.printf("   </day_prefs>\n");
  }
  out.printf("</global_preferences>\n");
  return 0;
}
