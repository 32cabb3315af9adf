// The floppy data channel: image layout, both directions, waiting, errors, exceptions, and
// the exchange with vboxsim's own guest side.

#include "dravik/vm/floppyio.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/dravik/vm/vboxsim_fixture.h"

namespace {

using vboxsim_test::read_file;

// Exercises both ends of a data channel that lives in one floppy image file. Each side writes its
// text into its own area and sets its own control byte to 1; the receiver clears that byte to 0,
// which is the acknowledgement a sender with F_WAIT_ACK waits for. An error makes the stream not
// ready until clear() is called. The fixture supplies the image's path and rereads the file from
// disk, so checks see what the other side would see.
class FloppyTest : public vboxsim_test::VboxsimTest {
 protected:
  std::string image() { return read_file(path); }
  std::string path = "vm_floppy_2.img";
};

TEST_F(FloppyTest, NewImageIsZerosAndPrivate) {
  // Starts from a leftover file with other contents and a wider mode, to show that opening without
  // flags resets both and does not rely on the file being new.
  vboxsim_test::write_file(path, std::string(40000, 'x'));
  chmod(path.c_str(), 0644);
  FloppyIO host(path.c_str(), 0);
  EXPECT_TRUE(host.ready());
  EXPECT_EQ(image(), std::string(FLOPPY_IMAGE_SIZE, '\0'));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the image carries the task's data";

  FloppyIO fresh("fresh.img", 0);
  ASSERT_EQ(stat("fresh.img", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, FLOPPY_IMAGE_SIZE);
}

TEST_F(FloppyTest, SendLayout) {
  FloppyIO host(path.c_str(), 0);
  // 20000 bytes do not fit the area. send() cuts the text and returns the number of bytes stored,
  // so a caller notices the cut by comparing the result with the text's size.
  EXPECT_EQ(host.send(std::string(20000, 'L')), FLOPPY_AREA_SIZE - 1);
  std::string img = image();
  EXPECT_EQ(img.substr(0, FLOPPY_AREA_SIZE - 1), std::string(FLOPPY_AREA_SIZE - 1, 'L'));
  EXPECT_EQ(img[FLOPPY_AREA_SIZE - 1], '\0') << "the area always ends with a NUL";

  EXPECT_EQ(host.send("hello"), 5);
  img = image();
  ASSERT_EQ(img.size(), static_cast<size_t>(FLOPPY_IMAGE_SIZE));
  EXPECT_EQ(img.substr(0, 5), "hello");
  EXPECT_EQ(img.substr(5, FLOPPY_AREA_SIZE - 5), std::string(FLOPPY_AREA_SIZE - 5, '\0'))
      << "no trace of the longer first text";
  // The second area belongs to the guest's replies, and a host send must leave it alone.
  EXPECT_EQ(img.substr(FLOPPY_AREA_SIZE, FLOPPY_AREA_SIZE), std::string(FLOPPY_AREA_SIZE, '\0'));
  EXPECT_EQ(img[FLOPPY_HOST_CTRL_OFFSET], 1);
  EXPECT_EQ(img[FLOPPY_GUEST_CTRL_OFFSET], 0);
}

TEST_F(FloppyTest, BothDirections) {
  FloppyIO host(path.c_str(), 0);
  // F_KEEP_CONTENTS stops this second opening from zeroing the image the host has set up. Neither
  // side has F_WAIT_ACK, so send() returns without waiting and both can take turns in one thread.
  FloppyIO guest(path.c_str(), F_NOCREATE | F_KEEP_CONTENTS | F_GUEST_SIDE);
  ASSERT_TRUE(guest.ready());

  ASSERT_EQ(host.send("to the guest"), 12);
  std::string text;
  EXPECT_EQ(guest.receive(text), 12);
  EXPECT_EQ(text, "to the guest");
  EXPECT_EQ(image()[FLOPPY_HOST_CTRL_OFFSET], 0) << "acknowledged";

  ASSERT_EQ(guest.send("to the host"), 11);
  std::string img = image();
  EXPECT_EQ(img.substr(FLOPPY_AREA_SIZE, 11), "to the host");
  EXPECT_EQ(img[FLOPPY_GUEST_CTRL_OFFSET], 1);
  EXPECT_EQ(host.receive(), "to the host");
  EXPECT_EQ(image()[FLOPPY_GUEST_CTRL_OFFSET], 0);
}

TEST_F(FloppyTest, WaitAckBothWays) {
  FloppyIO host(path.c_str(), F_WAIT_ACK);
  // The guest needs its own thread because the host's send() blocks until the guest has read. The
  // host is opened first: its opening clears the image, which would wipe anything exchanged
  // earlier.
  std::thread guest_side([this] {
    FloppyIO guest(path.c_str(), F_NOCREATE | F_KEEP_CONTENTS | F_GUEST_SIDE | F_WAIT_ACK);
    std::string text;
    guest.receive(text);  // waits for the host's data
    // The pause lets the host reach receive() before the reply exists, so that call has to wait
    // for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    guest.send("reply:" + text);  // waits for the host's acknowledgement
  });
  EXPECT_EQ(host.send("ping"), 4) << host.error_text;
  std::string reply;
  // The count is 6 for "reply:" plus 4 for "ping". This call also clears the guest's control byte,
  // which ends the guest's send(), so join() must come after it.
  EXPECT_EQ(host.receive(reply), 10) << host.error_text;
  EXPECT_EQ(reply, "reply:ping");
  guest_side.join();
  EXPECT_EQ(host.error_code, 0);
}

TEST_F(FloppyTest, UnacknowledgedSendTimesOutAndErrorsChain) {
  FloppyIO host(path.c_str(), F_WAIT_ACK);
  // The timeout is in seconds, as the bounds below show: at least 1.0, with some slack up to 2.5
  // for polling and a busy machine.
  host.ack_timeout = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host.send("nobody listens"), -2);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 1.0);
  EXPECT_LE(took, 2.5);
  EXPECT_EQ(host.error_text, "Timed-out while waiting for sync!");
  EXPECT_FALSE(host.ready());

