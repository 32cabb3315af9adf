/*
 * Fills an APP_INIT_DATA with defaults, edits it by field name and writes it to disk. An edit runs
 * from apply_assignment(), which splits at '=', through set_init_data_field(), which picks a table
 * and record by the dotted prefix, to set_in(), which finds the row and calls its setter. The
 * tables pair a tag with a closure over a member pointer, so a new field of a known kind needs
 * just one more row. default_init_data() clears the record, so it has to run before the edits, not
 * after them.
 */
#include "standins/clientsim/init_fields.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <thread>

namespace {

// One settable field of a record R.
template <class R>
struct FIELD {
  const char* name;
  // Stores the text in the record and returns true, or returns false with the reason in the last
  // argument. The reason must not quote the value, because set_in() also uses it for secret
  // fields.
  std::function<bool(R&, const std::string&, std::string&)> set;
};

bool to_long(const std::string& v, long long& out) {
  if (v.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose: "0x10" is 16 and "010" is octal, so 8.
  long long x = std::strtoll(v.c_str(), &end, 0);
  // The whole text must be used up, so "12k" fails. errno catches values beyond long long, for
  // which strtoll() returns the nearest limit; it was zeroed above because success doesn't reset
  // it.
  if (*end != '\0' || errno != 0) return false;
  out = x;
  return true;
}

bool to_double(const std::string& v, double& out) {
  if (v.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double x = std::strtod(v.c_str(), &end);
  // strtod() accepts "inf" and "nan" without an error, so they need the isfinite() test; "1e999"
  // already fails through errno.
  if (*end != '\0' || errno != 0 || !std::isfinite(x)) return false;
  out = x;
  return true;
}

// Matches these lower-case spellings exactly, so "TRUE" is refused. out is written only on a
// match, which lets bool_field() pass the record's member directly.
bool to_bool(const std::string& v, bool& out) {
  if (v == "1" || v == "true" || v == "yes" || v == "on") { out = true; return true; }
  if (v == "0" || v == "false" || v == "no" || v == "off") { out = false; return true; }
  return false;
}

template <class R>
FIELD<R> int_field(const char* name, int R::*m) {
  return {name, [m](R& r, const std::string& v, std::string& err) {
            long long x;
            // to_long() comes first because x has no value until it succeeds. The range test then
            // keeps the cast to int exact: 3000000000 fits a long long but is refused here.
            if (!to_long(v, x) || x < INT32_MIN || x > INT32_MAX) {
              err = "is not an integer";
              return false;
            }
            r.*m = static_cast<int>(x);
            return true;
          }};
}

template <class R>
FIELD<R> double_field(const char* name, double R::*m, double scale = 1) {
  return {name, [m, scale](R& r, const std::string& v, std::string& err) {
            double x;
            if (!to_double(v, x)) {
              err = "is not a number";
              return false;
            }
            // scale turns the unit of the text into the unit of the member. With 0.01 a text of
            // "50" is stored as 0.5; the default of 1 stores the number as it is.
            r.*m = x * scale;
            return true;
          }};
}

template <class R>
FIELD<R> bool_field(const char* name, bool R::*m) {
  return {name, [m](R& r, const std::string& v, std::string& err) {
            if (!to_bool(v, r.*m)) {
              err = "is not 0 or 1";
              return false;
            }
            return true;
          }};
}

// N is deduced from the member's array type, so the limit follows the declaration: a char[256]
// takes up to 255 characters.
template <class R, size_t N>
FIELD<R> text_field(const char* name, char (R::*m)[N]) {
  return {name, [m](R& r, const std::string& v, std::string& err) {
            // Too long a text is refused, not cut, and the old value stays in place. N - 1 leaves
            // room for the terminator written below.
            if (v.size() > N - 1) {
              err = "is longer than " + std::to_string(N - 1) + " characters";
              return false;
            }
            std::memcpy(r.*m, v.data(), v.size());
            (r.*m)[v.size()] = '\0';
            return true;
          }};
}

using AID = APP_INIT_DATA;

// The fields that are named without a prefix. The table is built on the first call and lives until
// the program ends, so the returned reference stays valid.
const std::vector<FIELD<AID>>& top_fields() {
  static const std::vector<FIELD<AID>> f = {
      int_field("major_version", &AID::major_version),
      int_field("minor_version", &AID::minor_version),
      int_field("release", &AID::release),
      int_field("app_version", &AID::app_version),
      text_field("app_name", &AID::app_name),
      text_field("symstore", &AID::symstore),
      text_field("acct_mgr_url", &AID::acct_mgr_url),
      int_field("userid", &AID::userid),
      int_field("teamid", &AID::teamid),
      int_field("hostid", &AID::hostid),
      text_field("user_name", &AID::user_name),
      text_field("team_name", &AID::team_name),
      text_field("project_dir", &AID::project_dir),
      text_field("keldo_dir", &AID::keldo_dir),
      text_field("wu_name", &AID::wu_name),
      text_field("result_name", &AID::result_name),
      text_field("authenticator", &AID::authenticator),
      int_field("slot", &AID::slot),
      {"client_pid",
       [](AID& r, const std::string& v, std::string& err) {
         // The word is replaced by the number at once, so the record holds the id of the process
         // that ran this code. Other texts must be a number from 0 up to the largest int.
         if (v == "self") {
           r.client_pid = static_cast<int>(getpid());
           return true;
         }
         long long x;
         if (!to_long(v, x) || x < 0 || x > INT32_MAX) {
           err = "is not a process id (or 'self')";
           return false;
         }
         r.client_pid = static_cast<int>(x);
         return true;
       }},
      double_field("user_total_credit", &AID::user_total_credit),
      double_field("user_expavg_credit", &AID::user_expavg_credit),
      double_field("host_total_credit", &AID::host_total_credit),
      double_field("host_expavg_credit", &AID::host_expavg_credit),
      double_field("resource_share_fraction", &AID::resource_share_fraction),
      double_field("starting_elapsed_time", &AID::starting_elapsed_time),
      bool_field("using_sandbox", &AID::using_sandbox),
      bool_field("vm_extensions_disabled", &AID::vm_extensions_disabled),
      double_field("rsc_fpops_est", &AID::rsc_fpops_est),
      double_field("rsc_fpops_bound", &AID::rsc_fpops_bound),
      double_field("rsc_memory_bound", &AID::rsc_memory_bound),
      double_field("rsc_disk_bound", &AID::rsc_disk_bound),
      double_field("computation_deadline", &AID::computation_deadline),
      double_field("fraction_done_start", &AID::fraction_done_start),
      double_field("fraction_done_end", &AID::fraction_done_end),
      text_field("gpu_type", &AID::gpu_type),
      int_field("gpu_device_num", &AID::gpu_device_num),
      int_field("gpu_opencl_dev_index", &AID::gpu_opencl_dev_index),
      double_field("gpu_usage", &AID::gpu_usage),
      double_field("ncpus", &AID::ncpus),
      bool_field("vbox_window", &AID::vbox_window),
      double_field("checkpoint_period", &AID::checkpoint_period),
      int_field("shm_key", &AID::shm_key),
      double_field("wu_cpu_time", &AID::wu_cpu_time),
  };
  return f;
}

// Time windows of the preferences live in nested records; their tags are flat in the file.
FIELD<GLOBAL_PREFS> hour_field(const char* name, TIME_PREFS GLOBAL_PREFS::*w, bool start) {
  // Needs two steps, the window and then the hour inside it, which a single member pointer to a
  // double can't express; start picks which of the two hours is set. The hour's range isn't
  // tested.
  return {name, [w, start](GLOBAL_PREFS& p, const std::string& v, std::string& err) {
            double x;
            if (!to_double(v, x)) {
              err = "is not a number";
              return false;
            }
            (start ? (p.*w).start_hour : (p.*w).end_hour) = x;
            return true;
          }};
}

// Rows of the preferences, looked up without their prefix. A tag and its member can differ:
// "max_cpus" sets max_ncpus, and the three tags stored in members ending in _frac are scaled by
// 0.01. "max_ncpus_pct" and the disk percentages are stored unscaled, so "75" stays 75.
const std::vector<FIELD<GLOBAL_PREFS>>& pref_fields() {
  using P = GLOBAL_PREFS;
  static const std::vector<FIELD<P>> f = {
      double_field("mod_time", &P::mod_time),
      double_field("battery_charge_min_pct", &P::battery_charge_min_pct),
      double_field("battery_max_temperature", &P::battery_max_temperature),
      bool_field("confirm_before_connecting", &P::confirm_before_connecting),
      double_field("cpu_scheduling_period_minutes", &P::cpu_scheduling_period_minutes),
      hour_field("start_hour", &P::cpu_times, true),
      hour_field("end_hour", &P::cpu_times, false),
      double_field("cpu_usage_limit", &P::cpu_usage_limit),
      double_field("daily_xfer_limit_mb", &P::daily_xfer_limit_mb),
      int_field("daily_xfer_period_days", &P::daily_xfer_period_days),
      double_field("disk_interval", &P::disk_interval),
      double_field("disk_max_used_gb", &P::disk_max_used_gb),
      double_field("disk_max_used_pct", &P::disk_max_used_pct),
      double_field("disk_min_free_gb", &P::disk_min_free_gb),
      bool_field("dont_verify_images", &P::dont_verify_images),
      bool_field("hangup_if_dialed", &P::hangup_if_dialed),
      double_field("idle_time_to_run", &P::idle_time_to_run),
      bool_field("leave_apps_in_memory", &P::leave_apps_in_memory),
      double_field("max_bytes_sec_down", &P::max_bytes_sec_down),
      double_field("max_bytes_sec_up", &P::max_bytes_sec_up),
      int_field("max_cpus", &P::max_ncpus),
      double_field("max_ncpus_pct", &P::max_ncpus_pct),
      hour_field("net_start_hour", &P::net_times, true),
      hour_field("net_end_hour", &P::net_times, false),
      bool_field("network_wifi_only", &P::network_wifi_only),
      double_field("ram_max_used_busy_pct", &P::ram_max_used_busy_frac, 0.01),
      double_field("ram_max_used_idle_pct", &P::ram_max_used_idle_frac, 0.01),
      bool_field("run_gpu_if_user_active", &P::run_gpu_if_user_active),
      bool_field("run_if_user_active", &P::run_if_user_active),
      bool_field("run_on_batteries", &P::run_on_batteries),
      double_field("suspend_cpu_usage", &P::suspend_cpu_usage),
      double_field("suspend_if_no_recent_input", &P::suspend_if_no_recent_input),
      double_field("vm_max_used_pct", &P::vm_max_used_frac, 0.01),
      double_field("work_buf_additional_days", &P::work_buf_additional_days),
      double_field("work_buf_min_days", &P::work_buf_min_days),
      text_field("source_project", &P::source_project),
      text_field("source_scheduler", &P::source_scheduler),
      bool_field("host_specific", &P::host_specific),
  };
  return f;
}

// Rows of the host record. "p_features" gets a second step after its setter: set_init_data_field()
// puts the stored text in lower case.
const std::vector<FIELD<HOST_INFO>>& host_fields() {
  using H = HOST_INFO;
  static const std::vector<FIELD<H>> f = {
      int_field("timezone", &H::timezone),
      text_field("domain_name", &H::domain_name),
      text_field("ip_addr", &H::ip_addr),
      text_field("host_cpid", &H::host_cpid),
      int_field("p_ncpus", &H::p_ncpus),
      text_field("p_vendor", &H::p_vendor),
      text_field("p_model", &H::p_model),
      text_field("p_features", &H::p_features),
      double_field("p_fpops", &H::p_fpops),
      double_field("p_iops", &H::p_iops),
      double_field("p_membw", &H::p_membw),
      double_field("p_calculated", &H::p_calculated),
      bool_field("p_vm_extensions_disabled", &H::p_vm_extensions_disabled),
      double_field("m_nbytes", &H::m_nbytes),
      double_field("m_cache", &H::m_cache),
      double_field("m_swap", &H::m_swap),
      double_field("d_total", &H::d_total),
      double_field("d_free", &H::d_free),
      text_field("os_name", &H::os_name),
      text_field("os_version", &H::os_version),
      text_field("virtualbox_version", &H::virtualbox_version),
  };
  return f;
}

// Rows of the proxy record. Its member present has no row, since set_init_data_field() derives it
// from the two server names.
const std::vector<FIELD<PROXY_INFO>>& proxy_fields() {
  using X = PROXY_INFO;
  static const std::vector<FIELD<X>> f = {
      bool_field("use_http_proxy", &X::use_http_proxy),
      bool_field("use_http_auth", &X::use_http_auth),
      text_field("http_server_name", &X::http_server_name),
      int_field("http_server_port", &X::http_server_port),
      text_field("http_user_name", &X::http_user_name),
      text_field("http_user_passwd", &X::http_user_passwd),
      bool_field("use_socks_proxy", &X::use_socks_proxy),
      text_field("socks_server_name", &X::socks_server_name),
      int_field("socks_server_port", &X::socks_server_port),
      text_field("socks5_user_name", &X::socks5_user_name),
      text_field("socks5_user_passwd", &X::socks5_user_passwd),
      text_field("no_proxy", &X::no_proxy),
  };
  return f;
}

// Looks up name, the part after the prefix, but uses full_name for messages and the secrecy test,
// because is_secret_field() knows the dotted forms. The setters check before they store, so after
// -1 the field still has its old value.
template <class R>
int set_in(const std::vector<FIELD<R>>& table, R& record, std::string_view full_name,
           std::string_view name, const std::string& value, std::string& error) {
  for (const auto& f : table) {
    if (name != f.name) continue;
    std::string why;
    if (f.set(record, value, why)) return 0;
    // For a secret the message gives the field and the reason only, such as "the value of
    // authenticator is longer than ...". Other fields quote the text that was refused.
    if (is_secret_field(full_name)) {
      error = "the value of " + std::string(full_name) + " " + why;
    } else {
      error = std::string(full_name) + ": '" + value + "' " + why;
    }
    return -1;
  }
  error = "unknown field '" + std::string(full_name) + "'";
  return -1;
}

std::string random_hex(size_t digits) {
  std::random_device rd;
  std::string s;
  static const char hex[] = "0123456789abcdef";
  while (s.size() < digits) {
    unsigned v = rd();
    // Each draw supplies up to eight digits, lowest four bits first. 32 digits take four draws; a
    // length that isn't a multiple of eight drops the rest of the last draw.
    for (int k = 0; k < 8 && s.size() < digits; k++, v >>= 4) s += hex[v & 15];
  }
  return s;
}

// Cuts s to size - 1 characters and always terminates it, unlike text_field(), which refuses a
// long text. size must be that of the array behind dst, so callers pass sizeof of the member.
void copy_text(char* dst, size_t size, const std::string& s) {
  std::snprintf(dst, size, "%s", s.c_str());
}

}  // namespace

void default_init_data(APP_INIT_DATA& aid, const std::string& job_name, int slot) {
  // Members not set below keep what clear() gives them, so nothing from an earlier use of aid
  // remains.
  aid.clear();
  aid.major_version = 7;
  aid.minor_version = 24;
  aid.release = 1;
  aid.app_version = 750;
  copy_text(aid.app_name, sizeof aid.app_name, "dravik");
  // An empty job_name becomes "job". The random tag makes names differ between runs of the same
  // job, for instance "job_1a2b3c4d", with "job_1a2b3c4d_0" as the result name.
  std::string wu = (job_name.empty() ? std::string("job") : job_name) + "_" + random_hex(8);
  copy_text(aid.wu_name, sizeof aid.wu_name, wu);
  copy_text(aid.result_name, sizeof aid.result_name, wu + "_0");
  copy_text(aid.authenticator, sizeof aid.authenticator, random_hex(32));
  copy_text(aid.user_name, sizeof aid.user_name, "clientsim");
  copy_text(aid.team_name, sizeof aid.team_name, "");
  aid.userid = 1;
  aid.teamid = 0;
  aid.hostid = 1;
  aid.slot = slot;
  aid.client_pid = 0;
  aid.resource_share_fraction = 1;
  aid.rsc_fpops_est = 1e12;
  aid.rsc_fpops_bound = 1e15;
  aid.rsc_memory_bound = 2147483648.0;
  aid.rsc_disk_bound = 10e9;
  // Seven days from now: 7 * 86400 adds 604800 seconds to the current time.
  aid.computation_deadline = static_cast<double>(std::time(nullptr)) + 7 * 86400;
  aid.fraction_done_start = 0;
  aid.fraction_done_end = 1;
  aid.ncpus = 1;
  aid.checkpoint_period = 60;
  aid.shm_key = -1;
  aid.wu_cpu_time = 0;

  HOST_INFO& h = aid.host_info;
  // hardware_concurrency() may return 0 when the count can't be determined; one CPU is assumed
  // then.
  unsigned n = std::thread::hardware_concurrency();
  h.p_ncpus = n ? static_cast<int>(n) : 1;
  copy_text(h.p_vendor, sizeof h.p_vendor, "GenuineIntel");
  copy_text(h.p_model, sizeof h.p_model, "clientsim virtual CPU");
  copy_text(h.p_features, sizeof h.p_features,
            "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush "
            "mmx fxsr sse sse2 ht syscall nx lm constant_tsc pni vmx ssse3 cx16 sse4_1 sse4_2 "
            "popcnt aes xsave avx");
  h.p_fpops = 4e9;
  h.p_iops = 1.2e10;
  h.p_membw = 1e9;
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  // sysconf() returns -1 on failure, and then 8e9 is used. The cast comes before the product so
  // that it is computed in double and can't overflow a long: 4194304 pages of 4096 bytes give
  // 17179869184.
  h.m_nbytes = (pages > 0 && page > 0) ? static_cast<double>(pages) * page : 8e9;
  h.d_total = 1e11;
  h.d_free = 5e10;
  copy_text(h.os_name, sizeof h.os_name, "Linux");
  copy_text(h.host_cpid, sizeof h.host_cpid, random_hex(32));
  copy_text(h.domain_name, sizeof h.domain_name, "clientsim");
}

// Compares the full dotted name, so "http_user_passwd" without its prefix doesn't match. A new
// credential row in a table has to be added here and in secrets_of() as well.
bool is_secret_field(std::string_view field) {
  return field == "authenticator" || field == "proxy_info.http_user_passwd" ||
         field == "proxy_info.socks5_user_passwd";
}

int set_init_data_field(APP_INIT_DATA& aid, std::string_view field, std::string_view value,
                        std::string& error) {
  std::string v(value);
  // Only the first dot splits, so a name with a second dot finds no row and ends as an unknown
  // field.
  size_t dot = field.find('.');
  if (dot == std::string_view::npos) return set_in(top_fields(), aid, field, field, v, error);
  std::string_view prefix = field.substr(0, dot);
  std::string_view name = field.substr(dot + 1);
  if (prefix == "prefs" || prefix == "global_preferences") {
    return set_in(pref_fields(), aid.global_prefs, field, name, v, error);
  }
  if (prefix == "host_info") {
    int rc = set_in(host_fields(), aid.host_info, field, name, v, error);
    if (rc == 0 && name == "p_features") {
      // "VMX" is stored as "vmx". The change is made in place, as the length stays the same, and
      // the cast to unsigned char is needed because tolower() is undefined for other negative
      // values than EOF.
      for (char* p = aid.host_info.p_features; *p; p++) {
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
      }
    }
    return rc;
  }
  if (prefix == "proxy_info") {
    int rc = set_in(proxy_fields(), aid.proxy_info, field, name, v, error);
    PROXY_INFO& p = aid.proxy_info;
    // Derived again after each proxy edit. Naming either server turns it on, and setting the only
    // named server to an empty text turns it off; the use_ flags have no influence on it.
    p.present = p.http_server_name[0] != '\0' || p.socks_server_name[0] != '\0';
    return rc;
  }
  error = "unknown field '" + std::string(field) +
          "' (sub-records are prefs., host_info. and proxy_info.)";
  return -1;
}

int apply_assignment(APP_INIT_DATA& aid, std::string_view assignment, std::string& error) {
  // Splits at the first '=', so the value may contain more of them: "user_name=a=b" sets "a=b".
  // "FIELD=" is accepted here and passes an empty value, which text fields take and number fields
  // refuse.
  size_t eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    error = "'" + std::string(assignment.substr(0, eq)) + "' is not FIELD=VALUE";
    return -1;
  }
  return set_init_data_field(aid, assignment.substr(0, eq), assignment.substr(eq + 1), error);
}

// Splits at the first '=' like apply_assignment(), so both see the same field name. A text without
// '=' is returned unchanged.
std::string shown_assignment(std::string_view assignment) {
  size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) return std::string(assignment);
  std::string_view field = assignment.substr(0, eq);
  if (is_secret_field(field)) return std::string(field) + "=(hidden)";
  return std::string(assignment);
}

