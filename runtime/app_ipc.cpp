// Shared-memory channels, attaching the block, and the init data record.

#include "runtime/app_ipc.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "support/error_numbers.h"
#include "support/miofile.h"
#include "support/xml.h"

namespace {

// The full flag is the channel's only synchronisation: the text must be complete before the
// other side sees the flag set, and read completely before it sees it cleared.
std::atomic_ref<char> full_flag(char& c) { return std::atomic_ref<char>(c); }

void copy_channel_text(char* dst, const char* src) {
  size_t n = strnlen(src, MSG_CHANNEL_MAX_TEXT);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

// ---- MSG_CHANNEL ----

bool MSG_CHANNEL::get_msg(char* msg) {
  if (!full_flag(buf[0]).load(std::memory_order_acquire)) return false;
  copy_channel_text(msg, buf + 1);
  full_flag(buf[0]).store(0, std::memory_order_release);
  return true;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
  if (full_flag(buf[0]).load(std::memory_order_acquire)) return false;
  copy_channel_text(buf + 1, msg);
  full_flag(buf[0]).store(1, std::memory_order_release);
  return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
  copy_channel_text(buf + 1, msg);
  full_flag(buf[0]).store(1, std::memory_order_release);
}

bool MSG_CHANNEL::has_msg() const {
  return full_flag(const_cast<char&>(buf[0])).load(std::memory_order_acquire) != 0;
}

// ---- APP_CLIENT_SHM and attaching ----

void APP_CLIENT_SHM::reset_msgs() {
  if (shm) memset(static_cast<void*>(shm), 0, sizeof(SHARED_MEM));
}

int attach_shmem_mmap(const char* path, void** pp) {
  *pp = nullptr;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return ERR_SHMGET;
  struct stat sbuf;
  // A block shorter than the channels would be read and written past its end.
  if (fstat(fd, &sbuf) || sbuf.st_size < static_cast<off_t>(SHM_SIZE)) {
    close(fd);
    return ERR_SHMGET;
  }
  void* p =
      mmap(nullptr, static_cast<size_t>(sbuf.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return ERR_SHMGET;
  *pp = p;
  return 0;
}

int attach_shmem(int key, void** pp) {
  *pp = nullptr;
  int id = shmget(static_cast<key_t>(key), 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return ERR_SHMGET;
  }
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz < SHM_SIZE) return ERR_SHMGET;
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return ERR_SHMAT;
  }
  *pp = p;
  return 0;
}

// ---- APP_INIT_DATA ----

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& a) : project_preferences(nullptr) {
  clear();
  copy(a);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& a) {
  copy(a);
  return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

void APP_INIT_DATA::clear() {
  major_version = minor_version = release = app_version = 0;
  app_name[0] = symstore[0] = acct_mgr_url[0] = '\0';
  project_preferences = nullptr;
  userid = teamid = hostid = 0;
  user_name[0] = team_name[0] = project_dir[0] = keldo_dir[0] = '\0';
  wu_name[0] = result_name[0] = authenticator[0] = '\0';
  slot = 0;
  client_pid = 0;
  user_total_credit = user_expavg_credit = host_total_credit = host_expavg_credit = 0;
  resource_share_fraction = 0;
  host_info.clear_host_info();
  proxy_info.clear();
  global_prefs.defaults();
  starting_elapsed_time = 0;
  using_sandbox = false;
  vm_extensions_disabled = false;
  rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
  computation_deadline = 0;
  fraction_done_start = 0;
  fraction_done_end = 0;
  gpu_type[0] = '\0';
  gpu_device_num = -1;
  gpu_opencl_dev_index = -1;
  gpu_usage = 0;
  ncpus = 0;
  vbox_window = false;
  checkpoint_period = 0;
  shm_key = 0;
  wu_cpu_time = 0;
}

void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
  if (this == &a) return;
  major_version = a.major_version;
  minor_version = a.minor_version;
  release = a.release;
  app_version = a.app_version;
  memcpy(app_name, a.app_name, sizeof(app_name));
  memcpy(symstore, a.symstore, sizeof(symstore));
  memcpy(acct_mgr_url, a.acct_mgr_url, sizeof(acct_mgr_url));
  free(project_preferences);
  project_preferences = a.project_preferences ? strdup(a.project_preferences) : nullptr;
  userid = a.userid;
  teamid = a.teamid;
  hostid = a.hostid;
  memcpy(user_name, a.user_name, sizeof(user_name));
  memcpy(team_name, a.team_name, sizeof(team_name));
  memcpy(project_dir, a.project_dir, sizeof(project_dir));
  memcpy(keldo_dir, a.keldo_dir, sizeof(keldo_dir));
  memcpy(wu_name, a.wu_name, sizeof(wu_name));
  memcpy(result_name, a.result_name, sizeof(result_name));
  memcpy(authenticator, a.authenticator, sizeof(authenticator));
  slot = a.slot;
  client_pid = a.client_pid;
  user_total_credit = a.user_total_credit;
  user_expavg_credit = a.user_expavg_credit;
  host_total_credit = a.host_total_credit;
  host_expavg_credit = a.host_expavg_credit;
  resource_share_fraction = a.resource_share_fraction;
  host_info = a.host_info;
  proxy_info = a.proxy_info;
  global_prefs = a.global_prefs;
  starting_elapsed_time = a.starting_elapsed_time;
  using_sandbox = a.using_sandbox;
  vm_extensions_disabled = a.vm_extensions_disabled;
  rsc_fpops_est = a.rsc_fpops_est;
  rsc_fpops_bound = a.rsc_fpops_bound;
  rsc_memory_bound = a.rsc_memory_bound;
  rsc_disk_bound = a.rsc_disk_bound;
  computation_deadline = a.computation_deadline;
  fraction_done_start = a.fraction_done_start;
  fraction_done_end = a.fraction_done_end;
  memcpy(gpu_type, a.gpu_type, sizeof(gpu_type));
  gpu_device_num = a.gpu_device_num;
  gpu_opencl_dev_index = a.gpu_opencl_dev_index;
  gpu_usage = a.gpu_usage;
  ncpus = a.ncpus;
  vbox_window = a.vbox_window;
  checkpoint_period = a.checkpoint_period;
  shm_key = a.shm_key;
  wu_cpu_time = a.wu_cpu_time;
}

int APP_INIT_DATA::write(FILE* f) const { return write_init_data_file(f, *this); }

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  if (!xp.parse_start("app_init_data")) {
    fprintf(stderr, "no start tag in app init data\n");
    return ERR_XML_PARSE;
  }
  free(aid.project_preferences);
  aid.project_preferences = nullptr;
  aid.clear();
  aid.fraction_done_start = 0;
  aid.fraction_done_end = 1;

