// clientsim: runs a VM job locally the way a volunteer's keldo client runs it, and acts on the
// slots of such runs.
#include <cstdio>
#include <string>

#include "standins/clientsim/client.h"
#include "standins/clientsim/options.h"
#include "standins/clientsim/verbs.h"

int main(int argc, char** argv) {
  COMMAND cmd;
  CLIENT_OPTIONS opts;
  std::string error;
  if (parse_command_line(argc, argv, cmd, opts, error) != 0) {
    std::fprintf(stderr, "clientsim: %s\n", error.c_str());
    return 2;
  }
  switch (cmd) {
    case COMMAND::HELP:
      std::fputs(usage_text(), stdout);
      return 0;
    case COMMAND::RUN: return run_client(opts);
    case COMMAND::STATUS: return verb_status(opts.slot_dir);
    case COMMAND::SUSPEND: return verb_request(opts.slot_dir, "suspend");
    case COMMAND::RESUME: return verb_request(opts.slot_dir, "resume");
    case COMMAND::QUIT: return verb_request(opts.slot_dir, "quit");
    case COMMAND::ABORT: return verb_request(opts.slot_dir, "abort");
    case COMMAND::CLEAN: return verb_clean(opts.slot_dir);
    case COMMAND::LOGS: return verb_logs(opts.slot_dir, opts.follow);
    case COMMAND::REPORT: return verb_report(opts.slot_dir, opts.output);
  }
  return 2;
}
