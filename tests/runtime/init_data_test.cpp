// "init_data.xml": the parse and its failures, the writer, copies, and the sub-records
// (host description with coprocessors, preferences with venues and day entries, proxy).

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "runtime/app_ipc.h"
#include "runtime/keldo_api.h"
#include "runtime/keldo_internal.h"
#include "support/miofile.h"
#include "support/xml.h"
#include "tests/support/temp_dir.h"

namespace {

// A stream over a text, as the parse reads it from a file.
class TextFile {
public:
  // The text goes into an unnamed temporary file, because the parse takes a FILE* and not a
  // string. The rewind puts reading at the start, and C also requires a reposition between writing
  // to and reading from the same stream.
  explicit TextFile(const std::string& text) : f_(tmpfile()) {
    fputs(text.c_str(), f_);
    rewind(f_);
  }
  // Closing a tmpfile() stream also deletes the file, so nothing is left on disk after a test.
  ~TextFile() { fclose(f_); }
  FILE* get() { return f_; }

private:
  FILE* f_;
};

// The record is passed in as it is, not reset, so a test can preset a field and see whether the
// parse clears it. The stream is closed on return, once the result is computed.
int parse(const std::string& text, APP_INIT_DATA& aid) {
  TextFile f(text);
  return parse_init_data_file(f.get(), aid);
}

// Gives the writer's output as a string, so tests can search it or feed it back to parse(). The
// rewind flushes what was written and switches the stream to reading; the loop then collects it in
// pieces of up to 4096 bytes.
std::string written(const APP_INIT_DATA& aid) {
  FILE* f = tmpfile();
  write_init_data_file(f, aid);
  std::string s;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

TEST(InitDataTest, EmptyRecordParsesToDefaults) {
  APP_INIT_DATA aid;
  // A value from before the parse: the element is absent from the text, so the 0 expected below
  // shows that the parse resets the record and does not merely fill in what it finds.
  aid.checkpoint_period = 300;
  ASSERT_EQ(parse("<app_init_data>\n</app_init_data>\n", aid), 0);
  EXPECT_EQ(aid.fraction_done_end, 1);
  EXPECT_EQ(aid.fraction_done_start, 0);
  EXPECT_EQ(aid.gpu_device_num, -1);
  EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
  // Zero is the value for an absent key, while -1 is a value the file can carry, as the tests
  // below check.
  EXPECT_EQ(aid.shm_key, 0);
  EXPECT_EQ(aid.checkpoint_period, 0);
  EXPECT_EQ(aid.project_preferences, nullptr);
  EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 100);
}

// The slot number 99 marks an untouched record. Without the root element the parse fails before
// changing anything; once the root is open the record has been reset, so even a failed parse loses
// the old values. The last case shows this: its text has no slot element, yet 99 is gone. A caller
// that needs the old data must therefore parse into a separate record.
TEST(InitDataTest, Failures) {
  struct Case {
    const char* text;
    int result;
    bool untouched;
  } cases[] = {
      {"", -112, true},
      {"<other_root>\n</other_root>\n", -112, true},
      {"<app_init_data>\n<slot>3</slot>\n", -112, false},
      {"<app_init_data>\n<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n", -112,
       false},
  };
  for (const Case& c : cases) {
    APP_INIT_DATA aid;
    aid.slot = 99;
    EXPECT_EQ(parse(c.text, aid), c.result) << c.text;
    EXPECT_EQ(aid.slot == 99, c.untouched) << c.text;
  }
}

TEST(InitDataTest, FieldsTextsAndSkippedElements) {
  std::string long_name(300, 'n');
  APP_INIT_DATA aid;
  ASSERT_EQ(
      parse("<?xml version=\"1.0\"?>\n<app_init_data>\n"
            "<major_version>7</major_version>\n"
            "<app_name>" +
                long_name +
                "</app_name>\n"
                "<user_name>Tom &amp; Jerry</user_name>\n"
                "<unknown_record>\n  <slot>5</slot>\n  <nested><x/></nested>\n</unknown_record>\n"
                "<slot>2</slot>\n"
                "<shm_key>-1</shm_key>\n"
                "<client_pid>1234</client_pid>\n"
                "<checkpoint_period>59.9</checkpoint_period>\n"
                "<wu_cpu_time>12.5</wu_cpu_time>\n"
                "<ncpus>2</ncpus>\n"
                "<vbox_window/>\n"
                "<using_sandbox>0</using_sandbox>\n"
                "<fraction_done_end>0.5</fraction_done_end>\n"
                "<authenticator>secret_key</authenticator>\n"
                "</app_init_data>\n",
            aid),
      0);
  EXPECT_EQ(aid.major_version, 7);
  // A text longer than its field is cut and not refused: of the 300 characters 255 are kept, and
  // the parse still returns 0.
  EXPECT_EQ(std::string(aid.app_name), std::string(255, 'n'));
  EXPECT_STREQ(aid.user_name, "Tom & Jerry");
  EXPECT_EQ(aid.slot, 2) << "the skipped element's own <slot> does not count";
  EXPECT_EQ(aid.shm_key, -1);
  EXPECT_EQ(aid.client_pid, 1234);
  EXPECT_DOUBLE_EQ(aid.checkpoint_period, 59.9);
  EXPECT_DOUBLE_EQ(aid.wu_cpu_time, 12.5);
  EXPECT_DOUBLE_EQ(aid.ncpus, 2);
  // An empty element with no value counts as true, while the explicit 0 on the next line gives
  // false.
  EXPECT_TRUE(aid.vbox_window);
  EXPECT_FALSE(aid.using_sandbox);
  EXPECT_DOUBLE_EQ(aid.fraction_done_end, 0.5);
  EXPECT_STREQ(aid.authenticator, "secret_key");
}

TEST(InitDataTest, ProjectPreferencesKeptWholeAndFreedOnReparse) {
  const std::string text =
      "<app_init_data>\n"
      "<project_preferences>\n"
      "  <color>blue</color>\n"
      "</project_preferences>\n"
      "<slot>1</slot>\n"
      "</app_init_data>\n";
  APP_INIT_DATA aid;
  ASSERT_EQ(parse(text, aid), 0);
  ASSERT_NE(aid.project_preferences, nullptr);
  // The element as it stands in the file, from the rest of the start tag's line on.
  EXPECT_STREQ(aid.project_preferences,
               "<project_preferences>\n\n  <color>blue</color>\n</project_preferences>\n");
  EXPECT_EQ(aid.slot, 1);
  // A second parse of the same text gives the same record (the leak checker sees the first
  // text freed).
  ASSERT_EQ(parse(text, aid), 0);
  EXPECT_STREQ(aid.project_preferences,
               "<project_preferences>\n\n  <color>blue</color>\n</project_preferences>\n");
}

// Fills a record, writes it, parses the text into a second record and compares the two. The second
// is then written and parsed once more, to catch text that would grow or nest with each pass.
TEST(InitDataTest, WriteThenParseRoundTrip) {
  APP_INIT_DATA a;
  a.major_version = 7;
  a.minor_version = 5;
  a.release = 1;
  a.app_version = 712;
  strcpy(a.app_name, "dravik_test_app");
  // The markup characters here, and the quotes in the team name, must be escaped by the writer and
  // restored by the parse; written raw, the angle brackets would read as a tag.
  strcpy(a.user_name, "R&D <team>");
  strcpy(a.team_name, "Q\"uote's");
  strcpy(a.project_dir, "/var/lib/keldo/projects/example");
  strcpy(a.keldo_dir, "/var/lib/keldo");
  strcpy(a.authenticator, "0123abcd");
  strcpy(a.wu_name, "wu_1");
  strcpy(a.result_name, "wu_1_0");
  // The text is duplicated on the heap because the record takes it over and releases it itself; a
  // string literal here could not be freed.
  a.project_preferences = strdup("<project_preferences>\n<a>1</a>\n</project_preferences>\n");
  a.shm_key = -1;
  a.slot = 4;
  a.client_pid = 321;
  a.wu_cpu_time = 100.5;
  a.checkpoint_period = 600;
  a.fraction_done_start = 0.25;
  a.fraction_done_end = 0.75;
  a.ncpus = 2;
  a.vbox_window = true;
  a.vm_extensions_disabled = true;
  a.rsc_memory_bound = 2e9;
  strcpy(a.gpu_type, "NVIDIA");
  a.gpu_device_num = 1;
  a.host_info.p_ncpus = 8;
  a.host_info.p_fpops = 3e9;
  strcpy(a.host_info.os_name, "Linux");
  strcpy(a.host_info.virtualbox_version, "7.0.14");
  COPROC gpu;
  strcpy(gpu.type, "NVIDIA");
  gpu.count = 2;
  gpu.peak_flops = 1e12;
  a.host_info.coprocs.add(gpu);
  a.proxy_info.use_http_proxy = true;
  strcpy(a.proxy_info.http_server_name, "proxy.example");
  a.proxy_info.http_server_port = 3128;
  strcpy(a.proxy_info.http_user_passwd, "pw&1");
  a.global_prefs.cpu_usage_limit = 60;
  a.global_prefs.max_bytes_sec_up = 1000;
  a.global_prefs.ram_max_used_busy_frac = 0.4;
  a.global_prefs.cpu_times.week.days[2] = {true, 8, 17};

  std::string text = written(a);
  // The search text spans two elements, so it also fixes that the writer puts no line break
  // between them.
  EXPECT_NE(text.find("<vm_extensions_disabled>1</vm_extensions_disabled><user_total_credit>"),
            std::string::npos);
  APP_INIT_DATA b;
  ASSERT_EQ(parse(text, b), 0) << text;
  EXPECT_EQ(b.major_version, 7);
  EXPECT_EQ(b.app_version, 712);
  EXPECT_STREQ(b.app_name, a.app_name);
  EXPECT_STREQ(b.user_name, a.user_name);
  EXPECT_STREQ(b.team_name, a.team_name);
  EXPECT_STREQ(b.project_dir, a.project_dir);
  EXPECT_STREQ(b.authenticator, a.authenticator);
  EXPECT_STREQ(b.result_name, a.result_name);
  // Compared with a literal and not with the first record's text, because the parse adds a blank
  // line: it puts its own line break after the start tag and then keeps the one that stood there
  // in the file.
  EXPECT_STREQ(b.project_preferences,
               "<project_preferences>\n\n<a>1</a>\n</project_preferences>\n");
  EXPECT_EQ(b.shm_key, -1);
  EXPECT_EQ(b.slot, 4);
  EXPECT_EQ(b.client_pid, 321);
  EXPECT_DOUBLE_EQ(b.wu_cpu_time, 100.5);
  EXPECT_DOUBLE_EQ(b.checkpoint_period, 600);
  EXPECT_DOUBLE_EQ(b.fraction_done_start, 0.25);
  EXPECT_DOUBLE_EQ(b.fraction_done_end, 0.75);
  EXPECT_TRUE(b.vbox_window);
  EXPECT_TRUE(b.vm_extensions_disabled);
  EXPECT_DOUBLE_EQ(b.rsc_memory_bound, 2e9);
  EXPECT_STREQ(b.gpu_type, "NVIDIA");
  EXPECT_EQ(b.gpu_device_num, 1);
  EXPECT_EQ(b.host_info.p_ncpus, 8);
  EXPECT_DOUBLE_EQ(b.host_info.p_fpops, 3e9);
  EXPECT_STREQ(b.host_info.virtualbox_version, "7.0.14");
  // Two resources for one added coprocessor: entry 0 is the CPU, so the added one is at index 1.
  ASSERT_EQ(b.host_info.coprocs.n_rsc, 2);
  EXPECT_STREQ(b.host_info.coprocs.coprocs[1].type, "NVIDIA");
  EXPECT_EQ(b.host_info.coprocs.coprocs[1].count, 2);
  EXPECT_TRUE(b.proxy_info.use_http_proxy);
  // This flag was not set on the source record; the parse turns it on when it meets a proxy
  // element.
  EXPECT_TRUE(b.proxy_info.present);
  EXPECT_STREQ(b.proxy_info.http_server_name, "proxy.example");
  EXPECT_EQ(b.proxy_info.http_server_port, 3128);
  EXPECT_STREQ(b.proxy_info.http_user_passwd, "pw&1");
  EXPECT_DOUBLE_EQ(b.global_prefs.cpu_usage_limit, 60);
  EXPECT_DOUBLE_EQ(b.global_prefs.max_bytes_sec_up, 1000);
  EXPECT_DOUBLE_EQ(b.global_prefs.ram_max_used_busy_frac, 0.4);
  EXPECT_TRUE(b.global_prefs.cpu_times.week.days[2].present);
  EXPECT_DOUBLE_EQ(b.global_prefs.cpu_times.week.days[2].end_hour, 17);
  // Written back as the element it is, not nested in a second one.
  std::string again = written(b);
  // Equal first and last positions rule out a second start tag, but would also hold if there were
  // none; the parse that follows proves the element is there.
  EXPECT_EQ(again.find("<project_preferences>"), again.rfind("<project_preferences>"));
  APP_INIT_DATA c;
  ASSERT_EQ(parse(again, c), 0);
  EXPECT_NE(strstr(c.project_preferences, "<a>1</a>"), nullptr);
}

// Copy construction and assignment must each duplicate the text. With a shared pointer, one record
// replacing or releasing its text would leave the other pointing at freed memory.
TEST(InitDataTest, CopiesOwnTheirProjectPreferences) {
  APP_INIT_DATA a;
  a.project_preferences = strdup("<project_preferences>\n</project_preferences>\n");
  strcpy(a.wu_name, "w");
  APP_INIT_DATA b(a);
  ASSERT_NE(b.project_preferences, a.project_preferences);
  EXPECT_STREQ(b.project_preferences, a.project_preferences);
  EXPECT_STREQ(b.wu_name, "w");
  APP_INIT_DATA c;
  c = a;
  EXPECT_NE(c.project_preferences, a.project_preferences);
  // Self-assignment goes through a reference, since compilers may warn about a plain one. An
  // assignment that freed its old text before copying would here read what it had just freed.
  APP_INIT_DATA& self = c;
  c = self;
  EXPECT_STREQ(c.project_preferences, a.project_preferences);
  APP_INIT_DATA none;
  // Assigning from a record without preferences must drop the old text and leave null, not keep
  // the earlier copy.
  c = none;
  EXPECT_EQ(c.project_preferences, nullptr);
}

// ---- Sub-records ----

template <typename Parse>
int parse_element(const std::string& text, Parse parse_fn) {
  // Runs one record's own parse over a text in memory. Where the text must begin depends on that
  // parse: the host, proxy and OpenCL texts start after their start tag, while the preferences
  // texts include it.
  MIOFILE mf;
  mf.init_buf_read(text.c_str());
  XML_PARSER xp(&mf);
  return parse_fn(xp);
}

TEST(HostInfoTest, ValuesAndCoprocessors) {
  HOST_INFO h;
  int r = parse_element(
      "<p_fpops>-3e9</p_fpops>\n<p_ncpus>4</p_ncpus>\n<p_features>FPU SSE2</p_features>\n"
      "<coprocs>\n"
      "  <coproc_cuda>\n    <count>1</count>\n    <clockRate>1000000</clockRate>\n"
      "    <major>2</major>\n    <minor>1</minor>\n    "
      "<multiProcessorCount>4</multiProcessorCount>\n"
      "    <totalGlobalMem>1073741824</totalGlobalMem>\n"
      "    <maxThreadsDim>1024 512 64</maxThreadsDim>\n"
      "    <pci_info><bus_id>3</bus_id></pci_info>\n"
      "  </coproc_cuda>\n"
      "  <coproc_ati>\n    <count>1</count>\n    <CALVersion>1.4.1</CALVersion>\n"
      "    <localRAM>512</localRAM>\n    <doublePrecision>2</doublePrecision>\n"
      "  </coproc_ati>\n"
      "  <coproc>\n    <count>2</count>\n  </coproc>\n"
      "</coprocs>\n"
      "<opencl_cpu_prop>\n  <platform_vendor>V</platform_vendor>\n"
      "  <opencl_cpu_info><opencl_device_version>OpenCL 1.2 (1.2)</opencl_device_version>"
      "</opencl_cpu_info>\n</opencl_cpu_prop>\n"
      "<opencl_cpu_prop>\n  <opencl_cpu_info></opencl_cpu_info>\n</opencl_cpu_prop>\n"
      "</host_info>\n",
      [&](XML_PARSER& xp) { return h.parse(xp); });
  ASSERT_EQ(r, 0);
  // The file holds -3e9: the sign is dropped and the size kept. The feature list two lines down is
  // turned to lower case.
  EXPECT_DOUBLE_EQ(h.p_fpops, 3e9);
  EXPECT_EQ(h.p_ncpus, 4);
  EXPECT_STREQ(h.p_features, "fpu sse2");

  const COPROCS& c = h.coprocs;
  ASSERT_EQ(c.n_rsc, 3) << "CPU, NVIDIA and ATI; the <coproc> without a type is refused";
  EXPECT_STREQ(c.coprocs[0].type, "CPU");
  EXPECT_STREQ(c.coprocs[1].type, "NVIDIA");
  // The file gives clockRate 1000000, 4 processors and version 2.1, for which 48 cores and 2
  // operations per clock apply: 1e9 * 4 * 48 * 2 = 3.84e11.
  EXPECT_DOUBLE_EQ(c.nvidia.peak_flops, 1000000.0 * 1000 * 4 * 48 * 2);
  // Each GPU is held twice, in its vendor's detailed record and in the general list; the figure
  // computed for the first must reach the second.
  EXPECT_DOUBLE_EQ(c.coprocs[1].peak_flops, c.nvidia.peak_flops);
  EXPECT_DOUBLE_EQ(c.nvidia.available_ram, 1073741824.0);
  EXPECT_EQ(c.nvidia.maxThreadsDim[2], 64);
  EXPECT_EQ(c.nvidia.npci_infos, 1);
  EXPECT_EQ(c.nvidia.pci_infos[0].bus_id, 3);
  // The entry is counted although its own flag stays false, so the count and not the flag tells
  // how many were read.
  EXPECT_FALSE(c.nvidia.pci_infos[0].present);
  EXPECT_STREQ(c.coprocs[2].type, "ATI");
  // Version 1.4.1 is packed into one integer, 10040001, so that versions can be compared as
  // numbers.
  EXPECT_EQ(c.ati.version_num, 1 * 10000000 + 4 * 10000 + 1);
  // localRAM is in units of 1048576 bytes: 512 gives 536870912. The NVIDIA memory size above is
  // already in bytes.
  EXPECT_DOUBLE_EQ(c.ati.available_ram, 512.0 * 1048576);
  EXPECT_TRUE(c.ati.doublePrecision);
  EXPECT_DOUBLE_EQ(c.ati.peak_flops, 5e10) << "nothing to compute it from";

  ASSERT_EQ(h.num_opencl_cpu_platforms, 1) << "a platform without a vendor is not counted";
  // The version is packed as major * 100 + minor, so "OpenCL 1.2" gives 102. The driver revision
  // is the number in parentheses times 100, so 1.2 gives 120.
  EXPECT_EQ(h.opencl_cpu_prop[0].opencl_prop.opencl_device_version_int, 102);
  EXPECT_EQ(h.opencl_cpu_prop[0].opencl_prop.opencl_driver_revision, 120);
}

// The revision comes from the number after the last opening parenthesis, times 100; in the final
// case that is 3.1 and not 1. No number, or NaN, gives 0. Values too large for an int stop at its
// limits, since converting an out-of-range double to int is undefined in C++.
TEST(HostInfoTest, OpenclDriverRevisionOfAnyNumber) {
  struct Case {
    const char* version;
    int revision;
  } cases[] = {
      {"OpenCL 1.2 (1.2)", 120},        {"OpenCL 1.2 (2.5)", 250},
      {"OpenCL 1.2", 0},                {"OpenCL 1.2 (x)", 0},
      {"OpenCL 1.2 (nan)", 0},          {"OpenCL 1.2 (inf)", INT_MAX},
      {"OpenCL 1.2 (1e300)", INT_MAX},  {"OpenCL 1.2 (-1e300)", INT_MIN},
      {"OpenCL 1.2 (1 (3.1)", 310},
  };
  for (const Case& c : cases) {
    OPENCL_DEVICE_PROP p;
    p.clear();
    std::string text = std::string("<opencl_device_version>") + c.version +
                       "</opencl_device_version>\n</coproc_opencl>\n";
    // The end tag is an argument because the same properties occur inside elements of different
    // names, such as opencl_cpu_info in the host test above.
    ASSERT_EQ(parse_element(text, [&](XML_PARSER& xp) { return p.parse(xp, "/coproc_opencl"); }),
              0)
        << c.version;
    EXPECT_EQ(p.opencl_driver_revision, c.revision) << c.version;
  }
}

// With the second argument true the processor count is read past and stays 0, while the host id is
// still taken. The second parse lacks the closing tag, so running out of input is an error even
// after valid elements.
TEST(HostInfoTest, BenchmarksOnlyAndTruncatedInput) {
  HOST_INFO h;
  int r = parse_element("<host_cpid>abc</host_cpid><p_ncpus>4</p_ncpus></host_info>",
                        [&](XML_PARSER& xp) { return h.parse(xp, true); });
  EXPECT_EQ(r, 0);
  EXPECT_STREQ(h.host_cpid, "abc");
  EXPECT_EQ(h.p_ncpus, 0);
  EXPECT_EQ(parse_element("<p_ncpus>4</p_ncpus>", [&](XML_PARSER& xp) { return h.parse(xp); }),
            -112);
}

// The list holds 8 entries, and a new one already has the CPU. "A" and T0 to T5 fill the other
// seven, so the next is refused with -118. A repeated type gives -220, and neither refusal changes
// the count.
TEST(CoprocsTest, AddRefusesDuplicatesAndOverflow) {
  COPROCS c;
  COPROC x;
  strcpy(x.type, "A");
  EXPECT_EQ(c.add(x), 0);
  EXPECT_EQ(c.add(x), -220);
  for (int i = 0; i < 6; i++) {
    snprintf(x.type, sizeof(x.type), "T%d", i);
    EXPECT_EQ(c.add(x), 0);
  }
  strcpy(x.type, "ninth");
  EXPECT_EQ(c.add(x), -118);
  EXPECT_EQ(c.n_rsc, 8);
}

// The version selects the cores per processor and the operations per clock, and within major 2 the
// minor number matters too: 32 cores for 2.0, 48 for 2.1. For 1.0 the result is 1e6 * 2 * 8 * 3 =
// 4.8e7.
TEST(CoprocsTest, NvidiaPeakFlopsByGeneration) {
  struct Case {
    int major, minor;
    double cores, ops;
  } cases[] = {{1, 0, 8, 3}, {2, 0, 32, 2}, {2, 1, 48, 2}, {3, 0, 192, 2}, {5, 0, 128, 2}};
  for (const Case& c : cases) {
    COPROC_NVIDIA n;
    n.clockRate = 1000;
    n.multiProcessorCount = 2;
    n.major = c.major;
    n.minor = c.minor;
    n.set_peak_flops();
    EXPECT_DOUBLE_EQ(n.peak_flops, 1000.0 * 1000 * 2 * c.cores * c.ops)
        << c.major << "." << c.minor;
  }
  COPROC_INTEL i;
  i.set_peak_flops();
  // With no device data set, the Intel record falls back to a fixed figure.
  EXPECT_DOUBLE_EQ(i.peak_flops, 45e9);
}

TEST(ProxyInfoTest, HttpServerOnly) {
  PROXY_INFO p;
  EXPECT_EQ(p.socks_server_port, 80);
  int r = parse_element(
      "<use_http_proxy/>\n<http_server_name>proxy</http_server_name>\n"
      "<http_server_port>8080</http_server_port>\n</proxy_info>\n",
      [&](XML_PARSER& xp) { return p.parse(xp); });
  ASSERT_EQ(r, 0);
  EXPECT_TRUE(p.present);
  EXPECT_TRUE(p.use_http_proxy);
  EXPECT_EQ(p.http_server_port, 8080);
  // The constructor sets this port to 80, but the parse clears the record first, so a port missing
  // from the text ends as 0.
  EXPECT_EQ(p.socks_server_port, 0);
}

// Callers pass matched uninitialised or left over from an earlier parse, so the parse must set it
// even when the text has no venue. The mask of settings found is dropped here.
int parse_prefs(const std::string& text, GLOBAL_PREFS& p, const char* venue, bool& matched) {
  GLOBAL_PREFS_MASK mask;
  return parse_element(text, [&](XML_PARSER& xp) { return p.parse(xp, venue, matched, mask); });
}

TEST(GlobalPrefsTest, ClampsAndConversions) {
  GLOBAL_PREFS p;
  bool matched;
  ASSERT_EQ(parse_prefs("<global_preferences>\n"
                        "<max_ncpus_pct>150</max_ncpus_pct>\n"
                        "<cpu_usage_limit>0</cpu_usage_limit>\n"
                        "<ram_max_used_busy_pct>0</ram_max_used_busy_pct>\n"
                        "<ram_max_used_idle_pct>80</ram_max_used_idle_pct>\n"
                        "<vm_max_used_pct>50</vm_max_used_pct>\n"
                        "<max_bytes_sec_up>-5</max_bytes_sec_up>\n"
                        "<max_cpus>-2</max_cpus>\n"
                        "<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>\n"
                        "<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>\n"
                        "<mod_time>99999999999</mod_time>\n"
                        "<unknown><nested/></unknown>\n"
                        "<disk_interval>-3</disk_interval>\n"
                        "</global_preferences>\n",
                        p, "", matched),
            0);
  // Out-of-range input is corrected and never fails the parse. The replacement depends on the
  // setting: 150 percent is cut to 100, a zero CPU limit or busy-memory share becomes the full 100
  // percent, a zero scheduling period becomes 60, and negative rates and counts become 0.
  EXPECT_DOUBLE_EQ(p.max_ncpus_pct, 100);
  EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 100);
  EXPECT_DOUBLE_EQ(p.ram_max_used_busy_frac, 1);
  // The file holds percentages and the record holds fractions, so 80 is stored as 0.8.
  EXPECT_DOUBLE_EQ(p.ram_max_used_idle_frac, 0.8);
  EXPECT_DOUBLE_EQ(p.vm_max_used_frac, 0.5);
  EXPECT_DOUBLE_EQ(p.max_bytes_sec_up, 0);
  EXPECT_EQ(p.max_ncpus, 0);
  EXPECT_DOUBLE_EQ(p.cpu_scheduling_period_minutes, 60);
  EXPECT_DOUBLE_EQ(p.daily_xfer_limit_mb, 0);
  EXPECT_LT(p.mod_time, 99999999999.0) << "a future time becomes now";
  EXPECT_DOUBLE_EQ(p.disk_interval, 0) << "read after the skipped element";
  EXPECT_FALSE(p.run_if_user_active) << "the parse starts from false";
  // Absent from the text yet true, so not every flag starts from false.
  EXPECT_TRUE(p.network_wifi_only);
  EXPECT_FALSE(matched);
}

