// clientsim: runs a VM job locally the way a volunteer's keldo client runs it.
#include <cstdio>
#include <string>

#include "standins/clientsim/client.h"
#include "standins/clientsim/options.h"

int main(int argc, char** argv) {
  COMMAND cmd;
  CLIENT_OPTIONS opts;
  std::string error;
  if (parse_command_line(argc, argv, cmd, opts, error) != 0) {
    std::fprintf(stderr, "clientsim: %s\n", error.c_str());
    return 2;
  }
  if (cmd == COMMAND::HELP) {
    std::fputs(usage_text(), stdout);
    return 0;
  }
  return run_client(opts);
}
