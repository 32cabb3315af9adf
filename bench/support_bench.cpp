// Costs of the support library on the paths the wrapper takes often or on large inputs:
// reading an init-data-sized document, skipping a large element, reading the tail of a large
// log, MD5, and how long keldo_sleep overshoots while SIGALRM interrupts it.
//
//   support_bench            prints one line per measurement

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/md5.h"
#include "support/util.h"
#include "support/xml.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string init_data_like() {
  std::string doc = "<app_init_data>\n";
  for (int i = 0; i < 400; i++) {
    // Each round adds one numeric field and one string holding an entity, which the reader has to
    // decode. For i = 3 the number is 4.500000, since std::to_string writes a double with six
    // decimals.
    doc += "<field_" + std::to_string(i) + ">" + std::to_string(i * 1.5) + "</field_" +
           std::to_string(i) + ">\n";
    doc += "<name_" + std::to_string(i) + ">user &amp; team " + std::to_string(i) + "</name_" +
           std::to_string(i) + ">\n";
  }
  doc += "<flag/>\n</app_init_data>\n";
  return doc;
}

void bench_parse() {
  std::string doc = init_data_like();
  const int rounds = 200;
  long items = 0;
  auto t = Clock::now();
  for (int r = 0; r < rounds; r++) {
    MIOFILE mf;
    mf.init_buf_read(doc.c_str());
    XML_PARSER xp(&mf);
    xp.parse_start("app_init_data");
    std::string s;
    double d;
    while (!xp.get_next()) {
      // Counted over all rounds, then divided by rounds for the report, so the printed figure is
      // items per document.
      items++;
      if (xp.item_is_tag && strncmp(xp.item_text, "field_", 6) == 0) {
        xp.parse_double(xp.item_text, d);
      } else if (xp.item_is_tag && strncmp(xp.item_text, "name_", 5) == 0) {
        std::string name = xp.item_text;
        xp.parse_string(name.c_str(), s);
      }
    }
  }
  double secs = seconds_since(t);
  printf("xml read %zu-byte document: %.1f us per document, %.1f MB/s, %ld items\n", doc.size(),
         secs / rounds * 1e6, doc.size() * rounds / secs / 1e6, items / rounds);
}

void bench_skip() {
  std::string doc = "<big>";
  for (int i = 0; i < 100000; i++) doc += "<e a=\"1\">text</e>";
  doc += "</big><next/>";
  auto t = Clock::now();
  MIOFILE mf;
  mf.init_buf_read(doc.c_str());
  XML_PARSER xp(&mf);
  // Steps onto the opening big tag, so that skip_unexpected has an element to skip. The get_next
  // after the timing prints what follows, which shows whether the skip ended right behind the
  // closing tag.
  xp.get_next();
  xp.skip_unexpected(false, "bench");
  double secs = seconds_since(t);
  xp.get_next();
  printf("xml skip %zu-byte element: %.1f ms, %.1f MB/s (next item %s)\n", doc.size(),
         secs * 1e3, doc.size() / secs / 1e6, xp.item_text);
}

void bench_tail(const std::string& dir) {
  for (size_t mb : {1, 100}) {
    std::string path = dir + "/log" + std::to_string(mb);
    {
      // The inner scope closes the stream, so the whole file is written out before the timed reads
      // begin.
      std::ofstream out(path, std::ios::binary);
      std::string line(99, 'l');
      line += '\n';
      // A line is 99 letters and a newline, so 10000 lines make 1 MB (10^6 bytes) and mb = 100
      // writes a million lines.
      for (size_t i = 0; i < mb * 10000; i++) out << line;
    }
    const int rounds = 2000;
    auto t = Clock::now();
    std::string text;
    for (int r = 0; r < rounds; r++) read_file_string(path.c_str(), text, 16384, true);
    double secs = seconds_since(t);
    printf("read_file_string tail 16 KiB of %zu MB file: %.1f us per call\n", mb,
           secs / rounds * 1e6);
    std::filesystem::remove(path);
  }
}

void bench_md5() {
  std::string data(16 << 20, 'm');
  auto t = Clock::now();
  std::string digest = md5_string(data);
  double secs = seconds_since(t);
  printf("md5 16 MiB: %.0f MB/s (%s)\n", data.size() / secs / 1e6, digest.c_str());
}

// Does nothing, but must be installed: SIGALRM's default action would end the process, while a
// handler merely interrupts the sleep.
void on_alarm(int) {}

void bench_sleep() {
  struct sigaction sa;
  // Zeroed sa_flags leave SA_RESTART off.
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  // The first pair is the interval, the second the first expiry. At 100 ms each, a 0.25 s sleep is
  // hit two or three times.
  struct itimerval every_100ms = {{0, 100000}, {0, 100000}};
  setitimer(ITIMER_REAL, &every_100ms, nullptr);
  const int rounds = 20;
  double worst = 0, total = 0;
  for (int r = 0; r < rounds; r++) {
    auto t = Clock::now();
    keldo_sleep(0.25);
    // Negative when the sleep returns early. The mean keeps the sign, but worst starts at 0 and
    // records overshoot alone.
    double over = seconds_since(t) - 0.25;
    total += over;
    if (over > worst) worst = over;
  }
  struct itimerval off = {{0, 0}, {0, 0}};
  // A zero expiry disarms the timer.
  setitimer(ITIMER_REAL, &off, nullptr);
  printf("keldo_sleep(0.25) under SIGALRM every 0.1 s: mean %+.2f ms, worst %+.2f ms\n",
         total / rounds * 1e3, worst * 1e3);
}

}  // namespace

int main() {
  // mkdtemp fills in the X's in place, so tmpl is the real directory name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "support_bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  bench_parse();
  bench_skip();
  bench_tail(tmpl);
  bench_md5();
  bench_sleep();
  std::filesystem::remove_all(tmpl);
  return 0;
}
