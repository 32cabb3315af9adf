#include "dravik/task/job_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dravik/log.h"
#include "dravik/task/task_options.h"
#include "dravik/vm/vm_job_options.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/miofile.h"
#include "support/portable.h"
#include "support/resolve.h"
#include "support/xml.h"

namespace {

// Values a numeric setting may take, inclusive, and how to say so when a value lies outside.
// A NaN is outside every range.
struct RANGE {
  double min = -DBL_MAX;
  double max = DBL_MAX;
  const char* rule = nullptr;  // null: any value of the type
};

constexpr RANGE kSeconds{0, DBL_MAX, "must be a number of seconds, 0 or more"};
constexpr RANGE kPort{0, 65535, "must be a port number from 0 to 65535"};
constexpr RANGE kNotNegative{0, INT_MAX, "must be 0 or more"};

// One setting of a record read from XML: its tag, the member it goes to, for a number the
// values it may take, and for a text whether it names a file. The member's type is its kind: a
// string, int, double or bool replaces the value (the last occurrence wins), a list of strings
// appends one per occurrence.
template <class RECORD>
struct FIELD {
  const char* tag;
  std::variant<std::string RECORD::*, int RECORD::*, double RECORD::*, bool RECORD::*,
               std::vector<std::string> RECORD::*>
      member;
  RANGE range = {};
  // For a text, why a value is refused, or null when it is accepted. `not_a_plain_file_name`
  // for a value that names a file of the slot or of its shared folder, so that no job file can
  // make the wrapper read, write, delete or send a file elsewhere (empty names none: a string
  // is then "", a list gains nothing); `not_a_memory_size` for the VM's memory.
  const char* (*refuse)(const std::string&) = nullptr;
};

const char* not_a_plain_file_name(const std::string& name);
const char* not_a_memory_size(const std::string& text);

constexpr auto kNamesFile = &not_a_plain_file_name;

// The VM's settings.
constexpr FIELD<VM_JOB_OPTIONS> kJobFields[] = {
    {"vm_disk_controller_type", &VM_JOB_OPTIONS::vm_disk_controller_type},
    {"vm_disk_controller_model", &VM_JOB_OPTIONS::vm_disk_controller_model},
    {"os_name", &VM_JOB_OPTIONS::os_name},
    {"memory_size_mb", &VM_JOB_OPTIONS::memory_size_mb, {}, &not_a_memory_size},
    {"poll_interval", &VM_JOB_OPTIONS::poll_interval, kNotNegative},
    {"enable_zolk_dataformat", &VM_JOB_OPTIONS::enable_zolk_dataformat},
    {"enable_network", &VM_JOB_OPTIONS::enable_network},
    {"network_bridged_mode", &VM_JOB_OPTIONS::network_bridged_mode},
    {"enable_shared_directory", &VM_JOB_OPTIONS::enable_shared_directory},
    {"enable_floppyio", &VM_JOB_OPTIONS::enable_floppyio},
    {"enable_cache_disk", &VM_JOB_OPTIONS::enable_cache_disk},
    {"enable_isocontextualization", &VM_JOB_OPTIONS::enable_isocontextualization},
    {"enable_remotedesktop", &VM_JOB_OPTIONS::enable_remotedesktop},
    {"pf_guest_port", &VM_JOB_OPTIONS::pf_guest_port, kPort},
    {"pf_host_port", &VM_JOB_OPTIONS::pf_host_port, kPort},
};
// The task's settings.
constexpr FIELD<TASK_OPTIONS> kTaskFields[] = {
    {"job_duration", &TASK_OPTIONS::job_duration, kSeconds},
    {"minimum_checkpoint_interval", &TASK_OPTIONS::minimum_checkpoint_interval, kSeconds},
    {"fraction_done_filename", &TASK_OPTIONS::fraction_done_filename, {}, kNamesFile},
    {"copy_to_shared", &TASK_OPTIONS::copy_to_shared, {}, kNamesFile},
    {"trickle_trigger_file", &TASK_OPTIONS::trickle_triggers, {}, kNamesFile},
    {"completion_trigger_file", &TASK_OPTIONS::completion_trigger_file, {}, kNamesFile},
};

// One "port_forward" element as written, before it expands into rules.
struct PORT_FORWARD_ELEMENT {
  int host_port = 0;
  int guest_port = 0;
  int nports = 1;
  bool is_remote = false;
};

constexpr FIELD<PORT_FORWARD_ELEMENT> kPortForwardFields[] = {
    {"is_remote", &PORT_FORWARD_ELEMENT::is_remote},
    {"host_port", &PORT_FORWARD_ELEMENT::host_port, kPort},
    {"guest_port", &PORT_FORWARD_ELEMENT::guest_port, kPort},
    // 0 or less yields no rule; more than the ports there are is caught with the ports.
    {"nports", &PORT_FORWARD_ELEMENT::nports},
};

// Real job files are a few kilobytes; the largest legitimate one holds a few string values of
// up to 256 KiB each. Anything beyond this is not a job description, and reading it through
// would only flood the log.
constexpr long long kMaxJobFileBytes = 1 << 20;

// Lines of one kind of complaint ("unexpected tag", ...) written before the rest are only
// counted: a file of a million stray tags must not write a million log lines.
constexpr long kMaxLinesPerKind = 20;

// The known tag `tag` resembles, or null: a known tag that starts it ("memory_size_mb_typo"),
// or one at most two edits away, letter case aside ("memroy_size_mb", "Memory_Size_MB").
const char* resembled_tag(std::string_view tag, std::span<const char* const> known) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const char* k : known) {
    std::string_view kv(k);
    // A known tag whose value was not read is no typo.
    if (tag == kv) return nullptr;
    if (tag.size() > kv.size() && tag.substr(0, kv.size()) == kv) return k;
    size_t n = tag.size(), m = kv.size();
    if (n > m + 2 || m > n + 2) continue;
    // Levenshtein distance, one row at a time; a tag this close is short.
    std::vector<size_t> row(m + 1);
    for (size_t j = 0; j <= m; ++j) row[j] = j;
    for (size_t i = 1; i <= n; ++i) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= m; ++j) {
        size_t above = row[j];
        size_t change = diagonal + (lower(tag[i - 1]) != lower(kv[j - 1]));
        row[j] = std::min({change, above + 1, row[j - 1] + 1});
        diagonal = above;
      }
    }
    if (row[m] <= 2) return k;
  }
  return nullptr;
}