  // Once the stream has failed, calls return -4 without a new attempt, and each wraps the earlier
  // text in another pair of parentheses, so the first cause stays readable.
  EXPECT_EQ(host.send("again"), -4);
  EXPECT_EQ(host.error_text, "Stream is not ready! (Timed-out while waiting for sync!)");
  std::string text;
  EXPECT_EQ(host.receive(text), -4);
  EXPECT_EQ(host.error_text,
            "Stream is not ready! (Stream is not ready! (Timed-out while waiting for sync!))");

  host.clear();
  EXPECT_TRUE(host.ready());
  EXPECT_EQ(host.error_text, "");
}

TEST_F(FloppyTest, OpenFailures) {
  FloppyIO missing_dir("no/such/dir/floppy.img", 0);
  EXPECT_FALSE(missing_dir.ready());
  EXPECT_EQ(missing_dir.error_code, -3);
  EXPECT_EQ(missing_dir.error_text, "Error while creating floppy I/O file!");

  // F_NOCREATE does not forbid creating the file, as NoCreateKeepsAnExistingImageAndClearsANewOne
  // shows. It changes the message when creating a missing file fails; the code stays -3.
  FloppyIO nocreate("no/such/dir/floppy.img", F_NOCREATE);
  EXPECT_EQ(nocreate.error_code, -3);
  EXPECT_EQ(nocreate.error_text,
            "Error while creating floppy I/O file, because it wasn't found even though "
            "F_NOCREATE was specified!");

  // A caller using F_THROW has to expect this type from the constructor, while a later failed
  // send() raises FloppyIOException.
  EXPECT_THROW(FloppyIO("no/such/dir/floppy.img", F_THROW), std::ios_base::failure)
      << "with F_THROW the stream itself raises on the failed open";
}

TEST_F(FloppyTest, NoCreateKeepsAnExistingImageAndClearsANewOne) {
  {
    // The inner block closes the first stream before the image is opened again.
    FloppyIO host(path.c_str(), 0);
    host.send("kept");
  }
  FloppyIO again(path.c_str(), F_NOCREATE | F_KEEP_CONTENTS);
  EXPECT_TRUE(again.ready());
  EXPECT_EQ(image().substr(0, 4), "kept");

  // F_KEEP_CONTENTS has nothing to keep in a new file, so the image is still filled with zeros to
  // its full size.
  FloppyIO created("new.img", F_NOCREATE | F_KEEP_CONTENTS);
  EXPECT_TRUE(created.ready());
  EXPECT_EQ(read_file("new.img"), std::string(FLOPPY_IMAGE_SIZE, '\0'));
}

TEST_F(FloppyTest, ThrowRaisesFloppyIOException) {
  FloppyIO host(path.c_str(), F_THROW | F_WAIT_ACK);
  host.ack_timeout = 1;
  try {
    host.send("x");
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(e.code, -2);
    EXPECT_EQ(e.text, "Timed-out while waiting for sync!");
    EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
  }
  try {
    host.send("y");
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(e.code, -4);
    EXPECT_EQ(e.text, "Stream is not ready!") << "the new text, not the chained one";
  }
}

// vboxsim's VM process reads the floppy with its own guest side and logs the first line.
TEST_F(FloppyTest, GuestOfVboxsimReceivesTheText) {
  if (!require_vboxsim()) return;
  // The disk image holds a small script for vboxsim's guest: it reads the floppy, then logs
  // "floppy done", the marker the loop below waits for.
  vboxsim_test::write_file("vm_image.vdi", "#vboxsim-guest\nfloppy 20\nlog floppy done\nidle\n");
  const std::string name = "keldo_floppytest";
  auto ok = [&](const vboxsim_test::Argv& args) {
    int status = 0;
    std::string out = vboxmanage(args, &status);
    EXPECT_EQ(status, 0) << vboxsim_test::show(args) << "\n" << out;
  };
  ok({"-q", "createvm", "--name", name, "--basefolder", dir(), "--ostype", "Linux26",
      "--register"});
  ok({"-q", "storagectl", name, "--name", "Hard Disk Controller", "--add", "ide", "--controller",
      "PIIX4"});
  ok({"-q", "storagectl", name, "--name", "Floppy Controller", "--add", "floppy"});
  ok({"-q", "storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
      "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", dir() + "/vm_image.vdi"});
  // The image has to exist before storageattach names it, and opening it later would clear it
  // under the running guest.
  FloppyIO host(path.c_str(), F_WAIT_ACK);
  host.ack_timeout = 20;
  ok({"-q", "storageattach", name, "--storagectl", "Floppy Controller", "--port", "0", "--device",
      "0", "--medium", dir() + "/" + path});
  ok({"-q", "startvm", name, "--type", "headless"});
  const std::string text = "first line for the guest\nsecond line\n";
  EXPECT_EQ(host.send(text), static_cast<int>(text.size())) << host.error_text;
  EXPECT_EQ(image()[FLOPPY_HOST_CTRL_OFFSET], 0) << "the guest acknowledged";

  std::string log;
  // Waits up to 100 times 100 ms, about 10 seconds. The acknowledged send() proves that the text
  // was read, but the guest may write its log a little later.
  for (int i = 0; i < 100; ++i) {
    log = read_file(dir() + "/" + name + "/Logs/VBox.log");
    if (log.find("floppy done") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(log.find("first line for the guest"), std::string::npos) << log;
  ok({"-q", "controlvm", name, "poweroff"});
}

}  // namespace
