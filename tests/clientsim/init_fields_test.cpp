/*
 * Checks that an init-data record built from defaults and edited through FIELD=VALUE assignments
 * keeps its values when written to init_data.xml and read back by the runtime's parser. The
 * fixture gives each of its tests a private temporary directory, and round_trip() does the write
 * and read in it. The tests without the fixture touch no files: they compare exact error texts and
 * check that secret values stay out of messages.
 */
#include "standins/clientsim/init_fields.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class InitFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/clientsim-init-XXXXXX";
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
    // directory.
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Writes aid and reads it back with the runtime's own parser.
  APP_INIT_DATA round_trip(const APP_INIT_DATA& aid) {
    std::string path = dir_ + "/init_data.xml";
    // The checks in this helper are EXPECT, because ASSERT needs a function that returns void. A
    // failed step is recorded and the caller still gets a record to compare.
    EXPECT_EQ(write_init_data(path, aid), 0);
    APP_INIT_DATA back;
    FILE* f = std::fopen(path.c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(parse_init_data_file(f, back), 0);
      std::fclose(f);
    }
    return back;
  }
  std::string dir_;
};

}  // namespace

TEST_F(InitFieldsTest, DefaultsReachTheApplication) {
  APP_INIT_DATA aid;
  default_init_data(aid, "hello", 3);
  APP_INIT_DATA back = round_trip(aid);
  EXPECT_EQ(back.major_version, 7);
  EXPECT_EQ(back.slot, 3);
  EXPECT_EQ(back.shm_key, -1);
  EXPECT_DOUBLE_EQ(back.ncpus, 1);
  EXPECT_DOUBLE_EQ(back.checkpoint_period, 60);
  EXPECT_EQ(back.client_pid, 0);
  // rfind() with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(std::string(back.result_name).rfind("hello_", 0), 0u);
  // The middle of the name differs from call to call, so only its length is compared: 5 + 1 + 8 +
  // 2 = 16 characters.
  EXPECT_EQ(std::string(back.result_name).size(), std::string("hello_12345678_0").size());
  EXPECT_EQ(std::string(back.authenticator).size(), 32u);
  // The spaces make this a whole-word match, so a longer flag that merely contains vmx does not
  // count. It also means vmx must have a neighbour on both sides in the list.
  EXPECT_NE(std::string(back.host_info.p_features).find(" vmx "), std::string::npos);
  EXPECT_DOUBLE_EQ(back.global_prefs.cpu_usage_limit, 100);

  APP_INIT_DATA other;
  default_init_data(other, "hello", 3);
  EXPECT_STRNE(other.result_name, aid.result_name) << "every task gets a fresh name";
  EXPECT_STRNE(other.authenticator, aid.authenticator);

  struct stat st;
  ASSERT_EQ(stat((dir_ + "/init_data.xml").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions, which must be read
  // and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it carries the authenticator";
}

TEST_F(InitFieldsTest, SetFieldsOfEveryRecord) {
  APP_INIT_DATA aid;
  default_init_data(aid, "job", 0);
  // Assignment names are not always the record's member names: prefs.max_cpus lands in
  // global_prefs.max_ncpus, and prefs.start_hour in global_prefs.cpu_times.start_hour.
  const char* sets[] = {
      "ncpus=2",
      "checkpoint_period=5",
      "prefs.cpu_usage_limit=50",
      "prefs.max_bytes_sec_down=2048",
      "prefs.ram_max_used_busy_pct=40",
      "prefs.max_cpus=3",
      "prefs.start_hour=8",
      "host_info.p_features=FPU Hypervisor",
      "host_info.p_ncpus=16",
      "proxy_info.http_server_name=proxy.local",
      "proxy_info.http_server_port=3128",
      "user_name=Alice & Bob",
      "vbox_window=1",
      "wu_cpu_time=12.5",
      "shm_key=0x10",
  };
  for (const char* s : sets) {
    std::string error;
    EXPECT_EQ(apply_assignment(aid, s, error), 0) << s << ": " << error;
  }
  APP_INIT_DATA back = round_trip(aid);
  EXPECT_DOUBLE_EQ(back.ncpus, 2);
  EXPECT_DOUBLE_EQ(back.checkpoint_period, 5);
  EXPECT_DOUBLE_EQ(back.global_prefs.cpu_usage_limit, 50);
  EXPECT_DOUBLE_EQ(back.global_prefs.max_bytes_sec_down, 2048);
  // The assignment is a percentage and the record holds a fraction, so 40 comes back as 0.4.
  EXPECT_DOUBLE_EQ(back.global_prefs.ram_max_used_busy_frac, 0.4);
  EXPECT_EQ(back.global_prefs.max_ncpus, 3);
  EXPECT_DOUBLE_EQ(back.global_prefs.cpu_times.start_hour, 8);
  // The value was set as "FPU Hypervisor", so the feature list is in lower case by the time it has
  // been read back.
  EXPECT_STREQ(back.host_info.p_features, "fpu hypervisor");
  EXPECT_EQ(back.host_info.p_ncpus, 16);
  // No assignment names this flag; setting the server name and port is enough for the record read
  // back to have it on.
  EXPECT_TRUE(back.proxy_info.present);
  EXPECT_STREQ(back.proxy_info.http_server_name, "proxy.local");
  EXPECT_EQ(back.proxy_info.http_server_port, 3128);
  // A bare ampersand is not valid XML text, so this value shows that escaping on write and
  // unescaping on read match.
  EXPECT_STREQ(back.user_name, "Alice & Bob");
  EXPECT_TRUE(back.vbox_window);
  EXPECT_DOUBLE_EQ(back.wu_cpu_time, 12.5);
  // Integer fields take hexadecimal too: 0x10 is 16.
  EXPECT_EQ(back.shm_key, 16);
}

TEST_F(InitFieldsTest, ClientPidSelf) {
  APP_INIT_DATA aid;
  std::string error;
  // "self" stands for the process that applies the assignment, here the test itself.
  ASSERT_EQ(set_init_data_field(aid, "client_pid", "self", error), 0);
  EXPECT_EQ(aid.client_pid, static_cast<int>(getpid()));
}

TEST(InitFields, RejectsBadFieldsAndValues) {
  // An empty value is an error and not zero, as "slot=" shows. The gpu_type value has 70 digits
  // against a limit of 63, and it is refused, not cut.
  struct CASE {
    const char* assignment;
    const char* error;
  } cases[] = {
      {"nosuch=1", "unknown field 'nosuch'"},
      {"prefs.nosuch=1", "unknown field 'prefs.nosuch'"},
      {"gpu.x=1", "unknown field 'gpu.x' (sub-records are prefs., host_info. and proxy_info.)"},
      {"ncpus=two", "ncpus: 'two' is not a number"},
      {"slot=1.5", "slot: '1.5' is not an integer"},
      {"slot=", "slot: '' is not an integer"},
      {"vbox_window=maybe", "vbox_window: 'maybe' is not 0 or 1"},
      {"client_pid=-3", "client_pid: '-3' is not a process id (or 'self')"},
      {"gpu_type=0123456789012345678901234567890123456789012345678901234567890123456789",
       "gpu_type: '0123456789012345678901234567890123456789012345678901234567890123456789' is "
       "longer than 63 characters"},
      {"noequals", "'noequals' is not FIELD=VALUE"},
  };
  for (const auto& c : cases) {
    // A new record and error string for each case keep one case's message from satisfying the
    // next.
    APP_INIT_DATA aid;
    std::string error;
    EXPECT_EQ(apply_assignment(aid, c.assignment, error), -1) << c.assignment;
    EXPECT_EQ(error, c.error);
  }
}

TEST(InitFields, SecretsAreNeverEchoed) {
  std::string long_secret(300, 'k');
  APP_INIT_DATA aid;
  std::string error;
  EXPECT_EQ(apply_assignment(aid, "authenticator=" + long_secret, error), -1);
  // Looking for the first 20 characters, not all 300, also catches a message that quotes a
  // shortened secret.
  EXPECT_EQ(error.find(long_secret.substr(0, 20)), std::string::npos) << error;
  EXPECT_EQ(apply_assignment(aid, "proxy_info.http_user_passwd=" + long_secret, error), -1);
  EXPECT_EQ(error.find(long_secret.substr(0, 20)), std::string::npos) << error;

  EXPECT_EQ(shown_assignment("authenticator=s3cr3t"), "authenticator=(hidden)");
  EXPECT_EQ(shown_assignment("proxy_info.socks5_user_passwd=pw"),
            "proxy_info.socks5_user_passwd=(hidden)");
  EXPECT_EQ(shown_assignment("ncpus=2"), "ncpus=2");

  ASSERT_EQ(apply_assignment(aid, "authenticator=s3cr3t", error), 0);
  ASSERT_EQ(apply_assignment(aid, "proxy_info.http_user_passwd=pw123", error), 0);
  // The expected list is exact: the refused 300-character values left nothing behind, the
  // authenticator comes before the proxy password, and secrets that were not set add no empty
  // entries.
  EXPECT_EQ(secrets_of(aid), (std::vector<std::string>{"s3cr3t", "pw123"}));
}
