/*
 * Checks what the client prints about a running task and how it follows the task's log, without
 * starting a client or a task. The formatting functions turn numbers and a PROGRESS_VIEW into text
 * that is compared as a whole. DISPLAY writes to a stream in memory, so its timing, redrawing and
 * terminal codes can be compared byte for byte. The log tests feed single lines and a growing file
 * to the functions that find the VM state, collect new lines and mask secrets.
 */
#include "standins/clientsim/display.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "standins/clientsim/task_log.h"

// Negative times count as zero, fractions of a second are dropped and hours appear from 3600 on,
// so 3662 gives 1:01:02. The bar's width includes its brackets: 12 leaves 10 cells, and values
// outside 0 to 1 are clamped.
TEST(Display, ClockAndBar) {
  EXPECT_EQ(format_clock(0), "0:00");
  EXPECT_EQ(format_clock(-5), "0:00");
  EXPECT_EQ(format_clock(61.9), "1:01");
  EXPECT_EQ(format_clock(3599), "59:59");
  EXPECT_EQ(format_clock(3600 + 62), "1:01:02");
  EXPECT_EQ(progress_bar(0, 12), "[----------]");
  EXPECT_EQ(progress_bar(0.5, 12), "[#####-----]");
  EXPECT_EQ(progress_bar(1, 12), "[##########]");
  EXPECT_EQ(progress_bar(7, 12), "[##########]");
  EXPECT_EQ(progress_bar(-1, 12), "[----------]");
}

TEST(Display, ProgressLines) {
  PROGRESS_VIEW v;
  v.elapsed = 75;
  v.has_fraction = true;
  // With 20 cells this fills 9, since 0.456 times 20 is 9.12.
  v.fraction_done = 0.456;
  v.cpu_time = 30;
  v.vm_state = "running";
  v.restarts = 1;
  v.wrapper_running = true;
  v.suspended = true;
  EXPECT_EQ(format_progress_line(v, 200),
            "[#########-----------]  45.6%  cpu 0:30  elapsed 1:15  vm running  restarts 1  "
            "SUSPENDED");
  EXPECT_EQ(format_status_line(v), "[1:15] 45.6% done  cpu 0:30  elapsed 1:15  vm running  "
                                   "restarts 1  SUSPENDED");
  EXPECT_EQ(format_progress_line(v, 30).size(), 29u) << "never wraps the terminal";

  // No fraction is set here, so dashes take its place. The remaining 0.4 seconds are rounded up to
  // 1.
  PROGRESS_VIEW w;
  w.restart_in = 0.4;
  w.network_off = true;
  w.heartbeat_off = true;
  EXPECT_EQ(format_status_line(w),
            "[0:00] --.-% done  cpu 0:00  elapsed 0:00  restarting in 1 s  restarts 0  NET OFF  "
            "NO HEARTBEAT");
}

TEST(Display, PlainOutputIsPeriodicAndEventsAreStamped) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  ASSERT_NE(out, nullptr);
  {
    DISPLAY d(out, false, 5);
    PROGRESS_VIEW v;
    v.wrapper_running = true;
    // Of these 45 calls only those at 0, 5 and 10 seconds print. Steps of 0.25 are exact in
    // binary, so t meets these values precisely.
    for (double t = 0; t <= 11; t += 0.25) {
      v.elapsed = t;
      d.progress(v);
    }
    d.event(12.7, "first\nsecond");
  }
  // The stream sets buf and len when it is flushed or closed, so they are read only after this.
  // The buffer then belongs to the test, which frees it.
  std::fclose(out);
  std::string text(buf, len);
  free(buf);
  EXPECT_EQ(text,
            "[0:00] --.-% done  cpu 0:00  elapsed 0:00  restarts 0\n"
            "[0:05] --.-% done  cpu 0:00  elapsed 0:05  restarts 0\n"
            "[0:10] --.-% done  cpu 0:00  elapsed 0:10  restarts 0\n"
            "[   12s] first\n"
            "         second\n");
}

// An event erases the progress line, prints its text on a line of its own and draws the progress
// line again below it.
TEST(Display, LiveLineRefreshesInPlace) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  ASSERT_NE(out, nullptr);
  {
    DISPLAY d(out, true, 5);
    PROGRESS_VIEW v;
    v.wrapper_running = true;
    d.progress(v);
    d.progress(v);  // unchanged: not drawn again
    d.event(1, "hello");
    d.clear_line();
  }
  std::fclose(out);
  std::string text(buf, len);
  free(buf);
  std::string line = "[--------------------]   --.-%  cpu 0:00  elapsed 0:00  restarts 0";
  EXPECT_EQ(text, "\r\033[K" + line + "\r\033[K[    1s] hello\n\r\033[K" + line + "\r\033[K");
}

TEST(TaskLog, VmStateFromWrapperLines) {
  struct CASE {
    const char* line;
    const char* state;  // null: not a state line
  } cases[] = {
      {"2026-12-22 16:00:00 (12): Create VM. (keldo_x, slot#0) ", "creating"},
      {"2026-12-22 16:00:00 (12): Starting VM.", "starting"},
      {"2026-12-22 16:00:01 (12): Successfully started VM. (PID = '77')", "running"},
      {"2026-12-22 16:00:09 (12): Creating new snapshot for VM.", "checkpointing"},
      {"2026-12-22 16:00:09 (12): Checkpoint completed.", "running"},
      {"2026-12-22 16:00:10 (12): VM state change detected. (old = 'running', new = 'paused')",
       "paused"},
      {"2026-12-22 16:00:11 (12): VM is no longer is a running state. It is in 'poweroff'.",
       "poweroff"},
      {"2026-12-22 16:00:11 (12): Powering off VM.", "powering off"},
      {"2026-12-22 16:00:12 (12): VM Completion File Detected.", "completed"},
      {"2026-12-22 16:00:00 (12): Detected: VirtualBox 7.0.14r161095", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string state = "unchanged";
    // The result tells whether the line names a state; if not, the state passed in must stay as it
    // was.
    EXPECT_EQ(vm_state_from_log_line(c.line, state), c.state != nullptr) << c.line;
    EXPECT_EQ(state, c.state ? c.state : "unchanged") << c.line;
  }
}

TEST(TaskLog, TailReadsOnlyCompleteNewLines) {
  char templ[] = "/tmp/clientsim-log-XXXXXX";
  int fd = mkstemp(templ);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string path = templ;
  TASK_LOG_TAIL tail(path);
  std::vector<std::string> lines;
  FILE* f = std::fopen(path.c_str(), "a");
  std::fputs("one\ntw", f);
  std::fflush(f);
  // poll() adds to the vector and holds back "tw" until its newline arrives, so the next call
  // yields "two".
  tail.poll(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"one"}));
  std::fputs("o\nthree\n", f);
  std::fflush(f);
  tail.poll(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  std::fclose(f);
  f = std::fopen(path.c_str(), "w");  // a new, shorter log is read from its start
  std::fputs("new\n", f);
  std::fclose(f);
  lines.clear();
  tail.poll(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"new"}));
  unlink(path.c_str());
}

TEST(TaskLog, Redact) {
  EXPECT_EQ(redact("key=abc123 and abc123", {"abc123"}), "key=(hidden) and (hidden)");
  // An empty secret must be skipped, since an empty text matches at every position.
  EXPECT_EQ(redact("nothing", {"", "zzz"}), "nothing");
}
