// A VBOX_RUNNER for tests: answers each command from a script and records every command it
// was asked to run, so a test states the whole list of commands an operation runs in one
// assertion, in process, without starting a tool. A command can be made to hang on the test's
// clock, as a tool that never answers does.

#ifndef TESTS_DRAVIK_VM_FAKE_RUNNER_H_
#define TESTS_DRAVIK_VM_FAKE_RUNNER_H_

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "dravik/vm/vbm_command.h"
#include "dravik/vm/vbox_runner.h"

class FAKE_RUNNER : public VBOX_RUNNER {
 public:
  // Commands whose arguments after "VBoxManage -q", shell-joined, start with `start` get
  // `output` and exit status 0 (`exit_ok`) or 1. A later rule wins over an earlier one; a
  // command without a rule gets no output and status 0.
  void on(const std::string& start, const std::string& output, bool exit_ok = true) {
    rules_.push_back({start, output, exit_ok});
  }

  // Commands starting with `start` hang, `count` times (-1: every time): the run takes its
  // whole time-out on the clock `pass_time` moves, a second at a time, and ends unfinished as
  // the real runner's does; a stop request (asked before each second) ends it sooner. A later
  // hang rule wins over an earlier one; a used-up one lets the command be answered by `on`.
  void hang(const std::string& start, int count = -1) { hangs_.push_back({start, count}); }
  // Moves the test's clock by the seconds given; without it a hang ends at once.
  std::function<void(double)> pass_time;
  // Longest a hang of a run without a time-out lasts before it ends anyway (seconds).
  double endless = 1e7;

  // Every command run so far, shell-joined, without the leading "VBoxManage -q ".
  std::vector<std::string> commands;
  // The time-out each of them was run with (0: none).
  std::vector<unsigned int> timeouts;
  // Seconds each hang lasted, in order.
  std::vector<double> hang_seconds;
  // Nonzero: the tool cannot be started (this errno), whatever the rules say.
  int spawn_error = 0;
  // With spawn_error ENOENT: the tool is in no folder of PATH (`path` searched).
  bool not_on_path = false;
  std::string path = "/usr/bin:/bin";

  // What direct_tool answers: with a path, the calls that may go direct are run with it as
  // the program. `programs` records the program of every command (args[0]).
  DIRECT_TOOL direct;
  std::vector<std::string> programs;
  // The next this many direct runs (-1: all) fail with exit status 1 and no output, whatever
  // the rules say.
  int direct_failures = 0;
  const DIRECT_TOOL& direct_tool() override { return direct; }

  TOOL_RUN run(const std::vector<std::string>& args, unsigned int timeout,
               const std::function<bool()>& stop) override {
    std::vector<std::string> tail(args.begin() + (args.size() >= 2 ? 2 : args.size()), args.end());
    std::string text = shell_join(tail);
    commands.push_back(text);
    timeouts.push_back(timeout);
    programs.push_back(args.empty() ? "" : args[0]);
    TOOL_RUN r;
    if (direct_failures && !direct.path.empty() && !args.empty() && args[0] == direct.path) {
      if (direct_failures > 0) --direct_failures;
      r.exit_ok = false;
      return r;
    }
    if (spawn_error) {
      r.spawn_error = spawn_error;
      if (spawn_error == ENOENT && not_on_path) {
        r.not_on_path = true;
        r.searched = path;
      }
      return r;
    }
    for (auto it = hangs_.rbegin(); it != hangs_.rend(); ++it) {
      if (it->count == 0 || text.compare(0, it->start.size(), it->start) != 0) continue;
      if (it->count > 0) --it->count;
      double limit = timeout ? timeout : endless;
      double waited = 0;
      while (waited < limit && !(stop && stop())) {
        if (!pass_time) break;
        pass_time(1);
        waited += 1;
      }
      hang_seconds.push_back(waited);
      r.finished = false;
      return r;
    }
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (text.compare(0, it->start.size(), it->start) == 0) {
        r.output = it->output;
        r.exit_ok = it->exit_ok;
        break;
      }
    }
    return r;
  }

 private:
  struct RULE {
    std::string start;
    std::string output;
    bool exit_ok;
  };
  std::vector<RULE> rules_;
  struct HANG {
    std::string start;
    int count;
  };
  std::vector<HANG> hangs_;
};

#endif  // TESTS_DRAVIK_VM_FAKE_RUNNER_H_
