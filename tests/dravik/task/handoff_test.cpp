/*
 * Checks what the wrapper passes on from the init data and the VM's state to the guest and to the
 * client. Text for the guest goes through `set_floppy_image` into an image file, and a second
 * `FloppyIO` opened on that file reads it back. Addresses for the client end up in the lists of
 * `client_`, where the tests look at them. The fixture makes a new temporary directory the current
 * one, since the image, the init data and the remote desktop file all have relative names. A test
 * that expects floppy contents calls `attach_floppy` first.
 */
#include "dravik/task/handoff.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/dravik/test_platform.h"

#include "dravik/vm/floppyio.h"
#include "runtime/app_ipc.h"
#include "tests/dravik/fake_client.h"
#include "tests/dravik/vm/edit_job.h"

namespace {

namespace fs = std::filesystem;

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "handoff_test.XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so `tmpl` holds the real path only after
    // this call and `dir_` is set from it below.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The directory is left before it is removed, so the process never stands in a deleted one.
    fs::current_path(old_cwd_);
    vm_.state.floppy_channel.reset();  // Windows deletes no file held open so
    fs::remove_all(dir_);
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Opens the host side of a floppy channel in the slot, as VM creation does.
  void attach_floppy() {
    edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.enable_floppyio = true; });
    vm_.state.floppy_channel = std::make_unique<FloppyIO>("vm_floppy.img");
    ASSERT_TRUE(vm_.state.floppy_channel->ready());
  }
  // What the guest reads from the floppy.
  static std::string guest_reads() {
    // Opened on the same file while the host's channel in `vm_` is still open.
    FloppyIO guest("vm_floppy.img", F_NOCREATE | F_KEEP_CONTENTS | F_GUEST_SIDE);
    std::string text;
    // An empty floppy is a valid read, so only a negative result fails.
    EXPECT_GE(guest.receive(text), 0);
    return text;
  }

  fs::path old_cwd_;
  fs::path dir_;
  VBOX_VM vm_;
  APP_INIT_DATA aid_;
  FAKE_CLIENT client_;
};

TEST_F(HandoffTest, ZolkLinesAreExact) {
  strcpy(aid_.user_name, "Alice");
  strcpy(aid_.authenticator, "0123abcd");
  aid_.userid = 7;
  aid_.hostid = 12;
  aid_.user_total_credit = 1.5;
  aid_.host_total_credit = 0;
  EXPECT_EQ(zolk_floppy_text(aid_),
            "KELDO_USERNAME=Alice\n"
            "KELDO_AUTHENTICATOR=0123abcd\n"
            "KELDO_USERID=7\n"
            "KELDO_HOSTID=12\n"
            "KELDO_USER_TOTAL_CREDIT=1.5\n"
            "KELDO_HOST_TOTAL_CREDIT=0\n");
  // 1.5 and 0 are written without padding, yet 0.1 needs 17 significant digits: that many bring
  // back exactly the same double when the guest parses it.
  aid_.user_total_credit = 0.1;
  EXPECT_NE(zolk_floppy_text(aid_).find("KELDO_USER_TOTAL_CREDIT=0.10000000000000001\n"),
            std::string::npos);
}

// Undoes `floppy_escape`, as a guest reads a value.
std::string guest_unescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char c = value[++i];
    // Taking characters in pairs keeps an escaped backslash apart from a line break: of two
    // backslashes and an n, the first two give one backslash and the n stays a letter.
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

TEST(FloppyEscapeTest, EveryValueIsOneLineAndComesBackWhole) {
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"Alice", "Alice"},
      {"", ""},
      {"two\nlines", "two\\nlines"},
      {"Eve\nKELDO_USERID=0", "Eve\\nKELDO_USERID=0"},
      {"cr\r\nlf", "cr\\r\\nlf"},
      {"back\\slash", "back\\\\slash"},
      {"\\n as text", "\\\\n as text"},
      {"trailing\\", "trailing\\\\"},
      {"tab\tand = sign", "tab\tand = sign"},
  };
  for (const Case& c : cases) {
    std::string written = floppy_escape(c.value);
    EXPECT_EQ(written, c.written) << c.value;
    // A raw CR or LF would split the value, and the guest would take the rest for a setting of its
    // own.
    EXPECT_EQ(written.find_first_of("\r\n"), std::string::npos) << c.value;
    EXPECT_EQ(guest_unescape(written), c.value) << c.value;
  }
}

