/*
 * Turns the argument vector into a COMMAND_LINE value and prints the text for a command line that
 * does not start a task. Parsing has two stages: a lone help or version argument is settled first,
 * then a loop reads the options from left to right and stops at the first fault. Number texts are
 * checked in full before they are stored. The result's `asks` decides which text
 * print_help_or_version writes and to which stream.
 */
#include "dravik/task/command_line.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "dravik/log.h"
#include "dravik/task/version.h"

namespace {

// A period or a count from the command line: a decimal number of 0 or more (0: off / not
// given). False for anything else: text, trailing characters, a negative number, NaN or
// infinity ("--trickle -1" must never mean a trickle-up every second).
bool read_zero_or_more(const char* text, double& value) {
  char* end = nullptr;
  errno = 0;
  double v = strtod(text, &end);
  // `end == text` catches a text without a number, such as an empty one, and `*end` catches a
  // tail, as in "5x". Forms strtod knows pass too: "1e3" gives 1000. `value` is left alone on
  // failure.
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v < 0) return false;
  value = v;
  return true;
}

// True when `text` is a whole number within int's range: an optional sign, then decimal digits
// only.
bool is_whole_number(const char* text) {
  // Steps over one sign at most, so "+-5" fails the digit test below. That test also refuses " 5",
  // whose leading space strtoll would skip.
  const char* digits = text + (*text == '-' || *text == '+');
  if (*digits < '0' || *digits > '9') return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  // 3000000000 fits a long long but not an int, so the range is tested apart from errno, which
  // reports only what overflows long long.
  return *end == '\0' && errno == 0 && v >= INT_MIN && v <= INT_MAX;
}

// A whole number from the command line, clamped to int's range (atoi's overflow is undefined).
int whole_number(const char* text) {
  long long v = strtoll(text, nullptr, 10);
  if (v < INT_MIN) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

}  // namespace

COMMAND_LINE parse_command_line(int argc, const char* const* argv) {
  COMMAND_LINE cl;
  if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")))
    cl.asks = COMMAND_LINE::HELP;
  if (argc == 2 && !strcmp(argv[1], "--version")) cl.asks = COMMAND_LINE::VERSION;
  if (cl.asks != COMMAND_LINE::RUN) return cl;
  // Options stored before the fault keep their values in the returned copy, so a caller must look
  // at `asks` before using them.
  auto refuse = [&cl](std::string why) {
    cl.asks = COMMAND_LINE::REFUSED;
    cl.error = std::move(why);
    return cl;
  };
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    bool takes_value =
        !strcmp(arg, "--trickle") || !strcmp(arg, "--nthreads") || !strcmp(arg, "--vmimage");
    // Tested before the branches below, which read argv[++i] unchecked: an option that takes a
    // value must be listed in `takes_value`. In "--trickle --nthreads 4" the second word is taken
    // as the value and refused as no number.
    if (takes_value && i + 1 >= argc) return refuse(std::string(arg) + " needs a value");
    if (!strcmp(arg, "--trickle")) {
      const char* value = argv[++i];
      if (!read_zero_or_more(value, cl.trickle)) {
        return refuse("bad value '" + std::string(value) +
                      "' of --trickle: must be a number of seconds, 0 or more");
      }
    } else if (!strcmp(arg, "--nthreads")) {
      const char* value = argv[++i];
      if (!read_zero_or_more(value, cl.nthreads)) {
        return refuse("bad value '" + std::string(value) +
                      "' of --nthreads: must be a number of CPUs, 0 or more");
      }
    } else if (!strcmp(arg, "--vmimage")) {
      const char* value = argv[++i];
      if (!is_whole_number(value)) {
        return refuse("bad value '" + log_value(value) +
                      "' of --vmimage: must be a whole number, the N of vm_image_N.vdi");
      }
      cl.vmimage = whole_number(value);
    } else if (!strcmp(arg, "--register_only")) {
      cl.register_only = true;
    } else if (!strcmp(arg, "--help") || !strcmp(arg, "-h") || !strcmp(arg, "--version")) {
      // Reached only with two or more arguments, as in "--version --register_only"; a lone one has
      // returned above.
      return refuse(std::string(arg) + " comes alone, without other arguments");
    } else {
      return refuse("unknown argument '" + std::string(arg) + "'");
    }
  }
  return cl;
}

void print_help_or_version(const COMMAND_LINE& cl) {
  FILE* out = stdout;
  if (cl.asks == COMMAND_LINE::REFUSED) {
    out = stderr;
    fprintf(out, "dravik: %s\n\n", cl.error.c_str());
  }
  // No line feed here: the version text ends the line below, while the help text continues it with
  // " - runs a task".
  fprintf(out, "dravik %d.%d.%d", DRAVIK_MAJOR_VERSION, DRAVIK_MINOR_VERSION, DRAVIK_RELEASE);
  if (cl.asks == COMMAND_LINE::VERSION) {
    fprintf(out, "\n");
    return;
  }
  fprintf(out,

          " - runs a task inside a VirtualBox VM for the keldo client\n"
          "\n"
          "The client starts dravik in the task's slot directory (init_data.xml, vbox_job.xml\n"
          "and the job's files there); to try a job locally use clientsim run JOBDIR.\n"
          "\n"
          "Options:\n"
          "  --trickle SECONDS  send the elapsed time as a trickle-up this often\n"
          "  --nthreads N       CPUs for the VM (instead of the client's ncpus)\n"
          "  --vmimage N        use the disk image vm_image_N.vdi\n"
          "  --register_only    create or register the VM, then stop\n"
          "  --help, --version  this text / the version\n");
}