// NaN compares false with everything, so a plain range check would let it through; it must leave
// the default in place. Infinities take the normal rules: a percentage is capped at 100, a
// negative rate becomes 0, and a rate without an upper bound stays infinite.
TEST(GlobalPrefsTest, NotANumberKeepsTheDefaultAndInfinitiesFollowTheRules) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* tag;
    const char* value;
    double GLOBAL_PREFS::*member;
    double expected;
  } cases[] = {
      {"cpu_usage_limit", "nan", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"cpu_usage_limit", "inf", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"cpu_usage_limit", "-inf", &GLOBAL_PREFS::cpu_usage_limit, 100},
      {"max_bytes_sec_down", "nan", &GLOBAL_PREFS::max_bytes_sec_down, 0},
      {"max_bytes_sec_down", "-inf", &GLOBAL_PREFS::max_bytes_sec_down, 0},
      {"max_bytes_sec_down", "inf", &GLOBAL_PREFS::max_bytes_sec_down, kInf},
      {"max_bytes_sec_up", "NAN", &GLOBAL_PREFS::max_bytes_sec_up, 0},
      {"max_ncpus_pct", "nan", &GLOBAL_PREFS::max_ncpus_pct, 0},
      {"max_ncpus_pct", "inf", &GLOBAL_PREFS::max_ncpus_pct, 100},
      {"cpu_scheduling_period_minutes", "nan", &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60},
      {"daily_xfer_limit_mb", "nan", &GLOBAL_PREFS::daily_xfer_limit_mb, 0},
      {"disk_interval", "nan", &GLOBAL_PREFS::disk_interval, 60},
      {"mod_time", "nan", &GLOBAL_PREFS::mod_time, 0},
  };
  for (const Case& c : cases) {
    std::string text = std::string("<global_preferences>\n<") + c.tag + ">" + c.value + "</" +
                       c.tag + ">\n</global_preferences>\n";
    GLOBAL_PREFS p;
    bool matched;
    ASSERT_EQ(parse_prefs(text, p, "", matched), 0) << c.tag << "=" << c.value;
    // Exact comparison works for the infinite case, and a NaN that slipped into the field would
    // fail it, since NaN equals nothing.
    EXPECT_EQ(p.*c.member, c.expected) << c.tag << "=" << c.value;
  }
}

