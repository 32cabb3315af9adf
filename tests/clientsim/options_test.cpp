/*
 * Drives parse_command_line() with literal argument lists and checks the resulting command,
 * options and error text. The helper parse() adds the program name, so each test lists just what a
 * user would type after it. A successful parse returns 0, help included, and a usage error returns
 * 2 with a message compared in full.
 */
#include "standins/clientsim/options.h"

#include <gtest/gtest.h>

namespace {

// The list is taken by value, so adding the program name as argv[0] leaves the caller's list
// alone. The array has no null pointer at its end, so the parser must go by the count.
int parse(std::vector<const char*> args, COMMAND& cmd, CLIENT_OPTIONS& o, std::string& error) {
  args.insert(args.begin(), "clientsim");
  return parse_command_line(static_cast<int>(args.size()), args.data(), cmd, o, error);
}

}  // namespace

TEST(Options, RunWithEveryOption) {
  COMMAND cmd;
  CLIENT_OPTIONS o;
  std::string error;
  // Mixes the two ways to give a value, "--set X" and "--set=X". The "--" ends the client's own
  // options, and the second --slot after it belongs to the application.
  ASSERT_EQ(parse({"run", "jobs/hello", "--slot", "/tmp/s", "--links", "--set", "ncpus=2",
                   "--set=prefs.cpu_usage_limit=50", "--shm", "sysv", "--app=/x/app", "--vbox",
                   "system", "--vbox-home", "/h", "--script", "s.txt", "--restart-delay", "0.5",
                   "--max-restarts", "3", "--json", "out.json", "--timeout", "60",
                   "--status-interval", "2", "-v", "--", "--trickle", "10", "--slot"},
                  cmd, o, error),
            0)
      << error;
  EXPECT_EQ(cmd, COMMAND::RUN);
  EXPECT_EQ(o.job_dir, "jobs/hello");
  // Still the value from before "--"; the later --slot must not replace it or ask for a value.
  EXPECT_EQ(o.slot_dir, "/tmp/s");
  EXPECT_TRUE(o.links);
  // Repeated --set options add up in the order given, unlike --slot, where the last one wins.
  EXPECT_EQ(o.sets, (std::vector<std::string>{"ncpus=2", "prefs.cpu_usage_limit=50"}));
  EXPECT_EQ(o.shm, SHM_KIND::SYSV);
  EXPECT_EQ(o.app, "/x/app");
  EXPECT_EQ(o.vbox, VBOX_KIND::SYSTEM);
  EXPECT_EQ(o.vbox_home, "/h");
  EXPECT_EQ(o.script, "s.txt");
  EXPECT_DOUBLE_EQ(o.restart_delay, 0.5);
  EXPECT_EQ(o.max_restarts, 3);
  EXPECT_EQ(o.json, "out.json");
  EXPECT_DOUBLE_EQ(o.timeout, 60);
  EXPECT_DOUBLE_EQ(o.status_interval, 2);
  EXPECT_TRUE(o.verbose);
  // Passed on untouched and in order, without the "--" itself.
  EXPECT_EQ(o.app_args, (std::vector<std::string>{"--trickle", "10", "--slot"}));
}

TEST(Options, Defaults) {
  COMMAND cmd;
  CLIENT_OPTIONS o;
  std::string error;
  ASSERT_EQ(parse({"run", "job"}, cmd, o, error), 0);
  EXPECT_EQ(o.shm, SHM_KIND::MMAP);
  EXPECT_EQ(o.vbox, VBOX_KIND::SIM);
  EXPECT_DOUBLE_EQ(o.restart_delay, 1);
  EXPECT_EQ(o.max_restarts, 10);
  EXPECT_TRUE(o.slot_dir.empty());
  EXPECT_TRUE(o.app.empty());

  // Covers both spellings of a repeated option, since "--slot a" and "--slot=b" must count as the
  // same one.
  ASSERT_EQ(
      parse({"run", "job", "--slot", "a", "--max-restarts", "1", "--slot=b", "--max-restarts", "2"},
            cmd, o, error),
      0)
      << error;
  EXPECT_EQ(o.slot_dir, "b") << "the last of a repeated option wins";
  EXPECT_EQ(o.max_restarts, 2);
}

TEST(Options, HelpForms) {
  // The first element names its type because a nested braced list has none of its own to deduce;
  // the others convert to it. The last form shows that --help wins even after a complete run
  // command.
  for (std::vector<const char*> args : {std::vector<const char*>{"--help"}, {"help"}, {"-h"},
                                        {"run", "job", "--help"}}) {
    // Starts as RUN, so finding HELP afterwards proves that the parser set it.
    COMMAND cmd = COMMAND::RUN;
    CLIENT_OPTIONS o;
    std::string error;
    EXPECT_EQ(parse(args, cmd, o, error), 0);
    EXPECT_EQ(cmd, COMMAND::HELP);
  }
  EXPECT_NE(std::string(usage_text()).find("clientsim run JOBDIR"), std::string::npos);
}

TEST(Options, UsageErrors) {
  // The messages are part of the interface: each names the option or argument at fault, and bad
  // values are quoted as typed. Apart from the empty command line, which has its own advice, they
  // end with the same pointer to --help.
  struct CASE {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{}, "no command given (try 'clientsim run JOBDIR', or 'clientsim --help')"},
      {{"go"}, "The following argument was not expected: go (see 'clientsim --help')"},
      {{"run"}, "JOBDIR is required (see 'clientsim --help')"},
      {{"run", "a", "b"}, "The following argument was not expected: b (see 'clientsim --help')"},
      {{"run", "a", "--frob"},
       "The following argument was not expected: --frob (see 'clientsim --help')"},
      {{"run", "a", "--slot"}, "--slot: 1 required TEXT missing (see 'clientsim --help')"},
      {{"run", "a", "--links=1"},
       "links was given a disallowed flag override (see 'clientsim --help')"},
      {{"run", "a", "--shm", "posix"},
       "--shm: 'posix' is not 'mmap' or 'sysv' (see 'clientsim --help')"},
      {{"run", "a", "--vbox", "real"},
       "--vbox: 'real' is not 'sim', 'qemu' or 'system' (see 'clientsim --help')"},
      {{"run", "a", "--set", "ncpus"},
       "--set: 'ncpus' is not FIELD=VALUE (see 'clientsim --help')"},
      {{"run", "a", "--restart-delay", "-1"},
       "--restart-delay: '-1' is not a number of seconds (see 'clientsim --help')"},
      {{"run", "a", "--max-restarts", "x"},
       "--max-restarts: 'x' is not a count (see 'clientsim --help')"},
      {{"run", "a", "--status-interval", "0"},
       "--status-interval: '0' is not a positive number of seconds (see 'clientsim --help')"},
  };
  for (const auto& c : cases) {
    COMMAND cmd;
    CLIENT_OPTIONS o;
    std::string error;
    // A usage error is 2, not the -1 that the assignment and script parsers return. The expected
    // message is printed to tell which case failed.
    EXPECT_EQ(parse(c.args, cmd, o, error), 2) << c.error;
    EXPECT_EQ(error, c.error);
  }
}
