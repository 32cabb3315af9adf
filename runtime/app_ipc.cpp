// Shared-memory channels and the init data record. Attaching the block is the platform's:
// app_ipc_posix.cpp, app_ipc_windows.cpp.

#include "runtime/app_ipc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>

#include "support/error_numbers.h"
#include "support/miofile.h"
#include "support/xml.h"

namespace {

// The full flag is the channel's only synchronisation: the text must be complete before the
// other side sees the flag set, and read completely before it sees it cleared.
std::atomic_ref<char> full_flag(char& c) { return std::atomic_ref<char>(c); }

// Copies at most `MSG_CHANNEL_MAX_TEXT` characters and then adds the terminator, so `dst` needs
// one byte more than that. `strnlen` bounds the read when the other side left the text
// unterminated; a longer text is cut without notice.
void copy_channel_text(char* dst, const char* src) {
  size_t n = strnlen(src, MSG_CHANNEL_MAX_TEXT);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

// ---- MSG_CHANNEL ----

bool MSG_CHANNEL::get_msg(char* msg) {
  // Acquire pairs with the sender's release store: once the flag reads nonzero, the text written
  // before it is visible too. On false, `msg` is left untouched.
  if (!full_flag(buf[0]).load(std::memory_order_acquire)) return false;
  copy_channel_text(msg, buf + 1);
  // Clearing the flag hands the buffer back to the sender, so it has to come after the copy;
  // otherwise `send_msg` could write over the text while it is being read.
  full_flag(buf[0]).store(0, std::memory_order_release);
  return true;
}

// Refuses while the previous message is still unread, so nothing queued is lost and the caller
// decides whether to try again. The check and the store are separate steps, which assumes one
// sender per channel.
bool MSG_CHANNEL::send_msg(const char* msg) {
  if (full_flag(buf[0]).load(std::memory_order_acquire)) return false;
  copy_channel_text(buf + 1, msg);
  full_flag(buf[0]).store(1, std::memory_order_release);
  return true;
}

// Does not look at the flag: an unread message is replaced and its text is gone, but the call
// cannot be refused.
void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
  copy_channel_text(buf + 1, msg);
  full_flag(buf[0]).store(1, std::memory_order_release);
}

// Only peeks; the message stays until `get_msg` takes it. The cast is there because `full_flag`
// needs a non-const reference, though nothing is stored through it.
bool MSG_CHANNEL::has_msg() const {
  return full_flag(const_cast<char&>(buf[0])).load(std::memory_order_acquire) != 0;
}

// ---- APP_CLIENT_SHM and attaching ----

void APP_CLIENT_SHM::reset_msgs() {
  // Zero bytes also clear the full flags, so this empties all the channels at once, along with
  // everything else in the block.
  if (shm) memset(static_cast<void*>(shm), 0, sizeof(SHARED_MEM));
}

// ---- APP_INIT_DATA ----

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

// The pointer must be null before `copy` runs, because `copy` frees the old text first.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& a) : project_preferences(nullptr) {
  clear();
  copy(a);
}