std::vector<std::string> secrets_of(const APP_INIT_DATA& aid) {
  std::vector<std::string> s;
  for (const char* v : {aid.authenticator, aid.proxy_info.http_user_passwd,
                        aid.proxy_info.socks5_user_passwd}) {
    // Unset credentials are left out, since an empty text holds nothing to redact. The strings are
    // copies and stay valid when aid changes.
    if (v[0] != '\0') s.emplace_back(v);
  }
  return s;
}

int write_init_data(const std::string& path, const APP_INIT_DATA& aid) {
  // Placed beside the target, because rename() replaces a file in one step only within the same
  // file system.
  std::string tmp = path + ".clientsim-tmp";
  // O_TRUNC empties a file left by an interrupted write, O_NOFOLLOW makes the open fail if the
  // name is a symbolic link, and O_CLOEXEC keeps programs started meanwhile from inheriting the
  // descriptor.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    // close() and unlink() may change errno, so the cause is kept across them. After a failed
    // fdopen() the descriptor still belongs to this function; after a successful one fclose()
    // closes it.
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  write_init_data_file(f, aid);
  // Writes are buffered, so an error such as a full disk may first show in fflush(); ferror()
  // reports one from an earlier write.
  bool ok = std::fflush(f) == 0 && !std::ferror(f);
  int e = errno;
  if (std::fclose(f) != 0) ok = false;
  // rename() runs only after a good flush and close. On any failure the temporary file is removed
  // and a file already at path is left as it was.
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    // ok is still true here only if rename() was what failed, so its errno replaces the one saved
    // before.
    if (ok) e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}
