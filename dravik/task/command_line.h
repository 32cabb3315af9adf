// The wrapper's own command line: the options the client passes, read and checked before
// anything else is done.
//
// Pure functions; any thread.

#ifndef DRAVIK_TASK_COMMAND_LINE_H_
#define DRAVIK_TASK_COMMAND_LINE_H_

#include <string>

// Options of the command line. Each is checked: an unknown argument, an option without its
// value or with a bad one refuses the whole command line, and the task does not start.
struct COMMAND_LINE {
  double trickle = 0;          // "--trickle": seconds between periodic trickle-ups; 0 = off
  double nthreads = 0;         // "--nthreads": requested CPU count; 0 = not given
  int vmimage = 0;             // "--vmimage": disk image number; 0 = not given
  bool register_only = false;  // "--register_only"
  // "--help" / "-h" or "--version" as the only argument: a person at a terminal asks (the
  // client never passes them); the text is printed and nothing else is done. REFUSED: the
  // command line is wrong, `error` says how in one line.
  enum { RUN, HELP, VERSION, REFUSED } asks = RUN;
  std::string error;
};

// Exit status of `main` for a refused command line (nothing was done, nothing written).
inline constexpr int COMMAND_LINE_REFUSED_STATUS = 2;

// Prints the help or version text `cl.asks` names on standard output; for a refused command
// line, its error and the help text on standard error.
void print_help_or_version(const COMMAND_LINE& cl);

// Reads the options from argv[1] on. A value is never read as an option. A "--trickle" or
// "--nthreads" value must be a number of 0 or more (not NaN, not infinite, nothing after it);
// "--vmimage" a whole number within int's range (an optional sign and decimal digits only).
// The first fault makes the result REFUSED.
COMMAND_LINE parse_command_line(int argc, const char* const* argv);

#endif  // DRAVIK_TASK_COMMAND_LINE_H_
