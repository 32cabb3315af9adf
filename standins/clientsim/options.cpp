/*
 * Turns the argument list into a COMMAND and a filled CLIENT_OPTIONS, and holds the help text. The
 * wrapper's arguments are cut off first, then a CLI11 parser is built whose options write straight
 * into opts through references, and only then is the rest parsed. Small predicates, wrapped as
 * validators, reject bad values during the parse. Afterwards the subcommand that was seen decides
 * the command, with a request for help taking precedence over the others. Printing and exiting are
 * left to the caller.
 */
#include "standins/clientsim/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <utility>

#include <CLI/CLI.hpp>

namespace {

// Accepts what strtod reads completely: "1.5" and "1e3" pass, while "5s" fails because end stops
// at the 's'. isfinite turns away "inf" and "nan", which strtod would take, and errno catches
// numbers out of range such as "1e999". Zero is allowed, which --timeout needs, since 0 there
// means no limit.
bool is_seconds(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  return *end == '\0' && errno == 0 && std::isfinite(v) && v >= 0;
}

// Zero is excluded on top of the is_seconds rules; the second conversion is sound because
// is_seconds has already accepted the whole text.
bool is_positive_seconds(const std::string& s) {
  return is_seconds(s) && std::strtod(s.c_str(), nullptr) > 0;
}

// Whole decimal numbers from 0 to 1000000. The upper bound also keeps the value well within the
// int that --max-restarts is stored in.
bool is_count(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  return *end == '\0' && errno == 0 && v >= 0 && v <= 1000000;
}

// Only the shape is checked here: "a=" and "a=b=c" pass, "=5" does not. Whether the field exists
// is not decided at this point.
bool is_assignment(const std::string& s) {
  size_t e = s.find('=');
  return e != std::string::npos && e != 0;
}

// A check whose failure reads "--name: 'VALUE' is not WHAT".
CLI::Validator value_is(std::function<bool(const std::string&)> ok, const std::string& what) {
  // CLI11 takes an empty string from a validator as success and any other text as the reason for
  // the failure. The predicate is moved into the lambda because the validator outlives this call.
  return CLI::Validator(
      [ok = std::move(ok), what](std::string& value) {
        return ok(value) ? std::string() : "'" + value + "' is not " + what;
      },
      "");
}

// An option whose value is one of two words, each standing for a value of out's type.
template <typename E>
void add_choice(CLI::App& app, const std::string& name, E& out, std::pair<const char*, E> a,
                std::pair<const char*, E> b) {
  // out is captured by reference and written during the parse, so it must outlive the parser; the
  // two pairs are copied for the same reason. Anything but the first word selects the second
  // value, which is right only because the check below lets no third word through.
  app.add_option_function<std::string>(
         name, [&out, a, b](const std::string& v) { out = v == a.first ? a.second : b.second; })
      ->check(value_is([a, b](const std::string& v) { return v == a.first || v == b.first; },
                       std::string("'") + a.first + "' or '" + b.first + "'"));
}

}  // namespace

