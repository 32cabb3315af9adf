// The user's global preferences, with venues and day entries.

#include "runtime/prefs.h"

#include <cmath>
#include <cstring>

#include "support/error_numbers.h"
#include "support/miofile.h"
#include "support/util.h"
#include "support/xml.h"

namespace {

using MASK_FLAG = bool GLOBAL_PREFS_MASK::*;

// What a value read becomes, and when it is taken at all.
enum class RULE {
  AS_READ,
  NOT_NEGATIVE,                  // below 0 stored as 0
  PERCENT,                       // clamped to 0..100
  PERIOD_MINUTES,                // below 0.0001 stored as 60
  NOT_IN_FUTURE,                 // later than now stored as now
  PERCENT_AS_FRACTION,           // the tag holds percent, the member a fraction
  PERCENT_AS_FRACTION_ZERO_ALL,  // as above, 0 meaning 100 %
  TAKEN_IF_PERCENT,              // taken only when in (0, 100]
  TAKEN_IF_NOT_NEGATIVE,         // taken only when 0 or more
};

// Selects both the parser call for a tag and the member pointer of PREF_FIELD that is valid.
enum class KIND { TEXT, REAL, FLAG, WHOLE };

// One preference: its tag, where it is kept, its default, and how it is read. The hours of
// the daily windows live in cpu_times and net_times (times + hour).
struct PREF_FIELD {
  const char* tag;
  KIND kind;
  MASK_FLAG mask = nullptr;  // null: not recorded in the mask
  RULE rule = RULE::AS_READ;
  double initial = 0;
  // A row sets one of text, real, flag and whole, or else the pair times and hour. The others stay
  // null and must not be followed, so kind has to agree with the pointer that was set; the builder
  // functions below see to that.
  char (GLOBAL_PREFS::*text)[256] = nullptr;
  double GLOBAL_PREFS::*real = nullptr;
  bool GLOBAL_PREFS::*flag = nullptr;
  int GLOBAL_PREFS::*whole = nullptr;
  TIME_PREFS GLOBAL_PREFS::*times = nullptr;
  double TIME_SPAN::*hour = nullptr;
};

// Text rows have no mask and no initial value: reading one leaves no trace in the mask, and
// defaults() empties it directly.
constexpr PREF_FIELD text(const char* tag, char (GLOBAL_PREFS::*m)[256]) {
  PREF_FIELD f{tag, KIND::TEXT};
  f.text = m;
  return f;
}
constexpr PREF_FIELD real(const char* tag, double GLOBAL_PREFS::*m, MASK_FLAG mask, double initial,
                          RULE rule = RULE::AS_READ) {
  PREF_FIELD f{tag, KIND::REAL, mask, rule, initial};
  f.real = m;
  return f;
}
// Built as a REAL row with a null real pointer. That null is what sends real_of() to times and
// hour, so the daily hours share the parsing, default and writing code of plain numbers.
constexpr PREF_FIELD hour(const char* tag, TIME_PREFS GLOBAL_PREFS::*times, double TIME_SPAN::*hour,
                          MASK_FLAG mask) {
  PREF_FIELD f = real(tag, nullptr, mask, 0);
  f.times = times;
  f.hour = hour;
  return f;
}
// The default travels in the shared double as 1.0 or 0.0, and defaults() turns it back with a
// comparison against 0.
constexpr PREF_FIELD flag(const char* tag, bool GLOBAL_PREFS::*m, MASK_FLAG mask, bool initial) {
  PREF_FIELD f{tag, KIND::FLAG, mask, RULE::AS_READ, initial ? 1.0 : 0.0};
  f.flag = m;
  return f;
}
// Takes no default, so these rows start at 0. The rule is a required argument here, unlike in
// real().
constexpr PREF_FIELD whole(const char* tag, int GLOBAL_PREFS::*m, MASK_FLAG mask, RULE rule) {
  PREF_FIELD f{tag, KIND::WHOLE, mask, rule};
  f.whole = m;
  return f;
}

using P = GLOBAL_PREFS;
using M = GLOBAL_PREFS_MASK;

// The preferences in the order they are written.
constexpr PREF_FIELD kFields[] = {
    text("source_project", &P::source_project),
    text("source_scheduler", &P::source_scheduler),
    real("mod_time", &P::mod_time, nullptr, 0, RULE::NOT_IN_FUTURE),
    real("battery_charge_min_pct", &P::battery_charge_min_pct, &M::battery_charge_min_pct, 90),
    real("battery_max_temperature", &P::battery_max_temperature, &M::battery_max_temperature, 40),
    flag("run_on_batteries", &P::run_on_batteries, &M::run_on_batteries, false),
    flag("run_if_user_active", &P::run_if_user_active, &M::run_if_user_active, true),
    flag("run_gpu_if_user_active", &P::run_gpu_if_user_active, &M::run_gpu_if_user_active, false),
    real("suspend_if_no_recent_input", &P::suspend_if_no_recent_input,
         &M::suspend_if_no_recent_input, 0),
    real("suspend_cpu_usage", &P::suspend_cpu_usage, &M::suspend_cpu_usage, 25),
    hour("start_hour", &P::cpu_times, &TIME_SPAN::start_hour, &M::start_hour),
    hour("end_hour", &P::cpu_times, &TIME_SPAN::end_hour, &M::end_hour),
    hour("net_start_hour", &P::net_times, &TIME_SPAN::start_hour, &M::net_start_hour),
    hour("net_end_hour", &P::net_times, &TIME_SPAN::end_hour, &M::net_end_hour),
    flag("leave_apps_in_memory", &P::leave_apps_in_memory, &M::leave_apps_in_memory, false),
    flag("confirm_before_connecting", &P::confirm_before_connecting, &M::confirm_before_connecting,
         true),
    flag("hangup_if_dialed", &P::hangup_if_dialed, &M::hangup_if_dialed, false),
    flag("dont_verify_images", &P::dont_verify_images, &M::dont_verify_images, false),
    real("work_buf_min_days", &P::work_buf_min_days, &M::work_buf_min_days, 0.1,
         RULE::NOT_NEGATIVE),
    real("work_buf_additional_days", &P::work_buf_additional_days, &M::work_buf_additional_days,
         0.5, RULE::NOT_NEGATIVE),
    real("max_ncpus_pct", &P::max_ncpus_pct, &M::max_ncpus_pct, 0, RULE::PERCENT),
    whole("max_cpus", &P::max_ncpus, &M::max_ncpus, RULE::NOT_NEGATIVE),
    real("cpu_scheduling_period_minutes", &P::cpu_scheduling_period_minutes,
         &M::cpu_scheduling_period_minutes, 60, RULE::PERIOD_MINUTES),
    real("disk_interval", &P::disk_interval, &M::disk_interval, 60, RULE::NOT_NEGATIVE),
    real("disk_max_used_gb", &P::disk_max_used_gb, &M::disk_max_used_gb, 0),
    real("disk_max_used_pct", &P::disk_max_used_pct, &M::disk_max_used_pct, 90),
    real("disk_min_free_gb", &P::disk_min_free_gb, &M::disk_min_free_gb, 0.1),
    real("vm_max_used_pct", &P::vm_max_used_frac, &M::vm_max_used_frac, 0.75,
         RULE::PERCENT_AS_FRACTION),
    real("ram_max_used_busy_pct", &P::ram_max_used_busy_frac, &M::ram_max_used_busy_frac, 0.5,
         RULE::PERCENT_AS_FRACTION_ZERO_ALL),
    real("ram_max_used_idle_pct", &P::ram_max_used_idle_frac, &M::ram_max_used_idle_frac, 0.9,
         RULE::PERCENT_AS_FRACTION_ZERO_ALL),
    real("idle_time_to_run", &P::idle_time_to_run, &M::idle_time_to_run, 3),
    real("max_bytes_sec_up", &P::max_bytes_sec_up, &M::max_bytes_sec_up, 0, RULE::NOT_NEGATIVE),
    real("max_bytes_sec_down", &P::max_bytes_sec_down, &M::max_bytes_sec_down, 0,
         RULE::NOT_NEGATIVE),
    real("cpu_usage_limit", &P::cpu_usage_limit, &M::cpu_usage_limit, 100, RULE::TAKEN_IF_PERCENT),
    real("daily_xfer_limit_mb", &P::daily_xfer_limit_mb, &M::daily_xfer_limit_mb, 0,
         RULE::TAKEN_IF_NOT_NEGATIVE),
    whole("daily_xfer_period_days", &P::daily_xfer_period_days, &M::daily_xfer_period_days,
          RULE::TAKEN_IF_NOT_NEGATIVE),
    flag("network_wifi_only", &P::network_wifi_only, &M::network_wifi_only, false),
};

// Gives the storage behind a REAL row, whether a direct member or an hour inside a daily window.
// It must not be called for other kinds: their real and times are both null.
double& real_of(GLOBAL_PREFS& p, const PREF_FIELD& f) {
  return f.real ? p.*f.real : (p.*f.times).*f.hour;
}
// Read-only twin for write(), which is const; the choice of storage must stay the same as above.
double real_of(const GLOBAL_PREFS& p, const PREF_FIELD& f) {
  return f.real ? p.*f.real : (p.*f.times).*f.hour;
}

// The value to store for x read from the tag; false when the rule drops it.
bool apply_rule(RULE rule, double& x) {
  // A value that is not a number is never taken: the preference keeps its default (or the
  // value read before), as no rule below can make it one.
  if (std::isnan(x)) return false;
  // Cases that return true may have changed x, and the caller stores the result. Cases that can
  // return false leave x alone and make the caller keep what the member held.
  switch (rule) {
    case RULE::AS_READ:
      return true;
    case RULE::NOT_NEGATIVE:
      if (x < 0) x = 0;
      return true;
    case RULE::PERCENT:
      if (x < 0) x = 0;
      if (x > 100) x = 100;
      return true;
    // Zero and negative periods become an hour rather than a tiny period: 0 gives 60, while 0.5 is
    // kept.
    case RULE::PERIOD_MINUTES:
      if (x < 0.0001) x = 60;
      return true;
    case RULE::NOT_IN_FUTURE: {
      double now = dtime();
      if (x > now) x = now;
      return true;
    }
    // The zero test must come before the division: 0 becomes 100 and then 1.0, while 50 becomes
    // 0.5. Under PERCENT_AS_FRACTION a 0 stays 0.
    case RULE::PERCENT_AS_FRACTION_ZERO_ALL:
      if (!x) x = 100;
      x /= 100;
      return true;
    case RULE::PERCENT_AS_FRACTION:
      x /= 100;
      return true;
    // 100 is taken, but 0 and 150 are dropped, so cpu_usage_limit then keeps its earlier value
    // instead of being clamped.
    case RULE::TAKEN_IF_PERCENT:
      return x > 0 && x <= 100;
    case RULE::TAKEN_IF_NOT_NEGATIVE:
      return x >= 0;
  }
  return false;
}

// Reads the current tag when it is f's. True when the tag was f's and held a value (stored,
// or dropped by the rule).
bool parse_field(XML_PARSER& xp, const PREF_FIELD& f, GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask) {
  double x = 0;
  switch (f.kind) {
    case KIND::TEXT:
      // Returns directly because text rows have no mask. sizeof sees the whole 256-byte array
      // through the member pointer, not the size of a pointer.
      return xp.parse_str(f.tag, p.*f.text, sizeof(p.*f.text));
    case KIND::FLAG:
      if (!xp.parse_bool(f.tag, p.*f.flag)) return false;
      if (f.mask) mask.*f.mask = true;
      return true;
    case KIND::REAL:
      if (!xp.parse_double(f.tag, x)) return false;
      // A dropped value still returns true, as the tag was recognised and needs no further
      // matching. Member and mask stay unchanged: a cpu_usage_limit of 150 leaves the old limit,
      // and its mask flag is not set.
      if (!apply_rule(f.rule, x)) return true;
      real_of(p, f) = x;
      break;
    case KIND::WHOLE: {
      int n;
      if (!xp.parse_int(f.tag, n)) return false;
      // Goes through double so that whole numbers share apply_rule(). Every 32-bit int is exact in
      // a double, and the rules used by WHOLE rows yield nothing outside the int range.
      x = n;
      if (!apply_rule(f.rule, x)) return true;
      p.*f.whole = static_cast<int>(x);
      break;
    }
  }
  // Reached by REAL and WHOLE rows after a store. The null test is needed for mod_time, which has
  // no mask flag.
  if (f.mask) mask.*f.mask = true;
  return true;
}

// Tells write() which members to multiply by 100, undoing the division in apply_rule(). A new rule
// that stores a fraction must be added here too, or its value would be written 100 times too
// small.
bool is_fraction_of_percent(RULE rule) {
  return rule == RULE::PERCENT_AS_FRACTION || rule == RULE::PERCENT_AS_FRACTION_ZERO_ALL;
}

}  // namespace

