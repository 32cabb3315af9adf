/*
 * Runs the parsers for application messages and trickle files on literal text, and compares the
 * heartbeat and soft link texts with their exact form. It needs no shared memory and no slot
 * directory. The output records are partly reused between calls, so values left over from an
 * earlier message show up as failures.
 */
#include "standins/clientsim/messages.h"

#include <gtest/gtest.h>

#include "standins/clientsim/slot_files.h"

TEST(Messages, StatusReports) {
  // The same record takes both reports, so the second parse has to clear what the first one set.
  STATUS_REPORT r;
  ASSERT_TRUE(parse_status_message(
      "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
      "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
      "<fraction_done>4.500000e-01</fraction_done>\n"
      "<other_pid>4321</other_pid>\n"
      "<bytes_sent>100.000000</bytes_sent>\n"
      "<bytes_received>2000.000000</bytes_received>\n",
      r));
  EXPECT_DOUBLE_EQ(r.current_cpu_time, 12.5);
  EXPECT_DOUBLE_EQ(r.checkpoint_cpu_time, 10);
  EXPECT_DOUBLE_EQ(r.fraction_done, 0.45);
  EXPECT_EQ(r.other_pid, 4321);
  EXPECT_DOUBLE_EQ(r.bytes_sent, 100);
  EXPECT_DOUBLE_EQ(r.bytes_received, 2000);
  EXPECT_FALSE(r.want_network);

  // The three-line form, and the automatic report with want_network.
  ASSERT_TRUE(parse_status_message(
      "<current_cpu_time>0.000000e+00</current_cpu_time>\n"
      "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
      "<want_network>1</want_network>\n",
      r));
  EXPECT_TRUE(r.has_cpu_time);
  // The first report set a fraction and other_pid 4321. The second has neither, so the flag must
  // be off again and the pid back to 0.
  EXPECT_FALSE(r.has_fraction_done);
  EXPECT_EQ(r.other_pid, 0);
  EXPECT_TRUE(r.want_network);

  // Text with no known field, like empty text, is refused and not taken as a report of zeros.
  EXPECT_FALSE(parse_status_message("<something_else/>", r));
  EXPECT_FALSE(parse_status_message("", r));
}

TEST(Messages, AnnouncementsNoticesAndHeartbeats) {
  ANNOUNCEMENT a;
  ASSERT_TRUE(parse_announcement("<web_graphics_url>http://localhost:8080</web_graphics_url>", a));
  EXPECT_EQ(a.web_graphics_url, "http://localhost:8080");
  EXPECT_TRUE(a.remote_desktop_addr.empty());
  ASSERT_TRUE(parse_announcement("<remote_desktop_addr>localhost:5000</remote_desktop_addr>", a));
  EXPECT_EQ(a.remote_desktop_addr, "localhost:5000");
  // A heartbeat is well formed but announces nothing, so it is not an announcement.
  EXPECT_FALSE(parse_announcement("<heartbeat/>", a));

  TRICKLE_NOTICE n = parse_trickle_notice("<have_new_trickle_up/>\n<have_new_upload_file/>\n");
  EXPECT_TRUE(n.new_trickle_up);
  EXPECT_TRUE(n.new_upload_file);
  // The first tag is now missing, and its flag must be off.
  n = parse_trickle_notice("<have_new_upload_file/>\n");
  EXPECT_FALSE(n.new_trickle_up);

  EXPECT_EQ(heartbeat_message(false), "<heartbeat/>\n");
  // The network request is added after the heartbeat, on its own line, and does not replace it.
  EXPECT_EQ(heartbeat_message(true), "<heartbeat/>\n<suspend_network>1</suspend_network>\n");
}

TEST(SlotFiles, TrickleText) {
  // The newline right after the variety tag belongs to the header and is dropped. What follows is
  // kept byte for byte, including a final newline and bytes that are not text. A missing newline
  // means an empty body, but an unclosed tag is an error.
  struct CASE {
    std::string text;
    bool ok;
    std::string variety, body;
  } cases[] = {
      {"<variety>result</variety>\nline one\nline two", true, "result", "line one\nline two"},
      {"<variety>empty</variety>\n", true, "empty", ""},
      {"<variety>nolf</variety>", true, "nolf", ""},
      {"<variety>bin</variety>\n\x01\xff\n", true, "bin", "\x01\xff\n"},
      {"garbage\n", false, "", ""},
      {"<variety>open\n", false, "", ""},
  };
  for (const auto& c : cases) {
    // A new record for each case, so refused text is also shown to leave variety and body empty.
    TRICKLE t;
    EXPECT_EQ(parse_trickle_text(c.text, t), c.ok) << c.text;
    EXPECT_EQ(t.variety, c.variety);
    EXPECT_EQ(t.body, c.body);
  }
  // The path goes into XML, so its ampersand has to be escaped.
  EXPECT_EQ(soft_link_text("/a/b&c.xml"), "<soft_link>/a/b&amp;c.xml</soft_link>\n");
}
