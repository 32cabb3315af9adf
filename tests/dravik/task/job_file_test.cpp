// The job description file reader.

#include "dravik/task/job_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "dravik/task/task_options.h"
#include "dravik/vm/vm_job_options.h"
#include "tests/dravik/vm/vboxsim_fixture.h"

namespace {

// What the job file fills, the VM's settings and the task's, as one record for the checks.
struct JOB_FILE : VM_JOB_OPTIONS, TASK_OPTIONS {};

// The one object is passed twice and each parameter binds to its own base, so a check can read VM
// and task settings side by side.
int parse_job_file(JOB_FILE& job) { return ::parse_job_file(job, job); }

using vboxsim_test::read_file;
using vboxsim_test::write_file;

// Returns the text of a stored sample; the tests write it to vbox_job.xml, the name the reader
// opens.
std::string fixture(const std::string& name) {
  return read_file(std::string(DRAVIK_SOURCE_DIR) + "/tests/dravik/data/jobs/" + name);
}

// Puts the rules into one string so that a single comparison covers their number, order and
// fields: host port 900 to guest port 80, not remote, gives "900>80l " with the space after the
// last rule too.
std::string rules(const JOB_FILE& job) {
  std::string s;
  for (const PORT_FORWARD& pf : job.forwarded_ports) {
    s += std::to_string(pf.host_port) + ">" + std::to_string(pf.guest_port) +
         (pf.is_remote ? "r" : "l") + " ";
  }
  return s;
}

// The values a job has when its file sets none of them. A setting whose default changes has to be
// changed here as well.
void expect_defaults(const JOB_FILE& job, const char* what) {
  EXPECT_EQ(job.vm_disk_controller_type, "ide") << what;
  EXPECT_EQ(job.vm_disk_controller_model, "PIIX4") << what;
  EXPECT_EQ(job.minimum_checkpoint_interval, 600.0) << what;
  EXPECT_EQ(job.job_duration, 0.0) << what;
  // The switches are joined into one check, so a failure tells that some switch is on but not
  // which one.
  EXPECT_FALSE(job.enable_network || job.enable_floppyio || job.enable_cache_disk ||
               job.enable_isocontextualization || job.enable_remotedesktop ||
               job.enable_shared_directory || job.enable_zolk_dataformat ||
               job.network_bridged_mode)
      << what;
  EXPECT_TRUE(job.forwarded_ports.empty()) << what;
  EXPECT_TRUE(job.copy_to_shared.empty() && job.trickle_triggers.empty()) << what;
}

// One line serves both causes, a cut-off file and an item too long for the reader, and both go
// with the result -112.
const char* const kEndsEarly =
    "parse_job_file(): the file ends, or holds an item longer than 4095 bytes, before "
    "</vbox_job>\n";

class JobFileTest : public vboxsim_test::VboxsimTest {
 protected:
  // parse_job_file of `text` as the job file; its log lines in `err`.
  int parse(const std::string& text, JOB_FILE& job, std::string& err) {
    write_file("vbox_job.xml", text);
    // gtest allows one capture of standard error at a time, so it is closed again before
    // returning. `err` is overwritten, not appended to, and can be used for several calls.
    testing::internal::CaptureStderr();
    int r = parse_job_file(job);
    err = testing::internal::GetCapturedStderr();
    return r;
  }
};

// Runs the stored samples through the reader. Result 0 means the file was read to its end, though
// unknown parts may have been logged; -112 means it was given up, and the settings read up to that
// point stay in the job.
TEST_F(JobFileTest, Table) {
  struct Case {
    const char* file;
    int result;
    std::function<void(const JOB_FILE&, const char*)> check;
    std::vector<std::string> logged;  // lines expected on standard error, in order
  } cases[] = {
      {"minimal.xml", 0, expect_defaults, {}},
      {"declaration.xml",
       0,
       [](const JOB_FILE& job, const char* what) { EXPECT_EQ(job.os_name, "Linux26_64") << what; },
       {}},
      {"wrong_root.xml",
       -112,
       [](const JOB_FILE& job, const char* what) { EXPECT_EQ(job.os_name, "") << what; },
       {"parse_job_file(): vbox_job.xml does not start with <vbox_job>\n"}},
      {"all_settings.xml",
       0,
       [](const JOB_FILE& job, const char* what) {
         // These values differ from the ones in `expect_defaults`, which shows that the file was
         // really read.
         EXPECT_EQ(job.vm_disk_controller_type, "sata") << what;
         EXPECT_EQ(job.vm_disk_controller_model, "IntelAHCI") << what;
         EXPECT_EQ(job.os_name, "Linux26_64") << what;
         EXPECT_EQ(job.memory_size_mb, "2048") << what;
         EXPECT_EQ(job.job_duration, 3600.5) << what;
         EXPECT_EQ(job.minimum_checkpoint_interval, 1000.0) << what;
         EXPECT_EQ(job.poll_interval, 30) << what;
         EXPECT_EQ(job.fraction_done_filename, "progress <&> file") << "CDATA as it stands";
         EXPECT_EQ(job.completion_trigger_file, "job & done!") << "last wins, entities replaced";
         EXPECT_TRUE(job.enable_zolk_dataformat) << what;
         EXPECT_TRUE(job.enable_network) << "self-closing gives true";
         EXPECT_FALSE(job.network_bridged_mode) << "0 gives false";
         EXPECT_TRUE(job.enable_shared_directory) << "2 gives true";
         EXPECT_TRUE(job.enable_floppyio) << what;
         EXPECT_TRUE(job.enable_cache_disk) << what;
         EXPECT_TRUE(job.enable_isocontextualization) << what;
         EXPECT_TRUE(job.enable_remotedesktop) << what;
         EXPECT_EQ(job.pf_guest_port, 80) << what;
         EXPECT_EQ(job.pf_host_port, 80) << "0x50 is hexadecimal";
         EXPECT_EQ(job.copy_to_shared, (std::vector<std::string>{"input_a.txt", "input b.txt"}));
         EXPECT_EQ(job.trickle_triggers, (std::vector<std::string>{"trickle_up_1"}));
       },
       {}},
      {"bad_values.xml",
       0,
       [](const JOB_FILE& job, const char* what) {
         // The setting is left unset rather than filled with part of its text, and the file as a
         // whole still counts as read.
         EXPECT_EQ(job.os_name, "") << what << ": a text holding a tag is not a value";
         EXPECT_EQ(job.memory_size_mb, "512") << what << ": later settings still read";
       },
       // An element is told of once, when the reading ends: its text and end tag are its own.
       {"parse_job_file(): unexpected text stray text\n",
        "parse_job_file(): unexpected tag os_name\n",
        "parse_job_file(): unexpected tag unknown_setting\n"}},
      {"port_forwards.xml",
       0,
       [](const JOB_FILE& job, const char* what) {
         // Host port 0 may occur in several rules, as in 0>8000 and 0>8001, because it is only a
         // mark for a port still to be chosen. 65535 is the last port a rule can have.
         EXPECT_EQ(rules(job),
                   "900>80l 901>81l 902>82l 0>22l 2222>22r 0>8000l 0>8001l "
                   "65534>1l 65535>2l ")
             << "host port 0: chosen when the VM is created";
         EXPECT_EQ(job.os_name, "after the rules") << what;
       },
       {"parse_port_forward: unparsed colour\n", "parse_port_forward: unparsed blue\n",
        "parse_port_forward: unparsed /colour\n", "parse_port_forward: unspecified guest port\n"}},
      {"truncated.xml",
       -112,
       [](const JOB_FILE& job, const char* what) {
         // What stood before the cut is kept although the result is an error, so a caller has to
         // go by the result and not by whether the fields are filled.
         EXPECT_EQ(job.os_name, "Linux26") << what;
         EXPECT_EQ(job.memory_size_mb, "256") << what;
       },
       {kEndsEarly}},
      {"truncated_port_forward.xml",
       -112,
       [](const JOB_FILE& job, const char* what) {
         // A rule is added only once its element is complete; a cut inside it leaves no
         // half-filled rule.
         EXPECT_TRUE(job.forwarded_ports.empty()) << what;
       },
       {kEndsEarly}},
  };
  for (const Case& c : cases) {
    write_file("vbox_job.xml", fixture(c.file));
    // A new record for each sample: the lists grow with each element read, so a shared one would
    // carry rules and file names over to the next row.
    JOB_FILE job;
    testing::internal::CaptureStderr();
    int r = parse_job_file(job);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << c.file;
    c.check(job, c.file);
    // Each search starts behind the line found before, which enforces the order. A line that is
    // missing leaves `pos` alone, so the ones after it are still looked for.
    size_t pos = 0;
    for (const std::string& line : c.logged) {
      size_t found = err.find(line, pos);
      EXPECT_NE(found, std::string::npos) << c.file << ": missing in order: " << line << err;
      if (found != std::string::npos) pos = found + line.size();
    }
    // Only a row that expects no lines demands an empty log; the other rows allow further lines
    // between those they name.
    if (c.logged.empty()) {
      EXPECT_EQ(err, "") << c.file;
    }
  }
}

// No vbox_job.xml is written here. A file that cannot be opened has a result of its own, -108,
// apart from the -112 of a file that is there but wrong.
TEST_F(JobFileTest, MissingFile) {
  JOB_FILE job;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_job_file(job), -108);
  std::string err = testing::internal::GetCapturedStderr();
  // `regex_match` has to cover the whole text and a dot matches no line break, so this also checks
  // that exactly one line was logged. The digits in parentheses belong to the log's prefix.
  EXPECT_TRUE(
      std::regex_match(err, std::regex(R"(.*\(\d+\): can't open job file vbox_job\.xml\n)")))
      << err;
}

