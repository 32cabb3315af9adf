// clientsim's command line.
//
//   clientsim run JOBDIR [options] [-- WRAPPER-ARGUMENTS...]
//   clientsim status|suspend|resume|quit|abort|clean SLOT
//   clientsim logs [-f] SLOT
//   clientsim report SLOT [-o FILE]
//   clientsim help | --help | -h
//
// Read with CLI11. Options take their value as the next argument or after '=' ("--slot DIR",
// "--slot=DIR"); everything after the first "--" goes to the wrapper as it is.
#pragma once

#include <string>
#include <vector>

enum class SHM_KIND { MMAP, SYSV };
enum class VBOX_KIND { SIM, QEMU, SYSTEM };  // QEMU: the stand-in with its QEMU back end

struct CLIENT_OPTIONS {
  std::string job_dir;                   // holds vbox_job.xml and the files it names
  std::string slot_dir;                  // --slot; empty: a fresh temporary directory
  bool links = false;                    // --links: soft-link files instead of copies
  std::vector<std::string> sets;         // --set FIELD=VALUE, in order
  SHM_KIND shm = SHM_KIND::MMAP;         // --shm mmap|sysv
  std::string app;                       // --app; empty: dravik beside clientsim
  std::vector<std::string> app_args;     // after "--"
  bool wine = false;                     // --wine: the app is a Windows program, run by Wine
  VBOX_KIND vbox = VBOX_KIND::SIM;       // --vbox sim|qemu|system
  std::string vbox_home;                 // --vbox-home; empty: private (sim) or inherited
  std::string script;                    // --script FILE
  double restart_delay = 1;              // --restart-delay SECONDS
  int max_restarts = 10;                 // --max-restarts N
  std::string json;                      // --json FILE
  double timeout = 0;                    // --timeout SECONDS; 0: none
  double status_interval = 5;            // --status-interval SECONDS (plain output only)
  bool verbose = false;                  // -v, --verbose: show every line of the task's log
  std::string report;                    // --report FILE.html: the timeline page at the end
  bool early_checkpoint = false;         // --early-checkpoint: the first checkpoint offset 18 s
  bool follow = false;                   // logs -f
  std::string output;                    // report -o FILE
};

// RUN and HELP, and the verbs on an existing slot (opts.slot_dir names it).
enum class COMMAND { RUN, HELP, STATUS, SUSPEND, RESUME, QUIT, ABORT, CLEAN, LOGS, REPORT };

// Parses argv. Returns 0 and fills cmd and opts, or returns 2 (a usage error) with a one-line
// explanation in error.
int parse_command_line(int argc, const char* const* argv, COMMAND& cmd, CLIENT_OPTIONS& opts,
                       std::string& error);

// The text of "clientsim --help".
const char* usage_text();
