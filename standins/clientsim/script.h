// Scripted client requests (clientsim run --script FILE).
//
// A script is a text of lines "SECONDS ACTION [ARGS]"; SECONDS count from the task's first
// start. Blank lines and everything after a '#' are ignored. Actions:
//
//   suspend | resume | quit | abort          a process-control request
//   network off|on                           keep the task off the network, or let it back on
//   prefs FIELD=VALUE ...                     rewrite init_data.xml, then "<reread_app_info/>"
//   heartbeat off|on                         stop or resume the client's heartbeats
//   kill [SIGNAL]                            crash the wrapper (default KILL); it is restarted
//
// The same actions come from the interactive keys, so both paths share SCRIPT_ACTION.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class ACTION_KIND {
  SUSPEND,
  RESUME,
  QUIT,
  ABORT,
  NETWORK,    // flag: on
  PREFS,      // assignments
  HEARTBEAT,  // flag: on
  KILL,       // signal
};

struct SCRIPT_ACTION {
  double at = 0;  // seconds from the task's first start
  ACTION_KIND kind = ACTION_KIND::SUSPEND;
  bool flag = false;
  int signal = 0;
  std::vector<std::string> assignments;  // "FIELD=VALUE", for PREFS
  int line = 0;                          // line in the script, for messages
};

// Parses a whole script. On success returns 0 and fills actions sorted by time (lines with the
// same time keep their order). On a malformed line returns -1, leaves actions empty and puts
// "line N: what is wrong" into error.
int parse_script(std::string_view text, std::vector<SCRIPT_ACTION>& actions, std::string& error);

// A signal given by name ("KILL", "SIGKILL", "kill") or number; 0 when it names none.
int parse_signal(std::string_view s);

// A short human description of an action ("suspend", "kill SIGSEGV", "prefs a=1 b=2", ...).
std::string describe_action(const SCRIPT_ACTION& a);