int parse_command_line(int argc, const char* const* argv, COMMAND& cmd, CLIENT_OPTIONS& opts,
                       std::string& error) {
  // Options absent from the command line leave their variables untouched, so the initialisers of
  // CLIENT_OPTIONS are the defaults. This reset has to come before the loop below, which already
  // stores app_args.
  opts = CLIENT_OPTIONS();
  cmd = COMMAND::HELP;
  // Everything after the first "--" belongs to the wrapper, untouched by the parser.
  std::vector<std::string> args(argv + 1, argv + argc);
  // For "run DIR -- --trickle 60" the parser sees only "run DIR" and app_args becomes "--trickle",
  // "60". The loop stops at the first "--", so a later one is passed on to the wrapper as an
  // ordinary argument.
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--") {
      opts.app_args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      args.resize(i);
      break;
    }
  }

  // The help text is our own (usage_text), so the parser's help flags are replaced by plain ones.
  CLI::App app("clientsim", "clientsim");
  app.set_help_flag();
  // Zero subcommands must be allowed so that a bare "--help" parses; a line with neither is turned
  // down at the end with a message of its own.
  app.require_subcommand(0, 1);
  bool help = false;
  app.add_flag("-h,--help", help);
  // Extra words are tolerated, so "help run" shows the help instead of failing.
  app.add_subcommand("help")->allow_extras();
  CLI::App* run = app.add_subcommand("run");
  run->set_help_flag();
  // CLI11 copies these defaults into an option when it is created, so this line must stay ahead of
  // the options it is meant for. With it, "--timeout 5 --timeout 9" gives 9 instead of an error.
  run->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // last one wins
  run->add_flag("-h,--help", help);
  run->add_option("JOBDIR", opts.job_dir)->required();
  run->add_option("--slot", opts.slot_dir);
  // Without the override a flag takes no value, so "--links=false" is an error.
  run->add_flag("--links", opts.links)->disable_flag_override();
  // Each --set takes exactly one value, so in "--set ncpus=2 DIR" the vector does not swallow DIR
  // as a second assignment. TakeAll replaces the last-one-wins default and keeps every assignment
  // in the order given.
  run->add_option("--set", opts.sets)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(value_is(is_assignment, "FIELD=VALUE"));
  add_choice(*run, "--shm", opts.shm, {"mmap", SHM_KIND::MMAP}, {"sysv", SHM_KIND::SYSV});
  run->add_option("--app", opts.app);
  run->add_flag("--wine", opts.wine)->disable_flag_override();
  run->add_option_function<std::string>("--vbox",
                                        [&opts](const std::string& v) {
                                          // SYSTEM is the fallthrough, reached only for "system"
                                          // because the check below admits just the three words. A
                                          // new kind needs both places changed.
                                          opts.vbox = v == "sim"    ? VBOX_KIND::SIM
                                                      : v == "qemu" ? VBOX_KIND::QEMU
                                                                    : VBOX_KIND::SYSTEM;
                                        })
      ->check(value_is([](const std::string& v) { return v == "sim" || v == "qemu" || v == "system"; },
                       "'sim', 'qemu' or 'system'"));
  run->add_option("--vbox-home", opts.vbox_home);
  run->add_option("--script", opts.script);
  run->add_option("--restart-delay", opts.restart_delay)
      ->check(value_is(is_seconds, "a number of seconds"));
  run->add_option("--max-restarts", opts.max_restarts)->check(value_is(is_count, "a count"));
  run->add_option("--json", opts.json);
  run->add_option("--timeout", opts.timeout)->check(value_is(is_seconds, "a number of seconds"));
  run->add_option("--status-interval", opts.status_interval)
      ->check(value_is(is_positive_seconds, "a positive number of seconds"));
  run->add_flag("-v,--verbose", opts.verbose);
  run->add_option("--report", opts.report);
  run->add_flag("--early-checkpoint", opts.early_checkpoint)->disable_flag_override();

  // The verbs on a slot.
  const std::pair<const char*, COMMAND> verbs[] = {
      {"status", COMMAND::STATUS}, {"suspend", COMMAND::SUSPEND}, {"resume", COMMAND::RESUME},
      {"quit", COMMAND::QUIT},     {"abort", COMMAND::ABORT},     {"clean", COMMAND::CLEAN},
      {"logs", COMMAND::LOGS},     {"report", COMMAND::REPORT}};
  std::vector<std::pair<CLI::App*, COMMAND>> verb_apps;
  // Each verb stores its SLOT in the same slot_dir that run's --slot uses; they cannot collide,
  // since at most one subcommand is accepted. The pairs kept in verb_apps let the code after the
  // parse map the subcommand seen back to its COMMAND.
  for (const auto& [name, c] : verbs) {
    CLI::App* v = app.add_subcommand(name);
    v->set_help_flag();
    v->add_flag("-h,--help", help);
    v->add_option("SLOT", opts.slot_dir)->required();
    if (c == COMMAND::LOGS) v->add_flag("-f,--follow", opts.follow);
    if (c == COMMAND::REPORT) v->add_option("-o,--output", opts.output);
    verb_apps.emplace_back(v, c);
  }

  try {
    // The vector overload of CLI11's parse takes its arguments from the back, so "run", "DIR" has
    // to be handed over as "DIR", "run".
    std::reverse(args.begin(), args.end());
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // "run --help" lacks the required JOBDIR and so ends up here. If the help flag was stored
    // before the error, help wins, and cmd still holds the HELP set at the start.
    if (help) return 0;
    error = e.what() + std::string(" (see 'clientsim --help')");
    return 2;
  }
  if (help || app.got_subcommand("help")) return 0;
  for (const auto& [v, c] : verb_apps) {
    if (!v->parsed()) continue;
    // The parser never saw these arguments, so it could not complain about them; for a verb there
    // is no wrapper to receive them.
    if (!opts.app_args.empty()) {
      error = "wrapper arguments after '--' only go with 'clientsim run'";
      return 2;
    }
    cmd = c;
    return 0;
  }
  if (!run->parsed()) {
    error = "no command given (try 'clientsim run JOBDIR', or 'clientsim --help')";
    return 2;
  }
  cmd = COMMAND::RUN;
  return 0;
}