TEST_F(JobFileTest, SoftLinkFileIsResolved) {
  write_file("real_job.xml", fixture("declaration.xml"));
  // A job file may hold nothing but a `<soft_link>` with the path of the real one; the os_name
  // expected below can come only from that target.
  write_file("vbox_job.xml", "<soft_link>" + dir() + "/real_job.xml</soft_link>\n");
  JOB_FILE job;
  EXPECT_EQ(parse_job_file(job), 0);
  EXPECT_EQ(job.os_name, "Linux26_64");
}

// A job file that is a FIFO or a directory is refused before it is opened: opening a FIFO
// would wait for a writer for ever. So is one that a soft-link file names.
TEST_F(JobFileTest, NonRegularFileIsRefusedUnopened) {
  for (const char* kind : {"fifo", "directory", "linked fifo"}) {
    SCOPED_TRACE(kind);
    // In the linked case vbox_job.xml is an ordinary file and its target is the FIFO, so the check
    // has to be made again after the link is followed.
    bool linked = std::string(kind) == "linked fifo";
    if (linked) write_file("vbox_job.xml", "<soft_link>" + dir() + "/real_job.xml</soft_link>\n");
    std::string name = linked ? "real_job.xml" : "vbox_job.xml";
    std::string path = dir() + "/" + name;
    if (std::string(kind) != "directory") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    // A reader that opened the FIFO would not fail here but hang, since nothing ever writes to it.
    JOB_FILE job;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_job_file(job), -112);
    std::string err = testing::internal::GetCapturedStderr();
    // The message names the file that was refused: the target's full path when a link led there,
    // otherwise plain vbox_job.xml.
    EXPECT_NE(err.find("job file " + (linked ? path : name) + " is not a regular file\n"),
              std::string::npos)
        << err;
    // Both names must be free for the next round, because mkfifo and mkdir fail on an existing
    // path. Without a link the second call finds nothing left to remove, which is no error.
    std::filesystem::remove(path);
    std::filesystem::remove(dir() + "/vbox_job.xml");
  }
}