// A venue with the host's name replaces the general settings instead of adding to them: the record
// returns to defaults, so the CPU limit is 100 and not 30, and only the venue's own elements
// apply.
TEST(GlobalPrefsTest, HostVenueReplacesGeneralSettings) {
  const std::string text =
      "<global_preferences>\n"
      "<cpu_usage_limit>30</cpu_usage_limit>\n"
      "<max_bytes_sec_down>100</max_bytes_sec_down>\n"
      "<venue name=\"work\">\n<cpu_usage_limit>10</cpu_usage_limit>\n</venue>\n"
      "<venue name=\"home\">\n<max_ncpus_pct>50</max_ncpus_pct>\n</venue>\n"
      "<disk_interval>5</disk_interval>\n"
      "</global_preferences>\n";
  GLOBAL_PREFS home;
  bool matched;
  ASSERT_EQ(parse_prefs(text, home, "home", matched), 0);
  EXPECT_TRUE(matched);
  EXPECT_DOUBLE_EQ(home.max_ncpus_pct, 50);
  EXPECT_DOUBLE_EQ(home.cpu_usage_limit, 100) << "the general setting is dropped";
  EXPECT_DOUBLE_EQ(home.max_bytes_sec_down, 0);
  EXPECT_DOUBLE_EQ(home.disk_interval, 60) << "nothing after the host's venue is read";

  GLOBAL_PREFS none;
  // matched is still true from the parse above, so this also checks that it is set back to false.
  ASSERT_EQ(parse_prefs(text, none, "school", matched), 0);
  EXPECT_FALSE(matched);
  EXPECT_DOUBLE_EQ(none.cpu_usage_limit, 30) << "other venues are ignored";
  EXPECT_DOUBLE_EQ(none.max_bytes_sec_down, 100);
  EXPECT_DOUBLE_EQ(none.max_ncpus_pct, 0);
  EXPECT_DOUBLE_EQ(none.disk_interval, 5);
}