  while (!xp.get_next()) {
    if (!xp.item_is_tag) {
      fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.item_text);
      continue;
    }
    if (xp.match_tag("/app_init_data")) return 0;
    if (xp.match_tag("project_preferences")) {
      // A repeated element replaces the earlier copy, which must not leak.
      free(aid.project_preferences);
      aid.project_preferences = nullptr;
      int retval = dup_element(f, "project_preferences", &aid.project_preferences);
      if (retval) return retval;
      continue;
    }
    if (xp.match_tag("global_preferences")) {
      bool venue_matched;
      GLOBAL_PREFS_MASK mask;
      int retval = aid.global_prefs.parse(xp, "", venue_matched, mask);
      if (retval) return retval;
      continue;
    }
    if (xp.match_tag("host_info")) {
      aid.host_info.parse(xp, false);
      continue;
    }
    if (xp.match_tag("proxy_info")) {
      aid.proxy_info.parse(xp);
      continue;
    }
    if (xp.parse_int("major_version", aid.major_version)) continue;
    if (xp.parse_int("minor_version", aid.minor_version)) continue;
    if (xp.parse_int("release", aid.release)) continue;
    if (xp.parse_int("app_version", aid.app_version)) continue;
    if (xp.parse_str("app_name", aid.app_name, sizeof(aid.app_name))) continue;
    if (xp.parse_str("symstore", aid.symstore, sizeof(aid.symstore))) continue;
    if (xp.parse_str("acct_mgr_url", aid.acct_mgr_url, sizeof(aid.acct_mgr_url))) continue;
    if (xp.parse_int("userid", aid.userid)) continue;
    if (xp.parse_int("teamid", aid.teamid)) continue;
    if (xp.parse_int("hostid", aid.hostid)) continue;
    if (xp.parse_str("user_name", aid.user_name, sizeof(aid.user_name))) {
      xml_unescape(aid.user_name);
      continue;
    }
    if (xp.parse_str("team_name", aid.team_name, sizeof(aid.team_name))) {
      xml_unescape(aid.team_name);
      continue;
    }
    if (xp.parse_str("project_dir", aid.project_dir, sizeof(aid.project_dir))) continue;
    if (xp.parse_str("keldo_dir", aid.keldo_dir, sizeof(aid.keldo_dir))) continue;
    if (xp.parse_str("authenticator", aid.authenticator, sizeof(aid.authenticator))) continue;
    if (xp.parse_str("wu_name", aid.wu_name, sizeof(aid.wu_name))) continue;
    if (xp.parse_str("result_name", aid.result_name, sizeof(aid.result_name))) continue;
    if (xp.parse_int("shm_key", aid.shm_key)) continue;
    if (xp.parse_int("slot", aid.slot)) continue;
    if (xp.parse_int("client_pid", aid.client_pid)) continue;
    if (xp.parse_double("user_total_credit", aid.user_total_credit)) continue;
    if (xp.parse_double("user_expavg_credit", aid.user_expavg_credit)) continue;
    if (xp.parse_double("host_total_credit", aid.host_total_credit)) continue;
    if (xp.parse_double("host_expavg_credit", aid.host_expavg_credit)) continue;
    if (xp.parse_double("resource_share_fraction", aid.resource_share_fraction)) continue;
    if (xp.parse_double("rsc_fpops_est", aid.rsc_fpops_est)) continue;
    if (xp.parse_double("rsc_fpops_bound", aid.rsc_fpops_bound)) continue;
    if (xp.parse_double("rsc_memory_bound", aid.rsc_memory_bound)) continue;
    if (xp.parse_double("rsc_disk_bound", aid.rsc_disk_bound)) continue;
    if (xp.parse_double("computation_deadline", aid.computation_deadline)) continue;
    if (xp.parse_double("wu_cpu_time", aid.wu_cpu_time)) continue;
    if (xp.parse_double("starting_elapsed_time", aid.starting_elapsed_time)) continue;
    if (xp.parse_bool("using_sandbox", aid.using_sandbox)) continue;
    if (xp.parse_bool("vm_extensions_disabled", aid.vm_extensions_disabled)) continue;
    if (xp.parse_double("checkpoint_period", aid.checkpoint_period)) continue;
    if (xp.parse_str("gpu_type", aid.gpu_type, sizeof(aid.gpu_type))) continue;
    if (xp.parse_int("gpu_device_num", aid.gpu_device_num)) continue;
    if (xp.parse_int("gpu_opencl_dev_index", aid.gpu_opencl_dev_index)) continue;
    if (xp.parse_double("gpu_usage", aid.gpu_usage)) continue;
    if (xp.parse_double("ncpus", aid.ncpus)) continue;
    if (xp.parse_double("fraction_done_start", aid.fraction_done_start)) continue;
    if (xp.parse_double("fraction_done_end", aid.fraction_done_end)) continue;
    if (xp.parse_bool("vbox_window", aid.vbox_window)) continue;
    xp.skip_unexpected(xp.item_text, false, "parse_init_data_file");
  }
  fprintf(stderr, "parse_init_data_file: no end tag\n");
  return ERR_XML_PARSE;
}