// Items between the settings go through the reader's 4096-byte buffer; a value of a string
// setting has a buffer of its own.
TEST_F(JobFileTest, StrayTextLongerThanTheReaderIsASyntaxError) {
  // The 5000 letters are a string setting's value and may exceed the buffer. The 4094 stray ones
  // stay within the 4095 bytes allowed for an item, even with the line break behind them counted.
  write_file("vbox_job.xml", "<vbox_job>\n<os_name>" + std::string(5000, 'a') + "</os_name>\n" +
                                 std::string(4094, 'b') + "\n</vbox_job>\n");
  JOB_FILE job;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_job_file(job), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(job.os_name.size(), 5000u);

  // With 4096 letters the item no longer fits, and the reader gives up instead of cutting it. The
  // os_name read before it is kept.
  write_file("vbox_job.xml",
             "<vbox_job>\n<os_name>x</os_name>\n" + std::string(4096, 'b') + "\n</vbox_job>\n");
  JOB_FILE overflow;
  EXPECT_EQ(parse_job_file(overflow), -112);
  EXPECT_EQ(overflow.os_name, "x");
}

TEST_F(JobFileTest, ArbitraryBytesNeverCrash) {
  std::string junk;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. The unsigned
  // product simply wraps around.
  unsigned x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245 + 12345;
    // The byte is taken from bit 16 upwards because the low bits of such a generator repeat after
    // short periods.
    junk += static_cast<char>(x >> 16);
    // At intervals a rule is opened and not closed, so the junk also reaches the code that reads
    // port forwards and not just the outer loop.
    if (i % 97 == 0) junk += "<port_forward><host_port>1</host_port>";
  }
  write_file("vbox_job.xml", "<vbox_job>" + junk + "</vbox_job>");
  JOB_FILE job;
  testing::internal::CaptureStderr();
  int r = parse_job_file(job);
  testing::internal::GetCapturedStderr();
  // Whether the junk happens to contain something fatal does not matter; only the two results
  // possible for a file that exists may come back.
  EXPECT_TRUE(r == 0 || r == -112) << r;
}

