// The job description file reader.

#include "dravik/task/job_file.h"

#include <functional>
#include <regex>

#include "dravik/vm/vm_job_options.h"
#include "tests/dravik/vm/vboxsim_fixture.h"

namespace {

using vboxsim_test::read_file;
using vboxsim_test::write_file;

std::string fixture(const std::string& name) {
  return read_file(std::string(DRAVIK_SOURCE_DIR) + "/tests/dravik/data/jobs/" + name);
}

std::string rules(const VM_JOB_OPTIONS& job) {
  std::string s;
  for (const PORT_FORWARD& pf : job.forwarded_ports) {
    s += std::to_string(pf.host_port) + ">" + std::to_string(pf.guest_port) +
         (pf.is_remote ? "r" : "l") + " ";
  }
  return s;
}

void expect_defaults(const VM_JOB_OPTIONS& job, const char* what) {
  EXPECT_EQ(job.vm_disk_controller_type, "ide") << what;
  EXPECT_EQ(job.vm_disk_controller_model, "PIIX4") << what;
  EXPECT_EQ(job.minimum_checkpoint_interval, 600.0) << what;
  EXPECT_EQ(job.job_duration, 0.0) << what;
  EXPECT_FALSE(job.enable_network || job.enable_floppyio || job.enable_cache_disk ||
               job.enable_isocontextualization || job.enable_remotedesktop ||
               job.enable_shared_directory || job.enable_zolk_dataformat ||
               job.network_bridged_mode)
      << what;
  EXPECT_TRUE(job.forwarded_ports.empty()) << what;
  EXPECT_TRUE(job.copy_to_shared.empty() && job.trickle_triggers.empty()) << what;
}

class JobFileTest : public vboxsim_test::VboxsimTest {};

TEST_F(JobFileTest, Table) {
  struct Case {
    const char* file;
    int result;
    std::function<void(const VM_JOB_OPTIONS&, const char*)> check;
    std::vector<std::string> logged;  // lines expected on standard error, in order
  } cases[] = {
      {"minimal.xml", 0, expect_defaults, {}},
      {"declaration.xml",
       0,
       [](const VM_JOB_OPTIONS& job, const char* what) {
         EXPECT_EQ(job.os_name, "Linux26_64") << what;
       },
       {}},
      {"wrong_root.xml",
       -112,
       [](const VM_JOB_OPTIONS& job, const char* what) { EXPECT_EQ(job.os_name, "") << what; },
       {}},
      {"all_settings.xml",
       0,
       [](const VM_JOB_OPTIONS& job, const char* what) {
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
       [](const VM_JOB_OPTIONS& job, const char* what) {
         EXPECT_EQ(job.pf_host_port, 0) << what;
         EXPECT_EQ(job.pf_guest_port, 0) << what;
         EXPECT_FALSE(job.enable_network) << what;
         EXPECT_EQ(job.job_duration, 0.0) << what;
         EXPECT_EQ(job.memory_size_mb, "512") << "later settings still read";
       },
       {"parse_job_file(): unexpected tag pf_host_port\n",
        "parse_job_file(): unexpected tag /pf_host_port\n",
        "parse_job_file(): unexpected tag pf_guest_port\n",
        "parse_job_file(): unexpected tag /pf_guest_port\n",
        "parse_job_file(): unexpected tag enable_network\n",
        "parse_job_file(): unexpected tag job_duration\n",
        "parse_job_file(): unexpected tag /job_duration\n",
        "parse_job_file(): unexpected tag unknown_setting\n",
        "parse_job_file(): unexpected text x\n",
        "parse_job_file(): unexpected tag /unknown_setting\n",
        "parse_job_file(): unexpected text stray text\n"}},
      {"port_forwards.xml",
       0,
       [](const VM_JOB_OPTIONS& job, const char* what) {
         EXPECT_EQ(rules(job), "900>80l 901>81l 902>82l 2222>22r 2147483646>1l 2147483647>2l ")
             << what;
         EXPECT_EQ(job.os_name, "after the rules") << what;
       },
       {"parse_port_forward: unparsed colour\n", "parse_port_forward: unparsed blue\n",
        "parse_port_forward: unparsed /colour\n", "parse_port_forward: unspecified guest port\n",
        "parse_port_forward: unspecified host port\n"}},
      {"truncated.xml",
       -112,
       [](const VM_JOB_OPTIONS& job, const char* what) {
         EXPECT_EQ(job.os_name, "Linux26") << what;
         EXPECT_EQ(job.memory_size_mb, "256") << what;
       },
       {}},
      {"truncated_port_forward.xml",
       -112,
       [](const VM_JOB_OPTIONS& job, const char* what) {
         EXPECT_TRUE(job.forwarded_ports.empty()) << what;
       },
       {}},
  };
  for (const Case& c : cases) {
    write_file("vbox_job.xml", fixture(c.file));
    VM_JOB_OPTIONS job;
    testing::internal::CaptureStderr();
    int r = parse_job_file(job);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << c.file;
    c.check(job, c.file);
    size_t pos = 0;
    for (const std::string& line : c.logged) {
      size_t found = err.find(line, pos);
      EXPECT_NE(found, std::string::npos) << c.file << ": missing in order: " << line << err;
      if (found != std::string::npos) pos = found + line.size();
    }
    if (c.logged.empty()) {
      EXPECT_EQ(err, "") << c.file;
    }
  }
}

TEST_F(JobFileTest, MissingFile) {
  VM_JOB_OPTIONS job;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_job_file(job), -108);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(.*\(\d+\): can't open job file vbox_job\.xml\n)")))
      << err;
}

TEST_F(JobFileTest, SoftLinkFileIsResolved) {
  write_file("real_job.xml", fixture("declaration.xml"));
  write_file("vbox_job.xml", "<soft_link>" + dir() + "/real_job.xml</soft_link>\n");
  VM_JOB_OPTIONS job;
  EXPECT_EQ(parse_job_file(job), 0);
  EXPECT_EQ(job.os_name, "Linux26_64");
}

// Items between the settings go through the reader's 4096-byte buffer; a value of a string
// setting has a buffer of its own.
TEST_F(JobFileTest, StrayTextLongerThanTheReaderIsASyntaxError) {
  write_file("vbox_job.xml", "<vbox_job>\n<os_name>" + std::string(5000, 'a') +
                                 "</os_name>\n" + std::string(4094, 'b') + "\n</vbox_job>\n");
  VM_JOB_OPTIONS job;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_job_file(job), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(job.os_name.size(), 5000u);

  write_file("vbox_job.xml", "<vbox_job>\n<os_name>x</os_name>\n" + std::string(4096, 'b') +
                                 "\n</vbox_job>\n");
  VM_JOB_OPTIONS overflow;
  EXPECT_EQ(parse_job_file(overflow), -112);
  EXPECT_EQ(overflow.os_name, "x");
}

TEST_F(JobFileTest, ArbitraryBytesNeverCrash) {
  std::string junk;
  unsigned x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245 + 12345;
    junk += static_cast<char>(x >> 16);
    if (i % 97 == 0) junk += "<port_forward><host_port>1</host_port>";
  }
  write_file("vbox_job.xml", "<vbox_job>" + junk + "</vbox_job>");
  VM_JOB_OPTIONS job;
  testing::internal::CaptureStderr();
  int r = parse_job_file(job);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r == 0 || r == -112) << r;
}

}  // namespace