void GLOBAL_PREFS::defaults() {
  // Clearing the windows also removes their day entries, which no row of kFields covers. The loop
  // then sets the daily hours again from their rows.
  cpu_times.clear();
  net_times.clear();
  for (const PREF_FIELD& f : kFields) {
    switch (f.kind) {
      case KIND::TEXT:
        (this->*f.text)[0] = '\0';
        break;
      case KIND::REAL:
        real_of(*this, f) = f.initial;
        break;
      case KIND::FLAG:
        this->*f.flag = f.initial != 0;
        break;
      case KIND::WHOLE:
        this->*f.whole = static_cast<int>(f.initial);
        break;
    }
  }
  // Reset by hand, as this member has no row in kFields.
  host_specific = false;
}

// The starting point for a document, which differs from defaults() in three flags:
// run_if_user_active and confirm_before_connecting go from true to false, and network_wifi_only
// from false to true. If their tags are absent, these are the values that remain.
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
  // Without this reset, preferences absent from the document would keep values from an earlier
  // read. parse_override() resets again if it meets the matching venue.
  init_for_parse();
  return parse_override(xp, venue, venue_matched, mask);
}

// Call with the opening tag already consumed; reading runs through the closing tag. Windows are
// gathered in locals and stored at the end, because day_of_week may follow the hours it belongs
// to.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
  int day_of_week = -1;
  TIME_SPAN cpu, net;
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/day_prefs")) {
      // The starting value -1 also fails this test, so an element without day_of_week is refused
      // and stores nothing.
      if (day_of_week < 0 || day_of_week > 6) return ERR_XML_PARSE;
      // A window that was not given leaves the stored one alone: an element with just net hours
      // does not disturb that day's cpu hours.
      if (cpu.present) cpu_times.week.days[day_of_week] = cpu;
      if (net.present) net_times.week.days[day_of_week] = net;
      return 0;
    }
    if (xp.parse_int("day_of_week", day_of_week)) continue;
    const struct {
      const char* tag;
      TIME_SPAN& span;
      double TIME_SPAN::*hour;
    } hours[] = {
        {"start_hour", cpu, &TIME_SPAN::start_hour},
        {"end_hour", cpu, &TIME_SPAN::end_hour},
        {"net_start_hour", net, &TIME_SPAN::start_hour},
        {"net_end_hour", net, &TIME_SPAN::end_hour},
    };
    bool known = false;
    for (const auto& h : hours) {
      // The assignment inside the condition is intended: known must outlive the loop. The value
      // goes straight into cpu or net through the reference in the table.
      if ((known = xp.parse_double(h.tag, h.span.*h.hour))) {
        // One hour is enough to make the window present, and the other stays 0: a lone start_hour
        // of 9 is stored as 9 to 0.
        h.span.present = true;
        break;
      }
    }
    if (known) continue;
    xp.skip_unexpected(xp.item_text, true, "GLOBAL_PREFS::parse_day");
  }
  // The input ended before the closing tag, so the gathered hours are discarded.
  return ERR_XML_PARSE;
}