// Must not call `clear` first: that would drop the pointer to the old preferences text without
// freeing it. `copy` releases it and also handles self-assignment.
APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& a) {
  copy(a);
  return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

int APP_INIT_DATA::write(FILE* f) const { return write_init_data_file(f, *this); }

namespace {

// The kind tells which member pointer of an `AID_FIELD` is set. The others stay null, so each
// switch below may use only the one matching its case.
enum class KIND { WHOLE, REAL, FLAG, TEXT, PROJECT_PREFERENCES };
// When a field is written: always, only when not empty, or only when not empty and escaped
// (such a text is unescaped when read).
enum class WRITTEN { ALWAYS, IF_SET, ESCAPED_IF_SET };

// One field of "init_data.xml": its tag, where it is kept, how it is written.
struct AID_FIELD {
  const char* tag;
  KIND kind;
  WRITTEN written = WRITTEN::ALWAYS;
  int APP_INIT_DATA::*whole = nullptr;
  double APP_INIT_DATA::*real = nullptr;
  bool APP_INIT_DATA::*flag = nullptr;
  // Text fields are arrays of different sizes, which no single member pointer type can cover.
  // These accessors return a span instead, so the size travels with the buffer.
  std::span<char> (*text)(APP_INIT_DATA&) = nullptr;
  std::span<const char> (*const_text)(const APP_INIT_DATA&) = nullptr;
  // What follows the element; one field has always been written without its line break.
  const char* after = "\n";
};

using A = APP_INIT_DATA;

constexpr AID_FIELD whole(const char* tag, int A::*m) {
  AID_FIELD f{tag, KIND::WHOLE};
  f.whole = m;
  return f;
}
constexpr AID_FIELD real(const char* tag, double A::*m) {
  AID_FIELD f{tag, KIND::REAL};
  f.real = m;
  return f;
}
constexpr AID_FIELD flag(const char* tag, bool A::*m, const char* after = "\n") {
  AID_FIELD f{tag, KIND::FLAG};
  f.flag = m;
  f.after = after;
  return f;
}
// The member is a template argument because only a lambda without captures converts to the plain
// function pointers kept in the record.
template <auto M>
constexpr AID_FIELD text(const char* tag, WRITTEN written = WRITTEN::IF_SET) {
  AID_FIELD f{tag, KIND::TEXT, written};
  f.text = [](A& a) -> std::span<char> { return a.*M; };
  f.const_text = [](const A& a) -> std::span<const char> { return a.*M; };
  return f;
}

// The fields in the order they are written; the host, proxy and preference records follow.
constexpr AID_FIELD kFields[] = {
    whole("major_version", &A::major_version),
    whole("minor_version", &A::minor_version),
    whole("release", &A::release),
    whole("app_version", &A::app_version),
    whole("userid", &A::userid),
    whole("teamid", &A::teamid),
    whole("hostid", &A::hostid),
    text<&A::app_name>("app_name"),
    text<&A::symstore>("symstore"),
    text<&A::acct_mgr_url>("acct_mgr_url"),
    {"project_preferences", KIND::PROJECT_PREFERENCES},
    text<&A::team_name>("team_name", WRITTEN::ESCAPED_IF_SET),
    text<&A::user_name>("user_name", WRITTEN::ESCAPED_IF_SET),
    text<&A::project_dir>("project_dir"),
    text<&A::keldo_dir>("keldo_dir"),
    text<&A::authenticator>("authenticator"),
    text<&A::wu_name>("wu_name"),
    text<&A::result_name>("result_name"),
    whole("shm_key", &A::shm_key),
    whole("slot", &A::slot),
    whole("client_pid", &A::client_pid),
    real("wu_cpu_time", &A::wu_cpu_time),
    real("starting_elapsed_time", &A::starting_elapsed_time),
    flag("using_sandbox", &A::using_sandbox),
    flag("vm_extensions_disabled", &A::vm_extensions_disabled, ""),
    real("user_total_credit", &A::user_total_credit),
    real("user_expavg_credit", &A::user_expavg_credit),
    real("host_total_credit", &A::host_total_credit),
    real("host_expavg_credit", &A::host_expavg_credit),
    real("resource_share_fraction", &A::resource_share_fraction),
    real("checkpoint_period", &A::checkpoint_period),
    real("fraction_done_start", &A::fraction_done_start),
    real("fraction_done_end", &A::fraction_done_end),
    text<&A::gpu_type>("gpu_type", WRITTEN::ALWAYS),
    whole("gpu_device_num", &A::gpu_device_num),
    whole("gpu_opencl_dev_index", &A::gpu_opencl_dev_index),
    real("gpu_usage", &A::gpu_usage),
    real("ncpus", &A::ncpus),
    real("rsc_fpops_est", &A::rsc_fpops_est),
    real("rsc_fpops_bound", &A::rsc_fpops_bound),
    real("rsc_memory_bound", &A::rsc_memory_bound),
    real("rsc_disk_bound", &A::rsc_disk_bound),
    real("computation_deadline", &A::computation_deadline),
    flag("vbox_window", &A::vbox_window),
};

// Reads the current tag when it is f's; true when it was and held a value. The project's
// preferences are kept as the whole element, read from f.
bool parse_field(XML_PARSER& xp, FILE* in, const AID_FIELD& f, APP_INIT_DATA& aid, int& retval) {
  switch (f.kind) {
    case KIND::WHOLE:
      return xp.parse_int(f.tag, aid.*f.whole);
    case KIND::REAL:
      return xp.parse_double(f.tag, aid.*f.real);
    case KIND::FLAG:
      return xp.parse_bool(f.tag, aid.*f.flag);
    case KIND::TEXT: {
      std::span<char> buf = f.text(aid);
      if (!xp.parse_str(f.tag, buf.data(), static_cast<int>(buf.size()))) return false;
      if (f.written == WRITTEN::ESCAPED_IF_SET) xml_unescape(buf.data());
      return true;
    }
    case KIND::PROJECT_PREFERENCES:
      if (!xp.match_tag(f.tag)) return false;
      // A repeated element replaces the earlier copy, which must not leak.
      free(aid.project_preferences);
      // Nulled before the call so that no freed pointer remains in the record if `dup_element`
      // fails without setting it.
      aid.project_preferences = nullptr;
      retval = dup_element(in, f.tag, &aid.project_preferences);
      // True even when the copy failed: the tag was this field's, and the error travels in
      // `retval`, which the caller checks first.
      return true;
  }
  return false;
}

void write_project_preferences(FILE* f, const char* prefs) {
  if (!prefs || !prefs[0]) return;
  // The parse keeps the whole element, tags included; such a text is written back as it
  // stands, so that writing what was read does not nest the element once more.
  static const char kStart[] = "<project_preferences>";
  // `sizeof` counts the terminator, so 22 - 1 = 21 characters are compared, exactly the start tag.
  if (!strncmp(prefs, kStart, sizeof(kStart) - 1)) {
    fputs(prefs, f);
  } else {
    fprintf(f, "<project_preferences>\n%s</project_preferences>\n", prefs);
  }
}

void write_field(FILE* out, const AID_FIELD& f, const APP_INIT_DATA& aid) {
  switch (f.kind) {
    case KIND::WHOLE:
      fprintf(out, "<%s>%d</%s>%s", f.tag, aid.*f.whole, f.tag, f.after);
      return;
    case KIND::REAL:
      // `%f` keeps six decimals: 0.1234567 is written as 0.123457.
      fprintf(out, "<%s>%f</%s>%s", f.tag, aid.*f.real, f.tag, f.after);
      return;
    case KIND::FLAG:
      fprintf(out, "<%s>%d</%s>%s", f.tag, aid.*f.flag ? 1 : 0, f.tag, f.after);
      return;
    case KIND::TEXT: {
      const char* value = f.const_text(aid).data();
      if (f.written != WRITTEN::ALWAYS && !value[0]) return;
      char buf[2048];
      if (f.written == WRITTEN::ESCAPED_IF_SET) {
        xml_escape(value, buf, sizeof(buf));
        // `value` now points into `buf`, so the print has to stay within this case.
        value = buf;
      }
      fprintf(out, "<%s>%s</%s>%s", f.tag, value, f.tag, f.after);
      return;
    }
    case KIND::PROJECT_PREFERENCES:
      write_project_preferences(out, aid.project_preferences);
      return;
  }
}

}  // namespace

// Sets `project_preferences` to null without freeing it, since the constructors call this on a
// record that owns nothing yet. A caller whose record may hold a text must free it first, as
// `parse_init_data_file` does.
void APP_INIT_DATA::clear() {
  for (const AID_FIELD& f : kFields) {
    switch (f.kind) {
      case KIND::WHOLE:
        this->*f.whole = 0;
        break;
      case KIND::REAL:
        this->*f.real = 0;
        break;
      case KIND::FLAG:
        this->*f.flag = false;
        break;
      case KIND::TEXT:
        f.text(*this)[0] = '\0';
        break;
      case KIND::PROJECT_PREFERENCES:
        project_preferences = nullptr;
        break;
    }
  }
  // Has to follow the loop, which sets every whole-number field to 0; these two start at -1 so
  // that an absent element differs from index 0.
  gpu_device_num = -1;
  gpu_opencl_dev_index = -1;
  host_info.clear_host_info();
  proxy_info.clear();
  global_prefs.defaults();
}

void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
  // Without this check the preferences case would free the text and then duplicate the freed
  // memory.
  if (this == &a) return;
  for (const AID_FIELD& f : kFields) {
    switch (f.kind) {
      case KIND::WHOLE:
        this->*f.whole = a.*f.whole;
        break;
      case KIND::REAL:
        this->*f.real = a.*f.real;
        break;
      case KIND::FLAG:
        this->*f.flag = a.*f.flag;
        break;
      case KIND::TEXT: {
        std::span<char> dst = f.text(*this);
        // Both spans come from the same member, so their sizes match and the whole array is
        // copied, terminator included.
        memcpy(dst.data(), f.const_text(a).data(), dst.size());
        break;
      }
      case KIND::PROJECT_PREFERENCES:
        free(project_preferences);
        // Each record owns its own duplicate, because each destructor frees its pointer.
        project_preferences = a.project_preferences ? strdup(a.project_preferences) : nullptr;
        break;
    }
  }
  host_info = a.host_info;
  proxy_info = a.proxy_info;
  global_prefs = a.global_prefs;
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  // Checked before anything is reset, so a file without the start tag leaves `aid` as it was.
  if (!xp.parse_start("app_init_data")) {
    fprintf(stderr, "no start tag in app init data\n");
    return ERR_XML_PARSE;
  }
  // Must precede `clear`, which would otherwise lose the only pointer to the old text.
  free(aid.project_preferences);
  aid.project_preferences = nullptr;
  aid.clear();
  aid.fraction_done_start = 0;
  // Overrides the 0 from `clear`: a file that gives neither bound yields the full range 0 to 1.
  aid.fraction_done_end = 1;

  while (!xp.get_next()) {
    if (!xp.item_is_tag) {
      fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.item_text);
      continue;
    }
    // The only successful way out. On a later error `aid` keeps the fields read so far.
    if (xp.match_tag("/app_init_data")) return 0;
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
    bool known = false;
    int retval = 0;
    for (const AID_FIELD& field : kFields) {
      // The assignment is intended: the fields are tried in table order until one takes the tag. A
      // tag that none takes is skipped below, so unknown elements do not fail the parse.
      if ((known = parse_field(xp, f, field, aid, retval))) break;
    }
    if (retval) return retval;
    if (known) continue;
    xp.skip_unexpected(xp.item_text, false, "parse_init_data_file");
  }
  fprintf(stderr, "parse_init_data_file: no end tag\n");
  // Input that ends before the closing tag is an error even if every field was read, so a
  // truncated file is not accepted.
  return ERR_XML_PARSE;
}

int write_init_data_file(FILE* f, const APP_INIT_DATA& aid) {
  MIOFILE mf;
  mf.init_file(f);
  fprintf(f, "<app_init_data>\n");
  // The table drives writing, parsing, clearing and copying alike, so a new simple field needs
  // just its member and one `kFields` row. `mf` wraps the same `f`, which keeps the records below
  // in sequence after these fields.
  for (const AID_FIELD& field : kFields) write_field(f, field, aid);
  aid.host_info.write(mf);
  aid.proxy_info.write(mf);
  aid.global_prefs.write(mf);
  fprintf(f, "</app_init_data>\n");
  return 0;
}
