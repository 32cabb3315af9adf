// Diagnostics redirect the process's standard streams and install signal handlers, so every
// case runs in a child process, in its own temporary directory.

#include "support/diagnostics.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Each case gets a fresh directory in dir_: the child writes its logs there through relative
// names, and the parent reads them back only after the child has ended.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters in place,
    // so the template has to be a writable string.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldo_diag_XXXXXX";
    dir_ = mkdtemp(templ.data());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs fn in a child in the directory; its result is the child's exit code (a signal shows
  // as 128 + the signal).
  int run(const std::function<int()>& fn) {
    // Pending stdio output would be copied into the child by fork and could then be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // 120 keeps a failed chdir apart from the small step numbers the cases return. _exit ends
      // the child here, so it never runs on into the parent's remaining tests.
      if (chdir(dir_.c_str())) _exit(120);
      _exit(fn());
    }
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // A file that cannot be opened reads as an empty string, so comparing with "" does not tell a
  // missing file from an empty one.
  std::string file(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a later run() forks.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }

  std::string dir_;
};

TEST_F(DiagnosticsTest, SecondStartIsRefused) {
  // Each step in the child returns its own nonzero number, so a failing case shows which step went
  // wrong.
  EXPECT_EQ(run([] {
              if (keldo_init_diagnostics(KELDO_DIAG_DEFAULTS)) return 1;
              fprintf(stderr, "one\n");
              if (keldo_init_diagnostics(KELDO_DIAG_DEFAULTS) != -178) return 2;
              if (!diagnostics_is_initialized()) return 3;
              keldo_finish_diag();
              return diagnostics_is_initialized() ? 4 : 0;
            }),
            0);
  // The refused second start leaves the first one's log as it was, with just the line printed
  // between the two calls.
  EXPECT_EQ(file("stderr.txt"), "one\n");
}