// Reads tags in document order over the current values, so a later duplicate replaces an earlier
// one. General preferences apply as they come until the matching venue starts; that venue resets
// everything, and its end finishes the read. Without a match, the general preferences before and
// after the venues all count.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* venue, bool& venue_matched,
                                 GLOBAL_PREFS_MASK& mask) {
  char attr[256];
  char venue_name[256];
  bool in_venue = false;
  bool in_correct_venue = false;

  venue_matched = false;
  mask.clear();
  while (!xp.get_next(attr, sizeof(attr))) {
    if (!xp.item_is_tag) continue;
    // Skipped rather than required, so the caller may have consumed the opening tag or not.
    if (xp.match_tag("global_preferences")) continue;
    if (xp.match_tag("/global_preferences")) return 0;
    if (in_venue) {
      if (xp.match_tag("/venue")) {
        // The host's venue replaces everything read before it; nothing after it counts.
        if (in_correct_venue) return 0;
        in_venue = false;
        continue;
      }
      // Passes over the content of another venue tag by tag until its closing tag; otherwise its
      // preferences would overwrite the general ones.
      if (!in_correct_venue) continue;
    } else if (xp.item_text[0] != '/' && strstr(xp.item_text, "venue")) {
      parse_attr(attr, "name", venue_name, sizeof(venue_name));
      in_venue = true;
      // A null venue is compared as an empty name, because strcmp must not receive null.
      in_correct_venue = !strcmp(venue_name, venue ? venue : "");
      if (in_correct_venue) {
        // Even when called as an override, a match drops the values held before the call. The mask
        // is cleared along with them, so it reports just what the venue itself gave.
        init_for_parse();
        mask.clear();
        venue_matched = true;
      }
      continue;
    }

    bool known = false;
    for (const PREF_FIELD& f : kFields) {
      // Stops at the first row that recognises the tag; known then keeps the code below from
      // treating it as unexpected.
      if ((known = parse_field(xp, f, *this, mask))) break;
    }
    if (known) continue;
    if (xp.match_tag("day_prefs")) {
      // The result is not used here: a day of 7 stores nothing, and reading goes on with the next
      // tag.
      parse_day(xp);
      continue;
    }
    if (xp.parse_bool("host_specific", host_specific)) continue;
    xp.skip_unexpected(xp.item_text, false, "GLOBAL_PREFS::parse_override");
  }
  // The input ended without the closing tag. Values stored up to then remain in the object, as do
  // the mask and venue_matched.
  return ERR_XML_PARSE;
}

