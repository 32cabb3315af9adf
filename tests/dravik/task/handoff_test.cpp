#include "dravik/task/handoff.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dravik/vm/floppyio.h"
#include "runtime/app_ipc.h"
#include "tests/dravik/vm/edit_job.h"

namespace {

namespace fs = std::filesystem;

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "handoff_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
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
    FloppyIO guest("vm_floppy.img", F_NOCREATE | F_KEEP_CONTENTS | F_GUEST_SIDE);
    std::string text;
    EXPECT_GE(guest.receive(text), 0);
    return text;
  }

  fs::path old_cwd_;
  fs::path dir_;
  VBOX_VM vm_;
  APP_INIT_DATA aid_;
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
  aid_.user_total_credit = 0.1;
  EXPECT_NE(zolk_floppy_text(aid_).find("KELDO_USER_TOTAL_CREDIT=0.10000000000000001\n"),
            std::string::npos);
}

TEST_F(HandoffTest, FloppyCarriesZolkLinesOrTheInitDataFile) {
  attach_floppy();
  strcpy(aid_.user_name, "Bob");
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.enable_zolk_dataformat = true; });
  set_floppy_image(aid_, vm_);
  EXPECT_EQ(guest_reads().rfind("KELDO_USERNAME=Bob\nKELDO_AUTHENTICATOR=\n", 0), 0u);

  std::ofstream("init_data.xml") << "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n";
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.enable_zolk_dataformat = false; });
  set_floppy_image(aid_, vm_);
  EXPECT_EQ(guest_reads(), "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n");
}

TEST_F(HandoffTest, FloppyWithoutInitDataIsClearedAndSaysWhy) {
  attach_floppy();
  testing::internal::CaptureStderr();
  set_floppy_image(aid_, vm_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("can't write init_data.xml to floppy abstration device\n"),
            std::string::npos);
  EXPECT_EQ(guest_reads(), "");
}

TEST_F(HandoffTest, FloppyOffWritesNothing) {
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
  const std::vector<PORT_FORWARD> rules = {{900, 22, false}, {901, 80, false}, {902, 80, true}};
  vm_.state.forwarded_ports = rules;
  EXPECT_EQ(web_graphics_url_of(vm_), "http://127.0.0.1:901");
  edit_job(vm_, [&](VM_JOB_OPTIONS& job) { job.pf_guest_port = 443; });
  vm_.state.forwarded_ports = rules;
  EXPECT_EQ(web_graphics_url_of(vm_), "") << "no rule for the guest port";
}

TEST_F(HandoffTest, RemoteDesktopFileOnlyWithAPort) {
  vm_.state.remote_desktop_port = 0;
  set_remote_desktop_info(aid_, vm_);
  EXPECT_FALSE(fs::exists(REMOTE_DESKTOP_FILENAME));

  vm_.state.remote_desktop_port = 5000;
  set_remote_desktop_info(aid_, vm_);
  EXPECT_EQ(read_file(REMOTE_DESKTOP_FILENAME),
            "<remote_desktop>\n  <host_port>5000</host_port>\n</remote_desktop>\n");
}

}  // namespace