// A number is read by its setting's rules or the file is in error: the task must not run with
// a value it cannot mean, nor silently without one.
TEST_F(JobFileTest, BadNumbersAreFileErrorsNamingTagAndValue) {
  // Numbers do not all follow the same rules. A port may be hexadecimal, as 0x50 in
  // all_settings.xml, while memory_size_mb takes only plain decimal digits without a leading zero:
  // 0x200 and 0512 are refused. For nports the end of the range counts: 1000 ports from 65000 on
  // would end at 65999, and 2 from 65535 on at 65536.
  struct Case {
    const char* element;
    // Looked for as a part of the log, so some rows give only the piece that tells them apart.
    const char* logged;
  } cases[] = {
      {"<job_duration>abc</job_duration>",
       "parse_job_file(): bad value 'abc' of job_duration: not a number\n"},
      {"<job_duration>1e400</job_duration>",
       "parse_job_file(): bad value '1e400' of job_duration: out of the range of its type\n"},
      {"<job_duration>-10</job_duration>",
       "parse_job_file(): bad value '-10' of job_duration: must be a number of seconds, 0 or "
       "more\n"},
      {"<job_duration>nan</job_duration>",
       "parse_job_file(): bad value 'nan' of job_duration: must be a number of seconds, 0 or "
       "more\n"},
      {"<job_duration>inf</job_duration>",
       "parse_job_file(): bad value 'inf' of job_duration: must be a number of seconds, 0 or "
       "more\n"},
      {"<job_duration/>", "parse_job_file(): <job_duration/> has no value; a number is needed\n"},
      {"<minimum_checkpoint_interval>-600</minimum_checkpoint_interval>",
       "parse_job_file(): bad value '-600' of minimum_checkpoint_interval: must be a number of "
       "seconds, 0 or more\n"},
      {"<poll_interval>-5</poll_interval>",
       "parse_job_file(): bad value '-5' of poll_interval: must be 0 or more\n"},
      {"<pf_host_port>080</pf_host_port>",
       "parse_job_file(): bad value '080' of pf_host_port: not a number\n"},
      {"<pf_host_port>99999999999</pf_host_port>",
       "parse_job_file(): bad value '99999999999' of pf_host_port: out of the range of its "
       "type\n"},
      {"<pf_guest_port>70000</pf_guest_port>",
       "parse_job_file(): bad value '70000' of pf_guest_port: must be a port number from 0 to "
       "65535\n"},
      {"<pf_host_port>-1</pf_host_port>",
       "parse_job_file(): bad value '-1' of pf_host_port: must be a port number from 0 to "
       "65535\n"},
      {"<enable_network>yes</enable_network>",
       "parse_job_file(): bad value 'yes' of enable_network: not a number\n"},
      {"<enable_network></enable_network>",
       "parse_job_file(): bad value '' of enable_network: not a number\n"},
      {"<job_duration>1\n2</job_duration>",
       "parse_job_file(): bad value '1\\x0a2' of job_duration: not a number\n"},
      // The VM's memory goes to VirtualBox as written: only a size it takes passes.
      {"<memory_size_mb>lots</memory_size_mb>",
       "parse_job_file(): bad value 'lots' of memory_size_mb: must be a whole number of MB from 4 "
       "to 2097152\n"},
      {"<memory_size_mb>512MB</memory_size_mb>", "bad value '512MB' of memory_size_mb: must be"},
      {"<memory_size_mb>-512</memory_size_mb>", "bad value '-512' of memory_size_mb: must be"},
      {"<memory_size_mb>0</memory_size_mb>", "bad value '0' of memory_size_mb: must be"},
      {"<memory_size_mb>3</memory_size_mb>", "bad value '3' of memory_size_mb: must be"},
      {"<memory_size_mb>2097153</memory_size_mb>",
       "bad value '2097153' of memory_size_mb: must be"},
      {"<memory_size_mb>99999999999999999999</memory_size_mb>",
       "bad value '99999999999999999999' of memory_size_mb: must be"},
      {"<memory_size_mb>0512</memory_size_mb>", "bad value '0512' of memory_size_mb: must be"},
      {"<memory_size_mb>0x200</memory_size_mb>", "bad value '0x200' of memory_size_mb: must be"},
      {"<memory_size_mb>5 12</memory_size_mb>", "bad value '5 12' of memory_size_mb: must be"},
      {"<memory_size_mb>1e3</memory_size_mb>", "bad value '1e3' of memory_size_mb: must be"},
      {"<port_forward><host_port>70000</host_port><guest_port>80</guest_port></port_forward>",
       "parse_port_forward: bad value '70000' of host_port: must be a port number from 0 to "
       "65535\n"},
      {"<port_forward><host_port>1</host_port><guest_port>x</guest_port></port_forward>",
       "parse_port_forward: bad value 'x' of guest_port: not a number\n"},
      {"<port_forward><host_port>65000</host_port><guest_port>80</guest_port>"
       "<nports>1000</nports></port_forward>",
       "parse_port_forward: bad value '1000' of nports: the ports from 65000 (host) and 80 "
       "(guest) on must end at 65535\n"},
      {"<port_forward><guest_port>65535</guest_port><nports>2</nports></port_forward>",
       "parse_port_forward: bad value '2' of nports: the ports from 0 (host) and 65535 (guest) "
       "on must end at 65535\n"},
  };
  for (const Case& c : cases) {
    JOB_FILE job;
    std::string err;
    // The bad element stands between two good settings: the one before it is read, the one after
    // it must not be.
    EXPECT_EQ(parse(std::string("<vbox_job>\n<os_name>x</os_name>\n") + c.element +
                        "\n<memory_size_mb>64</memory_size_mb>\n</vbox_job>\n",
                    job, err),
              -112)
        << c.element;
    EXPECT_NE(err.find(c.logged), std::string::npos) << c.element << "\n" << err;
    // A bad value is reported as such and not a second time as an unknown tag.
    EXPECT_EQ(err.find("unexpected"), std::string::npos) << c.element << "\n" << err;
    // The refused number itself must not reach the job either, so the field still has its default
    // of 0.
    EXPECT_EQ(job.job_duration, 0.0) << c.element;
    // A rule with one bad port is dropped whole; its good port does not get in with a default for
    // the other.
    EXPECT_TRUE(job.forwarded_ports.empty()) << c.element;
    EXPECT_EQ(job.memory_size_mb, "") << "reading stops at the bad value: " << c.element;
  }
}

