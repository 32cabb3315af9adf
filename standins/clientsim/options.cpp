#include "standins/clientsim/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace {

bool to_double(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || errno != 0 || !std::isfinite(v) || v < 0) return false;
  out = v;
  return true;
}

bool to_int(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || v < 0 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

// Options that take a value.
const char* const kValued[] = {"--slot",  "--set",           "--shm",         "--app",
                               "--vbox",  "--vbox-home",     "--script",      "--restart-delay",
                               "--max-restarts", "--json",   "--timeout",     "--status-interval"};

bool takes_value(std::string_view name) {
  for (const char* v : kValued) {
    if (name == v) return true;
  }
  return false;
}

}  // namespace

int parse_command_line(int argc, const char* const* argv, COMMAND& cmd, CLIENT_OPTIONS& opts,
                       std::string& error) {
  opts = CLIENT_OPTIONS();
  cmd = COMMAND::HELP;
  if (argc < 2) {
    error = "no command given (try 'clientsim run JOBDIR', or 'clientsim --help')";
    return 2;
  }
  std::string first = argv[1];
  if (first == "help" || first == "--help" || first == "-h") return 0;
  if (first != "run") {
    error = "unknown command '" + first + "' (the command is 'run'; see 'clientsim --help')";
    return 2;
  }
  cmd = COMMAND::RUN;
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--") {
      for (int k = i + 1; k < argc; k++) opts.app_args.push_back(argv[k]);
      break;
    }
    if (arg == "--help" || arg == "-h") {
      cmd = COMMAND::HELP;
      return 0;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      std::string name = arg;
      std::string value;
      bool has_value = false;
      size_t eq = arg.find('=');
      if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        has_value = true;
      }
      if (takes_value(name)) {
        if (!has_value) {
          if (i + 1 >= argc) {
            error = "option " + name + " needs a value";
            return 2;
          }
          value = argv[++i];
        }
      } else if (has_value) {
        error = "option " + name + " takes no value";
        return 2;
      }
      auto bad = [&](const char* what) {
        error = "option " + name + ": '" + value + "' is not " + what;
        return 2;
      };
      if (name == "--slot") {
        opts.slot_dir = value;
      } else if (name == "--links") {
        opts.links = true;
      } else if (name == "--set") {
        size_t e = value.find('=');
        if (e == std::string::npos || e == 0) return bad("FIELD=VALUE");
        opts.sets.push_back(value);
      } else if (name == "--shm") {
        if (value == "mmap") opts.shm = SHM_KIND::MMAP;
        else if (value == "sysv") opts.shm = SHM_KIND::SYSV;
        else return bad("'mmap' or 'sysv'");
      } else if (name == "--app") {
        opts.app = value;
      } else if (name == "--vbox") {
        if (value == "sim") opts.vbox = VBOX_KIND::SIM;
        else if (value == "system") opts.vbox = VBOX_KIND::SYSTEM;
        else return bad("'sim' or 'system'");
      } else if (name == "--vbox-home") {
        opts.vbox_home = value;
      } else if (name == "--script") {
        opts.script = value;
      } else if (name == "--restart-delay") {
        if (!to_double(value, opts.restart_delay)) return bad("a number of seconds");
      } else if (name == "--max-restarts") {
        if (!to_int(value, opts.max_restarts)) return bad("a count");
      } else if (name == "--json") {
        opts.json = value;
      } else if (name == "--timeout") {
        if (!to_double(value, opts.timeout)) return bad("a number of seconds");
      } else if (name == "--status-interval") {
        if (!to_double(value, opts.status_interval) || opts.status_interval <= 0) {
          return bad("a positive number of seconds");
        }
      } else if (name == "-v" || name == "--verbose") {
        opts.verbose = true;
      } else {
        error = "unknown option " + name + " (see 'clientsim --help')";
        return 2;
      }
      continue;
    }
    if (opts.job_dir.empty()) {
      opts.job_dir = arg;
    } else {
      error = "unexpected argument '" + arg + "' (wrapper arguments go after '--')";
      return 2;
    }
  }
  if (cmd == COMMAND::RUN && opts.job_dir.empty()) {
    error = "'run' needs a job directory: clientsim run JOBDIR";
    return 2;
  }
  return 0;
}

const char* usage_text() {
  return R"(clientsim - run a VM job locally, the way a volunteer's keldo client runs it

Usage:
  clientsim run JOBDIR [options] [-- WRAPPER-ARGUMENTS...]
  clientsim --help

JOBDIR holds vbox_job.xml and the files it names (the disk image, input files). clientsim
makes a slot directory, copies the job in, writes init_data.xml and the shared-memory block,
starts the wrapper (dravik) there, talks to it like the client, restarts it when it asks to
be restarted, and reports how the task ended.

Example:
  clientsim run examples/hello
  clientsim run examples/hello --set checkpoint_period=5 --script steps.txt --json out.json

Slot and task:
  --slot DIR              use DIR as the slot (created if missing; default: a fresh temporary
                          directory, kept and printed at the end)
  --links                 put soft-link files (<soft_link>) in the slot instead of copies;
                          VM media (.vdi .vmdk .vhd .iso .img) are always copied
  --set FIELD=VALUE       set a field of init_data.xml, e.g. --set ncpus=2,
                          --set checkpoint_period=5, --set prefs.cpu_usage_limit=50,
                          --set host_info.p_features="fpu hypervisor", --set client_pid=self
                          (repeatable)
  --shm mmap|sysv         shared memory as the file keldo_mmap_file (default) or as a
                          System V segment (removed again at the end)

Wrapper and VirtualBox:
  --app PATH              the program to run (default: dravik next to clientsim)
  -- ARGS...              everything after -- goes to the wrapper, e.g. -- --trickle 60
  --vbox sim|system       sim (default): the built-in VirtualBox stand-in comes first on PATH,
                          with a private VirtualBox home in the slot; system: your VirtualBox
  --vbox-home DIR         use DIR as the VirtualBox home (VBOX_USER_HOME)

Requests:
  --script FILE           timed requests, one per line: SECONDS ACTION [ARGS], seconds counted
                          from the task's first start; '#' starts a comment. Actions:
                            suspend | resume | quit | abort
                            network off|on
                            prefs FIELD=VALUE...    (rewrites init_data.xml, then asks the
                                                     wrapper to re-read it)
                            heartbeat off|on        (off: the wrapper should notice a dead
                                                     client after 30 s)
                            kill [SIGNAL]           (crash the wrapper; default KILL)
  Keys, when run on a terminal:
    s suspend   r resume   q quit   a abort   n network off/on   p re-read preferences
    Ctrl-C      stop: ask the task to quit, clean up, show where the slot is

Restarts and result:
  --restart-delay SECONDS after a temporary exit, or an exit without a finish file, start the
                          wrapper again after this long (default 1, whatever it asked for)
  --max-restarts N        give up after N restarts (default 10)
  --timeout SECONDS       stop the task after this long (default: no limit)
  --json FILE             write the result as JSON for scripts
  --status-interval SECS  period of the status lines when not on a terminal (default 5)
  -v, --verbose           show every line of the task's log (stderr.txt) as it is written

Exit status:
  0  the task finished with status 0
  1  the task finished with another status
  2  bad usage
  3  gave up: too many restarts, or the time limit ran out
  130/143  interrupted (Ctrl-C / SIGTERM)
)";
}