// The complaints of one reading of the file, each kind capped; the counts of what was not
// written are told when the reading ends.
class COMPLAINTS {
 public:
  enum KIND { UNEXPECTED_TAG, UNEXPECTED_TEXT, UNPARSED, KINDS };

  // Logs `format` with `item` unless `kind` has had its share; counts it either way. The lines
  // of "port_forward" come without the log's prefix, as the element's other complaints.
  void say(KIND kind, const char* format, const char* item) {
    if (count_[kind]++ >= kMaxLinesPerKind) return;
    if (kind == UNPARSED) {
      fprintf(stderr, format, item);
    } else {
      dravik_log(format, item);
    }
  }
  // A tag of the job that is none of the `known` ones (`item` as the parser gives it, "/" of a
  // self-closing tag included). Counted once per element: its end tag is not a tag of its own
  // (`end_tag`), nor is the text it holds a stray text (`value_of_unknown`). Its line waits for
  // the reading's end, where a tag that resembles a known one comes first, with that tag.
  void unknown_tag(const char* item, std::span<const char* const> known) {
    std::string_view tag(item);
    open_unknown_ = !tag.ends_with('/');
    if (!open_unknown_) tag.remove_suffix(1);
    ++count_[UNEXPECTED_TAG];
    const char* like = resembled_tag(tag, known);
    std::vector<std::string>& lines = like ? typos_ : others_;
    if (static_cast<long>(lines.size()) >= kMaxLinesPerKind) return;
    std::string line = log_value(tag);
    if (like) line += std::string(" (did you mean ") + like + "?)";
    lines.push_back(std::move(line));
  }
  // True when the text just read is the value of the unknown tag read just before it.
  bool value_of_unknown() { return std::exchange(open_unknown_, false); }
  // Called for every item the reading does not take: an unknown tag's value follows it at once.
  void item_passed() { open_unknown_ = false; }
  // One line per kind that was cut: how many lines of it were not written.
  void tell_the_rest() {
    long shown = 0;
    for (const std::vector<std::string>* lines : {&typos_, &others_}) {
      for (const std::string& line : *lines) {
        if (shown == kMaxLinesPerKind) break;
        dravik_log("parse_job_file(): unexpected tag %s\n", line.c_str());
        ++shown;
      }
    }
    static const char* const kWhat[KINDS] = {"parse_job_file(): unexpected tag",
                                             "parse_job_file(): unexpected text",
                                             "parse_port_forward: unparsed"};
    for (int kind = 0; kind < KINDS; ++kind) {
      long written = kind == UNEXPECTED_TAG ? shown : std::min(count_[kind], kMaxLinesPerKind);
      if (count_[kind] <= written) continue;
      dravik_log("%s: %ld more lines not shown (%ld in all)\n", kWhat[kind], count_[kind] - written,
                 count_[kind]);
    }
  }