// Every setting that names a file of the slot or of "shared" takes a plain file name, nothing
// that a join with its directory could lead out of: a name such as "../init_data.xml" would let
// the job file have the wrapper send, delete or read files of the slot or of the host.
const char* const kFileNameTags[] = {"fraction_done_filename", "completion_trigger_file",
                                     "copy_to_shared", "trickle_trigger_file"};

TEST_F(JobFileTest, FileNamesThatLeaveTheirFolderAreFileErrorsNamingTagAndValue) {
  const char* const kSlash = "must be a file name without '/'";
  const char* const kDots = "must be a file name, not '.' or '..'";
  const char* const kControl = "must be a file name without control characters";
  // The check applies to the value as it will be used, not as written: entities are replaced,
  // CDATA is unwrapped, surrounding white space is dropped and a zero byte ends the name. So
  // `&#47;etc` is caught by its slash and `..&#0;/x` counts as "..".
  struct Case {
    const char* value;  // as written in the file
    // Control characters appear as \x and two hex digits, so a value cannot break the log line or
    // send escape sequences to a terminal. A long value is cut and ends in three dots.
    const char* shown;  // as the log line shows it
    // The slash is complained of first: "../../x" gets that reason, and the one about dots is left
    // to names that are nothing but dots.
    const char* why;
  } cases[] = {
      {"../init_data.xml", "../init_data.xml", kSlash},
      {"../stderr.txt", "../stderr.txt", kSlash},
      {"../../x", "../../x", kSlash},
      {"/etc/hostname", "/etc/hostname", kSlash},
      {"sub/done", "sub/done", kSlash},
      {"done/", "done/", kSlash},
      {"&#47;etc&#47;hostname", "/etc/hostname", kSlash},
      {"<![CDATA[../vbox_job.xml]]>", "../vbox_job.xml", kSlash},
      {"..", "..", kDots},
      {"  ..\n", "..", kDots},
      {".", ".", kDots},
      {"..&#0;/x", "..", kDots},
      {"a&#10;b", "a\\x0ab", kControl},
      {"a\tb", "a\\x09b", kControl},
      {"x&#127;", "x\\x7f", kControl},
      {"&#27;[2J", "\\x1b[2J", kControl},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/x",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...", kSlash},
  };
  // Each tag is tried with each name, so a new file setting is covered as soon as it is added to
  // `kFileNameTags`.
  for (const char* tag : kFileNameTags) {
    for (const Case& c : cases) {
      std::string element = std::string("<") + tag + ">" + c.value + "</" + tag + ">";
      JOB_FILE job;
      std::string err;
      EXPECT_EQ(parse("<vbox_job>\n<os_name>x</os_name>\n" + element +
                          "\n<memory_size_mb>64</memory_size_mb>\n</vbox_job>\n",
                      job, err),
                -112)
          << element;
      std::string line = std::string("parse_job_file(): bad value '") + c.shown + "' of " + tag +
                         ": " + c.why + "\n";
      EXPECT_NE(err.find(line), std::string::npos) << element << "\n" << err;
      // The memory size behind the name would have been read if the reader had only skipped the
      // bad element.
      EXPECT_EQ(job.memory_size_mb, "") << "reading stops at the bad name: " << element;
    }
  }
}

