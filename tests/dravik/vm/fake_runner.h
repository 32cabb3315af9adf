// A VBOX_RUNNER for tests: answers each command from a script and records every command it
// was asked to run, so a test states the whole list of commands an operation runs in one
// assertion, in process, without starting a tool.

#ifndef TESTS_DRAVIK_VM_FAKE_RUNNER_H_
#define TESTS_DRAVIK_VM_FAKE_RUNNER_H_

#include <string>
#include <vector>

#include "dravik/vm/command_line.h"
#include "dravik/vm/vbox_runner.h"

class FAKE_RUNNER : public VBOX_RUNNER {
 public:
  // Commands whose arguments after "VBoxManage -q", shell-joined, start with `start` get
  // `output` and exit status 0 (`exit_ok`) or 1. A later rule wins over an earlier one; a
  // command without a rule gets no output and status 0.
  void on(const std::string& start, const std::string& output, bool exit_ok = true) {
    rules_.push_back({start, output, exit_ok});
  }

  // Every command run so far, shell-joined, without the leading "VBoxManage -q ".
  std::vector<std::string> commands;
  // Nonzero: the tool cannot be started (this errno), whatever the rules say.
  int spawn_error = 0;

  TOOL_RUN run(const std::vector<std::string>& args, unsigned int, bool (*)()) override {
    std::vector<std::string> tail(args.begin() + (args.size() >= 2 ? 2 : args.size()), args.end());
    std::string text = shell_join(tail);
    commands.push_back(text);
    TOOL_RUN r;
    if (spawn_error) {
      r.spawn_error = spawn_error;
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
};

#endif  // TESTS_DRAVIK_VM_FAKE_RUNNER_H_