 private:
  long count_[KINDS] = {};
  // The first lines of unknown tags: those that resemble a known tag, and the others.
  std::vector<std::string> typos_, others_;
  bool open_unknown_ = false;  // the last item was the start tag of an unknown element
};

// Why `name` is not a plain file name, or null when it is one (or empty): the name of an entry
// of one directory, which no join with that directory can lead out of. The parser ends a text
// at a zero byte, so none is left to look for.
const char* not_a_plain_file_name(const std::string& name) {
  if (name.empty()) return nullptr;
  if (name.find('/') != std::string::npos) return "must be a file name without '/'";
  if (name == "." || name == "..") return "must be a file name, not '.' or '..'";
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "must be a file name without control characters";
    }
  }
  return nullptr;
}

// The VM's memory goes to VirtualBox as written, so it must be a number VirtualBox takes: a
// whole number of MB in decimal digits (a leading 0 would be octal there), from VirtualBox's
// smallest RAM size to its largest. Empty is accepted as it always was: no size given.
const char* not_a_memory_size(const std::string& text) {
  constexpr const char* kRule = "must be a whole number of MB from 4 to 2097152";
  if (text.empty()) return nullptr;
  if (text.size() > 7 || text[0] == '0') return kRule;
  long mb = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kRule;
    mb = mb * 10 + (c - '0');
  }
  return mb >= 4 && mb <= 2097152 ? nullptr : kRule;
}

// Why the parser refused `text` as a number: a text that converts whole is a number its type
// cannot hold.
const char* why_refused(const char* text, bool floating) {
  char* end = nullptr;
  if (floating) {
    (void)strtod(text, &end);
  } else {
    (void)strtoll(text, &end, 0);
  }
  bool whole = end != text && *end == '\0';
  return whole ? "out of the range of its type" : "not a number";
}

// The parser's typed read for each kind; true when the value was accepted and stored.
bool read_value(XML_PARSER& xp, const char* tag, std::string& s) { return xp.parse_string(tag, s); }
bool read_value(XML_PARSER& xp, const char* tag, int& i) { return xp.parse_int(tag, i); }
bool read_value(XML_PARSER& xp, const char* tag, double& x) { return xp.parse_double(tag, x); }
bool read_value(XML_PARSER& xp, const char* tag, bool& b) { return xp.parse_bool(tag, b); }
bool read_value(XML_PARSER& xp, const char* tag, std::vector<std::string>& list) {
  std::string s;
  if (!xp.parse_string(tag, s)) return false;
  list.push_back(s);
  return true;
}

enum class READ { NOT_A_FIELD, STORED, BAD_VALUE };

// Logs that `value` of `tag` is refused, and why.
READ bad_value(const char* who, std::string_view value, const char* tag, const char* why) {
  dravik_log("%s: bad value '%s' of %s: %s\n", who, log_value(value).c_str(), tag, why);
  return READ::BAD_VALUE;
}

// Checks the text just read into a setting of `tag` with its field's `refuse`: BAD_VALUE,
// logged with `who`, when it is refused. An empty entry of a list names nothing: it is dropped.
READ check_text(const std::string& text, const char* (*refuse)(const std::string&), const char* who,
                const char* tag) {
  const char* why = refuse ? refuse(text) : nullptr;
  return why ? bad_value(who, text, tag, why) : READ::STORED;
}
// Not inlined: g++ would otherwise see it in the reading of records without lists and warn of
// bounds that code never reaches.
[[gnu::noinline]] READ check_text(std::vector<std::string>& list,
                                  const char* (*refuse)(const std::string&), const char* who,
                                  const char* tag) {
  if (!list.back().empty()) return check_text(list.back(), refuse, who, tag);
  list.pop_back();
  return READ::STORED;
}

// Reads a text setting of `tag` into `setting`, checked with `refuse`: a refused text leaves
// the setting as it was, as a refused number does. Not inlined, as `check_text` of a list.
[[gnu::noinline]] READ read_text(XML_PARSER& xp, const char* tag, std::string& setting,
                                 const char* (*refuse)(const std::string&), const char* who) {
  std::string text;
  if (!read_value(xp, tag, text)) return READ::NOT_A_FIELD;
  READ r = check_text(text, refuse, who, tag);
  if (r == READ::STORED) setting = std::move(text);
  return r;
}