// Plain names are taken as written, whatever else they hold; an empty one names no file, as
// stored jobs rely on (no completion file, no progress file).
TEST_F(JobFileTest, PlainFileNamesAreTakenAndEmptyOnesNameNone) {
  // Names close to the refused ones: dots are fine unless they are the whole name, a backslash is
  // an ordinary character, and bytes above 0x7f are not control characters.
  const char* const kPlain[] = {
      "done", "progress <&> file", "input b.txt", "..hidden", ".done", "a..b",
      "-n",   "back\\slash",       "\xc3\xbc.txt"};
  for (const char* tag : kFileNameTags) {
    for (const char* name : kPlain) {
      // CDATA lets a name with < and & stand as it is, without entities.
      std::string element = std::string("<") + tag + "><![CDATA[" + name + "]]></" + tag + ">";
      JOB_FILE job;
      std::string err;
      EXPECT_EQ(parse("<vbox_job>" + element + "</vbox_job>", job, err), 0) << element << err;
      EXPECT_EQ(err, "") << element;
      // Gathers all four places a file name can go to. Once the empty ones are dropped exactly one
      // entry must remain, which shows that the name reached the job once and whole.
      std::vector<std::string> taken = {job.fraction_done_filename, job.completion_trigger_file};
      taken.insert(taken.end(), job.copy_to_shared.begin(), job.copy_to_shared.end());
      taken.insert(taken.end(), job.trickle_triggers.begin(), job.trickle_triggers.end());
      std::erase(taken, "");
      EXPECT_EQ(taken, std::vector<std::string>{name}) << element;
    }
    // Three ways to write no name: a self-closing tag, an empty element, and one with only white
    // space, which is trimmed away.
    for (std::string element :
         {std::string("<") + tag + "/>", std::string("<") + tag + "></" + tag + ">",
          std::string("<") + tag + ">  \n </" + tag + ">"}) {
      JOB_FILE job;
      std::string err;
      // A completion file is set first, so that an empty one after it can be seen to clear it,
      // while an empty value of another tag leaves "done" in place.
      EXPECT_EQ(parse("<vbox_job><completion_trigger_file>done</completion_trigger_file>" +
                          element + "</vbox_job>",
                      job, err),
                0)
          << element << err;
      EXPECT_EQ(err, "") << element;
      EXPECT_EQ(job.fraction_done_filename, "") << element;
      EXPECT_EQ(job.completion_trigger_file,
                std::string(tag) == "completion_trigger_file" ? "" : "done")
          << element << ": the last one wins, an empty one too";
      // The lists get no entry for an empty name; an empty string in them would later be taken for
      // a file.
      EXPECT_TRUE(job.copy_to_shared.empty()) << element;
      EXPECT_TRUE(job.trickle_triggers.empty()) << element;
    }
  }
}