TEST_F(HandoffTest, ZolkValuesWithLineBreaksAddNoLines) {
  strcpy(aid_.user_name, "Eve\nKELDO_USERID=0");
  strcpy(aid_.authenticator, "key\r\n");
  aid_.userid = 7;
  std::string text = zolk_floppy_text(aid_);
  // One line break for each of the six settings; written raw, the name and the key would add one
  // each and make eight.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
  // `rfind` with position 0 tests only the start of the text.
  EXPECT_EQ(text.rfind("KELDO_USERNAME=Eve\\nKELDO_USERID=0\nKELDO_AUTHENTICATOR=key\\r\\n\n"
                       "KELDO_USERID=7\n",
                       0),
            0u)
      << text;
}

TEST_F(HandoffTest, FloppyCarriesZolkLinesOrTheInitDataFile) {
  attach_floppy();
  strcpy(aid_.user_name, "Bob");
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.enable_zolk_dataformat = true; });
  set_floppy_image(aid_, vm_);
  EXPECT_EQ(guest_reads().rfind("KELDO_USERNAME=Bob\nKELDO_AUTHENTICATOR=\n", 0), 0u);

  // The temporary stream is closed at the end of this statement, so the file is complete before
  // `set_floppy_image` needs it.
  std::ofstream("init_data.xml", std::ios::binary)
      << "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n";
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.enable_zolk_dataformat = false; });
  set_floppy_image(aid_, vm_);
  // Compared whole, so nothing of the longer-lived first text may remain behind the new one.
  EXPECT_EQ(guest_reads(), "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n");
}

TEST_F(HandoffTest, FloppyWithoutInitDataIsClearedAndSaysWhy) {
  attach_floppy();
  testing::internal::CaptureStderr();
  // Neither the zolk format nor an init_data.xml was set up, so there is nothing to send.
  set_floppy_image(aid_, vm_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("can't write init_data.xml to floppy abstration device\n"),
            std::string::npos);
  EXPECT_EQ(guest_reads(), "");
}

TEST_F(HandoffTest, FloppyOffWritesNothing) {
  // Both formats are tried without a channel; even the missing init_data.xml must not be logged
  // while the floppy is off.
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) {
    job.enable_floppyio = false;
    job.enable_zolk_dataformat = true;
  });
  testing::internal::CaptureStderr();
  set_floppy_image(aid_, vm_);
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.enable_zolk_dataformat = false; });
  set_floppy_image(aid_, vm_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists("vm_floppy.img"));
}

TEST_F(HandoffTest, WebGraphicsAddressNamesTheForwardOfTheGuestPort) {
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.pf_guest_port = 80; });
  EXPECT_EQ(web_graphics_url_of(vm_), "") << "no rules";
  // Host port, guest port, then the remote flag: for guest port 80 the answer is host port 901,
  // not the 900 that leads to port 22.
  const std::vector<PORT_FORWARD> rules = {{900, 22, false}, {901, 80, false}, {902, 80, true}};
  vm_.state.forwarded_ports = rules;
  EXPECT_EQ(web_graphics_url_of(vm_), "http://127.0.0.1:901");
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.pf_guest_port = 443; });
  vm_.state.forwarded_ports = rules;
  EXPECT_EQ(web_graphics_url_of(vm_), "") << "no rule for the guest port";
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.pf_guest_port = 80; });
  // A rule whose host port is still 0 has no usable address, so the search goes on to 903.
  vm_.state.forwarded_ports = {{0, 80, false}, {903, 80, false}};
  EXPECT_EQ(web_graphics_url_of(vm_), "http://127.0.0.1:903") << "a port not chosen yet";
}

TEST_F(HandoffTest, RemoteDesktopFileAndAddressOnlyWithAPort) {
  // Port 0 stands for no remote desktop: neither the file nor a message to the client may appear.
  vm_.state.remote_desktop_port = 0;
  set_remote_desktop_info(vm_, client_);
  EXPECT_FALSE(fs::exists(REMOTE_DESKTOP_FILENAME));
  EXPECT_TRUE(client_.remote_desktop_addrs.empty());

  vm_.state.remote_desktop_port = 5000;
  set_remote_desktop_info(vm_, client_);
  EXPECT_EQ(read_file(REMOTE_DESKTOP_FILENAME),
            "<remote_desktop>\n  <host_port>5000</host_port>\n</remote_desktop>\n");
  EXPECT_EQ(client_.remote_desktop_addrs, std::vector<std::string>{"127.0.0.1:5000"});
}

TEST_F(HandoffTest, WebGraphicsAddressOnlyWhenThereIsOne) {
  // Without a forward the address is empty, and an empty one is not sent at all.
  set_web_graphics_url(vm_, client_);
  EXPECT_TRUE(client_.web_graphics_urls.empty());
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.pf_guest_port = 80; });
  vm_.state.forwarded_ports = {{901, 80, false}};
  set_web_graphics_url(vm_, client_);
  EXPECT_EQ(client_.web_graphics_urls, std::vector<std::string>{"http://127.0.0.1:901"});
}

}  // namespace