// Appending and overwriting are both asked for on the same stream. The answer is the same -178 as
// for a second start, and it has to come before any log file is created.
TEST_F(DiagnosticsTest, ContradictoryFlagsRedirectNothing) {
  EXPECT_EQ(run([] {
              return diagnostics_init(
                         KELDO_DIAG_REDIRECTSTDERR | KELDO_DIAG_REDIRECTSTDERROVERWRITE, "stdout",
                         "stderr") == -178
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/stderr.txt"));
}

TEST_F(DiagnosticsTest, ExistingLogIsAppendedTo) {
  write("stderr.txt", "old\n");
  EXPECT_EQ(run([] {
              if (keldo_init_diagnostics(KELDO_DIAG_DEFAULTS)) return 1;
              fputs("new\n", stderr);
              return 0;
            }),
            0);
  EXPECT_EQ(file("stderr.txt"), "old\nnew\n");
}

TEST_F(DiagnosticsTest, ReadsSettingsFromInitData) {
  write("init_data.xml",
        "<app_init_data>\n<keldo_dir>/var/lib/keldo</keldo_dir>\n<symstore>http://sym</symstore>\n"
        "<proxy_info>\n<use_http_proxy/>\n<http_server_name>proxy.example</http_server_name>\n"
        "<http_server_port>8080</http_server_port>\n</proxy_info>\n</app_init_data>\n");
  EXPECT_EQ(run([] {
              if (keldo_init_diagnostics(KELDO_DIAG_DEFAULTS)) return 1;
              // The proxy is expected as server name and port joined by a colon, and the enabled
              // flag prints as 1.
              fprintf(stderr, "%s|%s|%s|%d\n", diagnostics_get_keldo_dir(),
                      diagnostics_get_symstore(), diagnostics_get_proxy(),
                      diagnostics_is_proxy_enabled());
              return 0;
            }),
            0);
  EXPECT_EQ(file("stderr.txt"), "/var/lib/keldo|http://sym|proxy.example:8080|1\n");
}

// Past its bound the log keeps its start and its latest lines, and standard error goes on into
// the log under its name.
TEST_F(DiagnosticsTest, StderrLogKeepsItsStartAndItsLatestLines) {
  // This line is 26 bytes long, a number the count of left-out bytes below relies on.
  write("stderr.txt", "an earlier run's start-up\n");
  EXPECT_EQ(run([] {
              if (keldo_init_diagnostics(KELDO_DIAG_DEFAULTS)) return 1;
              const LOG_BOUND bound = {40, 200, nullptr};
              for (int i = 0; i < 100; i++) {
                fprintf(stderr, "line %03d ..........\n", i);  // 20 bytes
                // Bounding after every line makes the log be cut many times over, and fstat on
                // descriptor 2 checks the size of the file that standard error really writes to.
                if (diagnostics_bound_stderr(bound)) return 2;
                struct stat st;
                if (fstat(2, &st) || static_cast<size_t>(st.st_size) > log_bound_limit(bound)) {
                  return 3;
                }
              }
              fputs("after\n", stderr);
              return 0;
            }),
            0);
  std::string log = file("stderr.txt");
  const std::string marker = " bytes left out here, to keep this log within its bound ----\n";
  std::size_t at = log.find("---- ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.substr(0, at), "an earlier run's start-up\n");
  // Finding the same place from both ends proves a single marker, however often the log was cut.
  EXPECT_EQ(log.find(marker), log.rfind(marker));
  std::string recent = log.substr(log.find(marker) + marker.size());
  EXPECT_EQ(recent.substr(0, 5), "line ");
  // The last 26 bytes are one 20-byte line and the 6 bytes of "after\n", written after the last
  // cut.
  EXPECT_EQ(recent.substr(recent.size() - 26), "line 099 ..........\nafter\n");
  // In all 26 + 2000 + 6 = 2032 bytes were written; what is neither before nor after the marker
  // must be what the log reports as left out, summed over all cuts.
  EXPECT_EQ(log_bytes_left_out(log, {40, 200, nullptr}), 26 + 100 * 20 + 6 - at - recent.size());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/stderr.txt.new"));
}

TEST_F(DiagnosticsTest, TraceLinesAndLogRotation) {
  EXPECT_EQ(run([] {
              if (keldo_init_diagnostics(KELDO_DIAG_DEFAULTS)) return 1;
              diagnostics_set_max_file_sizes(0, 60);
              keldo_trace("first %d", 1);
              // The call returns 0 whether or not it rotates. That nothing moved here shows later,
              // when stderr.old holds both trace lines.
              if (diagnostics_cycle_logs()) return 2;  // still below the limit
              keldo_trace("second %s", "line, which pushes the log past sixty bytes");
              if (diagnostics_cycle_logs()) return 3;
              fputs("after\n", stderr);
              return 0;
            }),
            0);
  std::string old = file("stderr.old");
  EXPECT_NE(old.find("] TRACE: first 1\n"), std::string::npos) << old;
  EXPECT_NE(old.find("] TRACE: second line"), std::string::npos) << old;
  EXPECT_EQ(old[0], '[');
  // After the rotation standard error goes on in a new stderr.txt, without the lines moved to
  // stderr.old.
  EXPECT_EQ(file("stderr.txt"), "after\n");

  // Without a trace flag, trace lines go nowhere.
  std::filesystem::remove(dir_ + "/stderr.txt");
  EXPECT_EQ(run([] {
              if (keldo_init_diagnostics(KELDO_DIAG_REDIRECTSTDERR)) return 1;
              keldo_trace("hidden");
              return 0;
            }),
            0);
  EXPECT_EQ(file("stderr.txt"), "");
}

TEST_F(DiagnosticsTest, SignalLines) {
  EXPECT_EQ(run([] {
              if (keldo_init_diagnostics(KELDO_DIAG_DEFAULTS)) return 1;
              // The handler is called as a plain function. For SIGHUP it writes its line and
              // returns, while for SIGUSR1 it ends the process with 193, so the return 0 is not
              // reached.
              keldo_catch_signal(SIGHUP);
              fputs("still here\n", stderr);
              keldo_catch_signal(SIGUSR1);
              return 0;
            }),
            193);
  std::string log = file("stderr.txt");
  EXPECT_EQ(log.rfind("SIGHUP: terminal line hangup\nstill here\n", 0), 0u) << log;
  // SIGUSR1 is 10 on common Linux platforms; other systems number it differently.
  EXPECT_NE(log.find("unknown signal 10\n"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 12), "\nExiting...\n");
}

TEST_F(DiagnosticsTest, IgnoredSignalsStayIgnored) {
  EXPECT_EQ(run([] {
              // This must come before the start, which has to find the signal already ignored and
              // leave it so, while SIGSEGV still gets the handler.
              signal(SIGPIPE, SIG_IGN);
              if (keldo_init_diagnostics(KELDO_DIAG_DEFAULTS)) return 1;
              struct sigaction pipe_sa, segv_sa;
              sigaction(SIGPIPE, nullptr, &pipe_sa);
              sigaction(SIGSEGV, nullptr, &segv_sa);
              if (pipe_sa.sa_handler != SIG_IGN) return 2;
              return segv_sa.sa_handler == keldo_catch_signal ? 0 : 3;
            }),
            0);
}

TEST_F(DiagnosticsTest, PerUserLogDirectory) {
  // Only the parent folder is made here; the KELDO folder in which the log is found below has to
  // come from diagnostics_init.
  std::filesystem::create_directories(dir_ + "/home/Library/Application Support");
  std::string home = dir_ + "/home";
  EXPECT_EQ(run([&] {
              // HOME is changed in the child alone, so the test program keeps its own.
              setenv("HOME", home.c_str(), 1);
              if (diagnostics_init(KELDO_DIAG_PERUSERLOGFILES | KELDO_DIAG_REDIRECTSTDERR, "out",
                                   "err")) {
                return 1;
              }
              fputs("here\n", stderr);
              return 0;
            }),
            0);
  EXPECT_EQ(file("home/Library/Application Support/KELDO/err.txt"), "here\n");
}

}  // namespace