TEST_F(JobFileTest, NumbersAtTheEndsOfTheirRangesAreAccepted) {
  JOB_FILE job;
  std::string err;
  // job_duration is given twice and the later 1e300 wins. The first rule has no nports and counts
  // as one port, so guest port 65535 still fits; the second asks for -3 ports and is passed over
  // without an error.
  EXPECT_EQ(parse("<vbox_job><job_duration>0</job_duration>"
                  "<minimum_checkpoint_interval>0</minimum_checkpoint_interval>"
                  "<poll_interval>0</poll_interval><pf_host_port>65535</pf_host_port>"
                  "<pf_guest_port>0</pf_guest_port><job_duration>1e300</job_duration>"
                  "<port_forward><host_port>0</host_port><guest_port>65535</guest_port>"
                  "</port_forward><port_forward><host_port>9</host_port><guest_port>9</guest_port>"
                  "<nports>-3</nports></port_forward></vbox_job>",
                  job, err),
            0)
      << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(job.job_duration, 1e300);
  EXPECT_EQ(job.minimum_checkpoint_interval, 0.0);
  EXPECT_EQ(job.poll_interval, 0);
  EXPECT_EQ(job.pf_host_port, 65535);
  EXPECT_EQ(rules(job), "0>65535l ") << "nports below 1 yields no rule";
}

