// The runner on Windows: not written yet. Every run fails to start, so a task ends for a
// restart later instead of running without its tool.

#include <errno.h>

#include "dravik/vm/vbox_runner.h"

namespace {

class UNAVAILABLE_RUNNER : public VBOX_RUNNER {
 public:
  TOOL_RUN run(const std::vector<std::string>&, unsigned int,
               const std::function<bool()>&) override {
    TOOL_RUN r;
    r.spawn_error = ENOSYS;
    return r;
  }
};

}  // namespace

VBOX_RUNNER& spawn_runner() {
  static UNAVAILABLE_RUNNER runner;
  return runner;
}

void kill_running_tool() {}

void kill_running_tool_on_fatal_signals() {}