// Each entry fills the CPU hours, the network hours or both, depending on which elements it has.
// Day 3 gives only a network end hour, so its start stays 0. Valid days are 0 to 6: the entry for
// day 7 is dropped without failing the parse.
TEST(GlobalPrefsTest, DayEntries) {
  GLOBAL_PREFS p;
  bool matched;
  ASSERT_EQ(
      parse_prefs("<global_preferences>\n"
                  "<day_prefs>\n<day_of_week>1</day_of_week>\n<start_hour>8</start_hour>\n"
                  "<end_hour>17.5</end_hour>\n</day_prefs>\n"
                  "<day_prefs>\n<day_of_week>3</day_of_week>\n<net_end_hour>6</net_end_hour>\n"
                  "<bogus>1</bogus>\n</day_prefs>\n"
                  "<day_prefs>\n<day_of_week>7</day_of_week>\n<start_hour>1</start_hour>\n"
                  "</day_prefs>\n"
                  "</global_preferences>\n",
                  p, "", matched),
      0);
  EXPECT_TRUE(p.cpu_times.week.days[1].present);
  EXPECT_DOUBLE_EQ(p.cpu_times.week.days[1].start_hour, 8);
  EXPECT_DOUBLE_EQ(p.cpu_times.week.days[1].end_hour, 17.5);
  EXPECT_FALSE(p.net_times.week.days[1].present);
  EXPECT_TRUE(p.net_times.week.days[3].present);
  EXPECT_DOUBLE_EQ(p.net_times.week.days[3].start_hour, 0);
  EXPECT_DOUBLE_EQ(p.net_times.week.days[3].end_hour, 6);
  // Day 3 is in this list on purpose: network hours alone must not create a CPU entry.
  for (int d : {0, 2, 4, 5, 6}) EXPECT_FALSE(p.cpu_times.week.days[d].present) << d;
}