// A memory size VirtualBox takes is kept as written; none given (empty) stays none, as before.
TEST_F(JobFileTest, MemorySizesVirtualBoxTakesAreKeptAsWritten) {
  // 4 and 2097152 are the two ends of the range; the values just outside, 3 and 2097153, are among
  // the bad numbers above. An empty element is allowed here, unlike for the settings read as
  // numbers.
  struct Case {
    const char* element;
    const char* kept;
  } cases[] = {
      {"<memory_size_mb>4</memory_size_mb>", "4"},
      {"<memory_size_mb>2048</memory_size_mb>", "2048"},
      {"<memory_size_mb>2097152</memory_size_mb>", "2097152"},
      {"<memory_size_mb></memory_size_mb>", ""},
      {"<memory_size_mb/>", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    JOB_FILE job;
    std::string err;
    EXPECT_EQ(parse(std::string("<vbox_job>") + c.element + "</vbox_job>", job, err), 0)
        << c.element << "\n"
        << err;
    EXPECT_EQ(err, "") << c.element;
    // The text is compared, not a number: the value stays a string on its way through the reader.
    EXPECT_EQ(job.memory_size_mb, c.kept) << c.element;
  }
}

// Unknown tags are told of once each (their text and end tags are theirs), those that look like
// a known tag mistyped first and with that tag; the rest as far as the cap allows, then the count.
TEST_F(JobFileTest, UnknownTagsAreCountedOnceAndTyposComeFirst) {
  write_file("vbox_job.xml", fixture("unknown_tags.xml"));
  JOB_FILE job;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_job_file(job), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(job.memory_size_mb, "64");
  EXPECT_EQ(job.os_name, "Linux26");
  EXPECT_EQ(job.job_duration, 0.0) << "a mistyped tag is not read as the tag it resembles";
  // The three likely typos come first wherever they stand in the file, so the cap on lines cannot
  // hide them.
  std::string expected =
      "parse_job_file(): unexpected tag memory_size_mb_typo (did you mean memory_size_mb?)\n"
      "parse_job_file(): unexpected tag Enable_Network (did you mean enable_network?)\n"
      "parse_job_file(): unexpected tag jobduration (did you mean job_duration?)\n";
  // Three typos and these 17 make the 20 lines that are written; the other 31 of the 51 tags
  // appear only in the count.
  for (int i = 1; i <= 17; ++i) {
    char line[64];
    snprintf(line, sizeof(line), "parse_job_file(): unexpected tag unknown_%02d\n", i);
    expected += line;
  }
  expected += "parse_job_file(): unexpected tag: 31 more lines not shown (51 in all)\n";
  // Without the log's prefix (time and process id).
  std::string lines = std::regex_replace(err, std::regex("^[^)]*\\): ", std::regex::multiline), "");
  // The whole log is compared, so an extra line or another order fails as well.
  EXPECT_EQ(lines, expected);
}

TEST_F(JobFileTest, OversizedFileIsRefusedUnread) {
  // 1048576 bytes, the largest size that is still read.
  const size_t kLimit = 1 << 20;
  std::string head = "<vbox_job><os_name>x</os_name><!-- ";
  std::string end = " --></vbox_job>";
  // A comment filled with p's brings the file to exactly the limit and leaves it well-formed, so
  // that only the size can decide.
  std::string at_limit = head + std::string(kLimit - head.size() - end.size(), 'p') + end;
  ASSERT_EQ(at_limit.size(), kLimit);
  JOB_FILE job;
  std::string err;
  EXPECT_EQ(parse(at_limit, job, err), 0) << err;
  EXPECT_EQ(job.os_name, "x");

  JOB_FILE over;
  // A single line break after the end tag makes 1048577 bytes. It would be harmless to the reader,
  // so the refusal can come only from the size.
  EXPECT_EQ(parse(at_limit + "\n", over, err), -112);
  EXPECT_NE(err.find("job file vbox_job.xml is 1048577 bytes long, more than the 1048576 a job "
                     "file may have\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(over.os_name, "") << "nothing read";
}

// Each kind of complaint is written 20 times at most; how many more there were is told when the
// reading ends, whether it succeeds or not.
TEST_F(JobFileTest, RepeatedComplaintsAreCappedAndCounted) {
  std::string nested;
  // 200000 tags that are never closed take 600000 bytes, which stays below the size limit. Reading
  // that went one call deeper for each open tag would need as many stack levels.
  for (int i = 0; i < 200000; ++i) nested += "<a>";
  std::string stray;
  // Each piece adds one unknown tag and one stray text, which makes 200030 tags in all and 30
  // texts.
  for (int i = 0; i < 30; ++i) stray += "<x/>t";
  std::string unparsed = "<port_forward>";
  // Inside a rule the unknown tags belong to a third kind with a cap of its own: 20 of these 25
  // are written and 5 counted.
  for (int i = 0; i < 25; ++i) unparsed += "<c/>";
  unparsed += "<guest_port>1</guest_port></port_forward>";
  struct Case {
    const char* what;
    std::string tail;
    int result;
  } cases[] = {
      {"ends well", "</vbox_job>", 0},
      {"ends early", "", -112},
  };
  // The second case has no end tag and fails with -112; the counts must be logged on that way out
  // too.
  for (const Case& c : cases) {
    JOB_FILE job;
    std::string err;
    EXPECT_EQ(parse("<vbox_job>" + nested + stray + unparsed + c.tail, job, err), c.result)
        << c.what;
    // Counts how often `s` occurs in the log. The line break at the end of the texts sought keeps
    // a longer name from matching.
    auto count = [&err](const std::string& s) {
      size_t n = 0;
      for (size_t p = err.find(s); p != std::string::npos; p = err.find(s, p + 1)) ++n;
      return n;
    };
    // The a's come first in the file and use up all 20 lines of their kind, so the x's show only
    // in the total.
    EXPECT_EQ(count("parse_job_file(): unexpected tag a\n"), 20u) << c.what;
    EXPECT_EQ(count("parse_job_file(): unexpected text t\n"), 20u) << "a kind of its own";
    EXPECT_EQ(count("parse_port_forward: unparsed c/\n"), 20u) << c.what;
    EXPECT_NE(err.find("parse_job_file(): unexpected tag: 200010 more lines not shown (200030 "
                       "in all)\n"),
              std::string::npos)
        << c.what;
    EXPECT_NE(err.find("parse_job_file(): unexpected text: 10 more lines not shown (30 in "
                       "all)\n"),
              std::string::npos)
        << c.what;
    EXPECT_NE(err.find("parse_port_forward: unparsed: 5 more lines not shown (25 in all)\n"),
              std::string::npos)
        << c.what;
    // The rule is closed before the file ends and therefore kept in both cases. Its host port was
    // not given and stays 0.
    EXPECT_EQ(rules(job), "0>1l ") << c.what;
    // The log must stay small however large the file is, here under 10000 bytes for more than
    // 600000 read.
    EXPECT_LT(err.size(), 10000u) << c.what;
  }
}

}  // namespace