int write_init_data_file(FILE* f, const APP_INIT_DATA& aid) {
  MIOFILE mf;
  mf.init_file(f);
  char buf[2048];

  fprintf(f,
          "<app_init_data>\n"
          "<major_version>%d</major_version>\n"
          "<minor_version>%d</minor_version>\n"
          "<release>%d</release>\n"
          "<app_version>%d</app_version>\n"
          "<userid>%d</userid>\n"
          "<teamid>%d</teamid>\n"
          "<hostid>%d</hostid>\n",
          aid.major_version, aid.minor_version, aid.release, aid.app_version, aid.userid,
          aid.teamid, aid.hostid);
  if (aid.app_name[0]) fprintf(f, "<app_name>%s</app_name>\n", aid.app_name);
  if (aid.symstore[0]) fprintf(f, "<symstore>%s</symstore>\n", aid.symstore);
  if (aid.acct_mgr_url[0]) fprintf(f, "<acct_mgr_url>%s</acct_mgr_url>\n", aid.acct_mgr_url);
  if (aid.project_preferences && aid.project_preferences[0]) {
    // The parse keeps the whole element, tags included; such a text is written back as it
    // stands, so that writing what was read does not nest the element once more.
    static const char kStart[] = "<project_preferences>";
    if (!strncmp(aid.project_preferences, kStart, sizeof(kStart) - 1)) {
      fputs(aid.project_preferences, f);
    } else {
      fprintf(f, "<project_preferences>\n%s</project_preferences>\n", aid.project_preferences);
    }
  }
  if (aid.team_name[0]) {
    xml_escape(aid.team_name, buf, sizeof(buf));
    fprintf(f, "<team_name>%s</team_name>\n", buf);
  }
  if (aid.user_name[0]) {
    xml_escape(aid.user_name, buf, sizeof(buf));
    fprintf(f, "<user_name>%s</user_name>\n", buf);
  }
  if (aid.project_dir[0]) fprintf(f, "<project_dir>%s</project_dir>\n", aid.project_dir);
  if (aid.keldo_dir[0]) fprintf(f, "<keldo_dir>%s</keldo_dir>\n", aid.keldo_dir);
  if (aid.authenticator[0]) fprintf(f, "<authenticator>%s</authenticator>\n", aid.authenticator);
  if (aid.wu_name[0]) fprintf(f, "<wu_name>%s</wu_name>\n", aid.wu_name);
  if (aid.result_name[0]) fprintf(f, "<result_name>%s</result_name>\n", aid.result_name);
  fprintf(f, "<shm_key>%d</shm_key>\n", aid.shm_key);
  fprintf(f,
          "<slot>%d</slot>\n"
          "<client_pid>%d</client_pid>\n"
          "<wu_cpu_time>%f</wu_cpu_time>\n"
          "<starting_elapsed_time>%f</starting_elapsed_time>\n"
          "<using_sandbox>%d</using_sandbox>\n"
          "<vm_extensions_disabled>%d</vm_extensions_disabled>"
          "<user_total_credit>%f</user_total_credit>\n"
          "<user_expavg_credit>%f</user_expavg_credit>\n"
          "<host_total_credit>%f</host_total_credit>\n"
          "<host_expavg_credit>%f</host_expavg_credit>\n"
          "<resource_share_fraction>%f</resource_share_fraction>\n"
          "<checkpoint_period>%f</checkpoint_period>\n"
          "<fraction_done_start>%f</fraction_done_start>\n"
          "<fraction_done_end>%f</fraction_done_end>\n"
          "<gpu_type>%s</gpu_type>\n"
          "<gpu_device_num>%d</gpu_device_num>\n"
          "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
          "<gpu_usage>%f</gpu_usage>\n"
          "<ncpus>%f</ncpus>\n"
          "<rsc_fpops_est>%f</rsc_fpops_est>\n"
          "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
          "<rsc_memory_bound>%f</rsc_memory_bound>\n"
          "<rsc_disk_bound>%f</rsc_disk_bound>\n"
          "<computation_deadline>%f</computation_deadline>\n"
          "<vbox_window>%d</vbox_window>\n",
          aid.slot, aid.client_pid, aid.wu_cpu_time, aid.starting_elapsed_time,
          aid.using_sandbox ? 1 : 0, aid.vm_extensions_disabled ? 1 : 0, aid.user_total_credit,
          aid.user_expavg_credit, aid.host_total_credit, aid.host_expavg_credit,
          aid.resource_share_fraction, aid.checkpoint_period, aid.fraction_done_start,
          aid.fraction_done_end, aid.gpu_type, aid.gpu_device_num, aid.gpu_opencl_dev_index,
          aid.gpu_usage, aid.ncpus, aid.rsc_fpops_est, aid.rsc_fpops_bound, aid.rsc_memory_bound,
          aid.rsc_disk_bound, aid.computation_deadline, aid.vbox_window ? 1 : 0);
  aid.host_info.write(mf);
  aid.proxy_info.write(mf);
  aid.global_prefs.write(mf);
  fprintf(f, "</app_init_data>\n");
  return 0;
}