// The defaults quoted in the text (1 second of restart delay, 10 restarts, 5 seconds between
// status lines) repeat the initialisers in CLIENT_OPTIONS and have to be changed together with
// them. The same goes for the option names registered in parse_command_line. As a raw string, it
// keeps its line breaks and spacing exactly as typed.
const char* usage_text() {
  return R"(clientsim - run a VM job locally, the way a volunteer's keldo client runs it

Usage:
  clientsim run JOBDIR [options] [-- WRAPPER-ARGUMENTS...]
  clientsim status|suspend|resume|quit|abort SLOT
  clientsim clean SLOT
  clientsim logs [-f] SLOT
  clientsim report SLOT [-o FILE.html]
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
  --wine                  the app (--app, needed) is a Windows program: run it with Wine in
                          $WINEPREFIX (default: the wineprefix folder of the app's build);
                          with --vbox sim|qemu, the build's Windows stand-ins of VirtualBox
                          (vboxsim/bin/*.exe) run the Linux one
  --vbox sim|qemu|system  sim (default): the built-in VirtualBox stand-in comes first on PATH,
                          with a private VirtualBox home in the slot; qemu: the same stand-in
                          running the disk image as a real guest in QEMU; system: your VirtualBox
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
  --report FILE.html      write the task's timeline page (VM states, requests, snapshots,
                          restores, restarts, progress and CPU time, the summary) at the end
  --early-checkpoint      date the slot's vm_image.vdi at the epoch before each start, as a
                          host whose clock was at 0 would: the wrapper's checkpoint offset is
                          then always 18 s, so the first checkpoint comes 18 s after the job's
                          minimum checkpoint interval instead of up to 10 minutes later

On a slot (from another terminal, while or after "clientsim run" works in it):
  status SLOT             the task's and its VM's state, progress, last checkpoint, restarts,
                          the VMs registered for it
  suspend|resume|quit|abort SLOT
                          the request, sent to the clientsim running the slot (as its keys)
  clean SLOT              power off and remove the VMs the task left registered
  logs [-f] SLOT          the task's log and the guest's log lines; -f follows them live
                          (until the run going on ends, or Ctrl-C)
  report SLOT [-o FILE]   write the timeline page of the slot's last run (default
                          SLOT/clientsim_report.html) and print its path

Exit status:
  0  the task finished with status 0
  1  the task finished with another status
  2  bad usage
  3  gave up: too many restarts, or the time limit ran out
  130/143  interrupted (Ctrl-C / SIGTERM)
)";
}