// The application re-reads the file when the client says it changed. A re-read that finds the
// file half-written or gone keeps the last good data: clearing it would publish client pid 0,
// and the dead-client check would take a live client for dead.
TEST(InitDataFileTest, FailedReReadKeepsTheLastGoodData) {
  // mkdtemp replaces the X characters in place, so this array then holds the real path. The test
  // moves into the directory because the data file is opened by a fixed name relative to the
  // current one.
  char dir_template[] = "/tmp/dravik_init_data_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(dir_template), 0);
  auto write = [](const std::string& text) {
    FILE* f = fopen(INIT_DATA_FILE, "w");
    fputs(text.c_str(), f);
    fclose(f);
  };
  auto good = [](int pid, const char* user) {
    return "<app_init_data>\n<client_pid>" + std::to_string(pid) + "</client_pid>\n<user_name>" +
           user + "</user_name>\n</app_init_data>\n";
  };
  // The pid and user are what must be visible after the step, not what its file says; after a
  // failed read they repeat the last good step, so the order of the steps matters.
  struct STEP {
    const char* what;
    std::string text;  // the file's content; empty: no file
    bool parsed;
    int pid;
    const char* user;
  };
  // The cut at 30 characters falls inside the pid: 16 for the root line, 12 for the client_pid
  // tag, then "99" of 999. A parse that published what it had so far would show a wrong pid.
  const STEP steps[] = {
      {"first read", good(4321, "alice"), true, 4321, "alice"},
      {"cut short while the client writes it", good(999, "bob").substr(0, 30), false, 4321, "alice"},
      {"not XML at all", "garbage\n", false, 4321, "alice"},
      {"gone", "", false, 4321, "alice"},
      {"written anew", good(5555, "carol"), true, 5555, "carol"},
  };
  for (const STEP& step : steps) {
    if (step.text.empty()) {
      unlink(INIT_DATA_FILE);
    } else {
      write(step.text);
    }
    // Error messages are expected from the failing steps; they are captured and dropped to keep
    // the test's output readable.
    testing::internal::CaptureStderr();
    int r = keldo_parse_init_data_file();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r == 0, step.parsed) << step.what;
    // The pid is published twice, as an atomic and in the stored record, and the two must agree
    // after each step.
    EXPECT_EQ(keldo_rt::state.aid_client_pid.load(), step.pid) << step.what;
    APP_INIT_DATA aid;
    keldo_get_init_data(aid);
    EXPECT_EQ(aid.client_pid, step.pid) << step.what;
    EXPECT_STREQ(aid.user_name, step.user) << step.what;
  }
  // The file is removed first, while its relative name still resolves; the directory goes last,
  // since rmdir needs it empty.
  unlink(INIT_DATA_FILE);
  EXPECT_EQ(chdir(old_cwd), 0);
  rmdir(dir_template);
}

}  // namespace