// Kinds whose value is a number (a bool is written as one).
template <class T>
constexpr bool kIsNumber =
    std::is_same_v<T, int> || std::is_same_v<T, double> || std::is_same_v<T, bool>;

// True when `item` is `tag` or its self-closing form "tag/".
bool names_tag(const char* item, const char* tag) {
  size_t n = strlen(tag);
  return strncmp(item, tag, n) == 0 && (item[n] == '\0' || (item[n] == '/' && item[n + 1] == '\0'));
}

// Reads the value of the tag in `xp.item_text` into its field of `record`. NOT_A_FIELD when the
// tag is none of `fields`, or a string value was not accepted (the field keeps its value and the
// caller logs the tag). BAD_VALUE, logged with `who`, the tag and the value, when a number is
// malformed or out of its range, or a text is refused by its field: the file is then in error. Each
// typed read recognises its own tag, the self-closing form included, and reads nothing otherwise.
template <class RECORD>
READ read_field(XML_PARSER& xp, std::span<const FIELD<RECORD>> fields, RECORD& record,
                const char* who) {
  if (!xp.item_is_tag) return READ::NOT_A_FIELD;
  for (const FIELD<RECORD>& field : fields) {
    if (!names_tag(xp.item_text, field.tag)) continue;
    auto read = [&](auto member) -> READ {
      using T = std::remove_reference_t<decltype(record.*member)>;
      if constexpr (std::is_same_v<T, std::string>) {
        return read_text(xp, field.tag, record.*member, field.refuse, who);
      } else if constexpr (!kIsNumber<T>) {
        if (!read_value(xp, field.tag, record.*member)) return READ::NOT_A_FIELD;
        return check_text(record.*member, field.refuse, who, field.tag);
      } else {
        T value{};
        bool self_closing = !xp.match_tag(field.tag);
        if (self_closing && !std::is_same_v<T, bool>) {
          dravik_log("%s: <%s/> has no value; a number is needed\n", who, field.tag);
          return READ::BAD_VALUE;
        }
        if (!read_value(xp, field.tag, value)) {
          return bad_value(who, xp.value_text, field.tag,
                           why_refused(xp.value_text, std::is_same_v<T, double>));
        }
        double v = static_cast<double>(value);
        if (field.range.rule && !(v >= field.range.min && v <= field.range.max)) {
          return bad_value(who, xp.value_text, field.tag, field.range.rule);
        }
        record.*member = value;
        return READ::STORED;
      }
    };
    return std::visit(read, field.member);
  }
  return READ::NOT_A_FIELD;
}

// How reading one "port_forward" element ended.
enum class ELEMENT { ADDED, DROPPED, INPUT_ENDED, BAD_VALUE };

ELEMENT read_port_forward(VM_JOB_OPTIONS& job, XML_PARSER& xp, COMPLAINTS& complaints) {
  PORT_FORWARD_ELEMENT element;
  for (;;) {
    if (xp.get_next()) return ELEMENT::INPUT_ENDED;
    if (xp.match_tag("/port_forward")) break;
    READ r =
        read_field<PORT_FORWARD_ELEMENT>(xp, kPortForwardFields, element, "parse_port_forward");
    if (r == READ::BAD_VALUE) return ELEMENT::BAD_VALUE;
    if (r == READ::STORED) continue;
    complaints.say(COMPLAINTS::UNPARSED, "parse_port_forward: unparsed %s\n", xp.item_text);
  }
  if (!element.guest_port) {
    fprintf(stderr, "parse_port_forward: unspecified guest port\n");
    return ELEMENT::DROPPED;
  }
  // Both ports are at most 65535 here; the last rule's must be too.
  long long last = element.nports - 1LL;
  if (element.nports > 0 && (element.guest_port + last > 65535 ||
                             (element.host_port && element.host_port + last > 65535))) {
    dravik_log(
        "parse_port_forward: bad value '%d' of nports: the ports from %d (host) and %d "
        "(guest) on must end at 65535\n",
        element.nports, element.host_port, element.guest_port);
    return ELEMENT::BAD_VALUE;
  }
  // Host port 0 asks for a free port when the VM is created, one for each rule.
  for (long long i = 0; i < element.nports; ++i) {
    PORT_FORWARD pf;
    pf.host_port = element.host_port ? element.host_port + static_cast<int>(i) : 0;
    pf.guest_port = element.guest_port + static_cast<int>(i);
    pf.is_remote = element.is_remote;
    job.forwarded_ports.push_back(pf);
  }
  return ELEMENT::ADDED;
}

