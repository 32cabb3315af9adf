// Message channels on a plain buffer, and attaching a block from a file or a segment.

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "runtime/app_ipc.h"
#include "tests/runtime/client_side.h"

namespace {

// Byte 0 of buf is the full flag and the text follows it. get_msg copies the text out and clears
// the flag; on an empty channel it returns false and leaves the caller's buffer alone. send_msg
// refuses while the flag is set, send_msg_overwrite does not.
TEST(ChannelTest, OneSlotMailbox) {
  MSG_CHANNEL ch;
  memset(ch.buf, 0, sizeof(ch.buf));
  char out[MSG_CHANNEL_SIZE] = "untouched";
  EXPECT_FALSE(ch.get_msg(out));
  EXPECT_STREQ(out, "untouched");

  EXPECT_TRUE(ch.send_msg("<suspend/>"));
  EXPECT_FALSE(ch.send_msg("<resume/>")) << "the first has not been taken";
  EXPECT_TRUE(ch.has_msg());
  ASSERT_TRUE(ch.get_msg(out));
  EXPECT_STREQ(out, "<suspend/>");
  EXPECT_FALSE(ch.has_msg());
  EXPECT_EQ(ch.buf[0], 0);

  ch.send_msg("old");
  ch.send_msg_overwrite("new");
  EXPECT_TRUE(ch.has_msg());
  ASSERT_TRUE(ch.get_msg(out));
  EXPECT_STREQ(out, "new");
}

// A channel takes 1024 bytes; the flag and a terminator leave 1022 for text. A longer message is
// shortened and send_msg still returns true, so 2000 characters arrive as 1022.
TEST(ChannelTest, LongMessagesAreCut) {
  MSG_CHANNEL ch;
  memset(ch.buf, 0, sizeof(ch.buf));
  std::string big(2000, 'x');
  ASSERT_TRUE(ch.send_msg(big.c_str()));
  char out[MSG_CHANNEL_SIZE];
  ASSERT_TRUE(ch.get_msg(out));
  EXPECT_EQ(std::string(out), std::string(1022, 'x'));

  // A text the other side left unterminated is still read as at most 1022 characters.
  memset(ch.buf, 'y', sizeof(ch.buf));
  // Only the flag is set by hand, so no zero byte ends the text and get_msg has to stop by itself.
  ch.buf[0] = 1;
  ASSERT_TRUE(ch.get_msg(out));
  EXPECT_EQ(std::string(out), std::string(1022, 'y'));
}

// Two processes address the block by these offsets, so moving a channel breaks the exchange.
// Channels lie 1024 bytes apart: graphics_info at 3072 is the fourth.
TEST(ChannelTest, BlockLayout) {
  EXPECT_EQ(offsetof(SHARED_MEM, process_control), 0u);
  EXPECT_EQ(offsetof(SHARED_MEM, graphics_info), 3072u);
  EXPECT_EQ(offsetof(SHARED_MEM, heartbeat), 4096u);
  EXPECT_EQ(offsetof(SHARED_MEM, app_status), 5120u);
  EXPECT_EQ(offsetof(SHARED_MEM, trickle_up), 6144u);
  EXPECT_EQ(offsetof(SHARED_MEM, trickle_down), 7168u);
  // Filled with a nonzero letter so that a byte reset_msgs misses shows.
  std::vector<char> mem(SHM_SIZE, 'z');
  APP_CLIENT_SHM h;
  h.shm = reinterpret_cast<SHARED_MEM*>(mem.data());
  h.reset_msgs();
  EXPECT_EQ(std::string(mem.begin(), mem.end()), std::string(SHM_SIZE, '\0'));
}

TEST(AttachTest, MappedFile) {
  struct Case {
    const char* name;
    long size;  // -1: no file
    int result;
  } cases[] = {
      {"missing", -1, -144},
      {"empty", 0, -144},
      {"shorter than the block", 4096, -144},
      {"the block", SHM_SIZE, 0},
  };
  for (const Case& c : cases) {
    ClientSide slot(ClientSide::Shm::kNone);
    std::string path = slot.path("block");
    if (c.size >= 0) {
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_EQ(ftruncate(fd, c.size), 0);
      close(fd);
    }
    // Not null beforehand, so the null expected after a failure must have been written by the
    // call.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(attach_shmem_mmap(path.c_str(), &p), c.result) << c.name;
    if (c.result) {
      EXPECT_EQ(p, nullptr) << c.name;
    } else {
      ASSERT_NE(p, nullptr);
      // What one side writes the other reads: the mapping is shared with the file.
      static_cast<SHARED_MEM*>(p)->heartbeat.send_msg("<heartbeat/>");
      // Unmapped before the second attach, so the message can only come through the file.
      munmap(p, SHM_SIZE);
      void* q;
      ASSERT_EQ(attach_shmem_mmap(path.c_str(), &q), 0);
      char out[MSG_CHANNEL_SIZE];
      EXPECT_TRUE(static_cast<SHARED_MEM*>(q)->heartbeat.get_msg(out));
      EXPECT_STREQ(out, "<heartbeat/>");
      munmap(q, SHM_SIZE);
    }
  }
}

TEST(AttachTest, SystemVSegment) {
  ClientSide good(ClientSide::Shm::kSysV);
  void* p;
  ASSERT_EQ(attach_shmem(good.aid.shm_key, &p), 0);
  static_cast<SHARED_MEM*>(p)->app_status.send_msg("hello");
  char out[MSG_CHANNEL_SIZE];
  EXPECT_TRUE(good.shm()->app_status.get_msg(out));
  EXPECT_STREQ(out, "hello");
  shmdt(p);

  // p still holds the detached address here, so the null below has to come from the failing call.
  ClientSide small(ClientSide::Shm::kSysV, 4096);
  EXPECT_EQ(attach_shmem(small.aid.shm_key, &p), -144);
  EXPECT_EQ(p, nullptr);

  // A key nobody created.
  int key;
  std::mt19937 gen(std::random_device{}());
  do {
    // Adding 1 keeps the key off 0, which is IPC_PRIVATE; the loop ends at a key for which shmget
    // finds no segment.
    key = static_cast<int>(gen() & 0x3fffffff) + 1;
  } while (shmget(key, 0, 0) >= 0);
  EXPECT_EQ(attach_shmem(key, &p), -144);
}

}  // namespace