// Writes the values as one flat set without venues, in kFields order, followed by the members that
// have no row.
int GLOBAL_PREFS::write(MIOFILE& out) const {
  out.printf("<global_preferences>\n");
  for (const PREF_FIELD& f : kFields) {
    switch (f.kind) {
      case KIND::TEXT:
        out.printf("   <%s>%s</%s>\n", f.tag, xml_escape(this->*f.text).c_str(), f.tag);
        break;
      case KIND::REAL: {
        double x = real_of(*this, f);
        // Returns fractions to the percent their tags hold: a stored 0.75 is written as 75.000000.
        out.printf("   <%s>%f</%s>\n", f.tag, is_fraction_of_percent(f.rule) ? x * 100 : x, f.tag);
        break;
      }
      case KIND::FLAG:
        // Written for false as well as true. Leaving out a false network_wifi_only would let a
        // later parse() keep its starting value, true.
        out.printf("   <%s>%d</%s>\n", f.tag, this->*f.flag ? 1 : 0, f.tag);
        break;
      case KIND::WHOLE:
        out.printf("   <%s>%d</%s>\n", f.tag, this->*f.whole, f.tag);
        break;
    }
  }
  // May be left out when false, since init_for_parse() starts it at false.
  if (host_specific) out.printf("   <host_specific/>\n");
  for (int day = 0; day < 7; day++) {
    const TIME_SPAN& cpu = cpu_times.week.days[day];
    const TIME_SPAN& net = net_times.week.days[day];
    // Days without a window of their own get no element, so reading the output back does not mark
    // them as present.
    if (!cpu.present && !net.present) continue;
    out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
    if (cpu.present) {
      // Day hours keep two decimals, so 7.5 is written as 7.50, while the daily hours above get
      // six through %f.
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