// The tags a job file may hold, which an unknown tag may be a typo of.
const std::vector<const char*>& known_job_tags() {
  static const std::vector<const char*> tags = [] {
    std::vector<const char*> v;
    for (const FIELD<VM_JOB_OPTIONS>& field : kJobFields) v.push_back(field.tag);
    for (const FIELD<TASK_OPTIONS>& field : kTaskFields) v.push_back(field.tag);
    v.push_back("port_forward");
    return v;
  }();
  return tags;
}

// Reads the items of the open file up to "</vbox_job>"; 0 or -112, the reason logged.
int read_job_items(VM_JOB_OPTIONS& job, TASK_OPTIONS& task, XML_PARSER& xp,
                   COMPLAINTS& complaints) {
  for (;;) {
    if (xp.get_next()) {
      dravik_log(
          "parse_job_file(): the file ends, or holds an item longer than %d bytes, "
          "before </vbox_job>\n",
          XML_ITEM_SIZE - 1);
      return ERR_XML_PARSE;
    }
    if (!xp.item_is_tag) {
      if (!complaints.value_of_unknown()) {
        complaints.say(COMPLAINTS::UNEXPECTED_TEXT, "parse_job_file(): unexpected text %s\n",
                       xp.item_text);
      }
      continue;
    }
    complaints.item_passed();
    if (xp.match_tag("/vbox_job")) return 0;
    READ r = read_field<VM_JOB_OPTIONS>(xp, kJobFields, job, "parse_job_file()");
    if (r == READ::NOT_A_FIELD)
      r = read_field<TASK_OPTIONS>(xp, kTaskFields, task, "parse_job_file()");
    if (r == READ::BAD_VALUE) return ERR_XML_PARSE;
    if (r == READ::STORED) continue;
    if (xp.match_tag("port_forward")) {
      ELEMENT e = read_port_forward(job, xp, complaints);
      if (e == ELEMENT::BAD_VALUE) return ERR_XML_PARSE;
      continue;
    }
    // An end tag closes an element already told of (or none): not a tag of its own.
    if (xp.item_text[0] == '/') continue;
    complaints.unknown_tag(xp.item_text, known_job_tags());
  }
}

}  // namespace

int parse_job_file(VM_JOB_OPTIONS& job, TASK_OPTIONS& task) {
  char path[1024];
  // Only a regular file (or a link to one) is read, the slot's file and the one it names
  // alike: a FIFO would block the open, a device would never end.
  struct stat st;
  auto regular = [&st](const char* name) {
    if (keldo_stat(name, st) == 0 && !S_ISREG(st.st_mode)) {
      dravik_log("job file %s is not a regular file\n", name);
      return false;
    }
    return true;
  };
  if (!regular("vbox_job.xml")) return ERR_XML_PARSE;
  keldo_resolve_filename("vbox_job.xml", path, sizeof(path));
  if (!regular(path)) return ERR_XML_PARSE;
  FILE* f = keldo_fopen(path, "r");
  if (!f) {
    dravik_log("can't open job file %s\n", path);
    return ERR_FOPEN;
  }
  if (fstat(fileno(f), &st) == 0 && st.st_size > kMaxJobFileBytes) {
    dravik_log("job file %s is %lld bytes long, more than the %lld a job file may have\n", path,
               static_cast<long long>(st.st_size), kMaxJobFileBytes);
    fclose(f);
    return ERR_XML_PARSE;
  }

  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  if (!xp.parse_start("vbox_job")) {
    dravik_log("parse_job_file(): %s does not start with <vbox_job>\n", path);
    fclose(f);
    return ERR_XML_PARSE;
  }
  COMPLAINTS complaints;
  int retval = read_job_items(job, task, xp, complaints);
  complaints.tell_the_rest();
  fclose(f);
  return retval;
}

int parse_port_forward(VM_JOB_OPTIONS& job, XML_PARSER& xp) {
  COMPLAINTS complaints;
  ELEMENT e = read_port_forward(job, xp, complaints);
  complaints.tell_the_rest();
  return e == ELEMENT::ADDED ? 0 : ERR_XML_PARSE;
}
