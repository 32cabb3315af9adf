/*
 * Turns the text of a request script into a time-ordered list of actions, and turns an action back
 * into a short phrase for display. Each line is stripped of its comment, split into words and
 * checked against the verb it names; the first bad line ends the parse with its number in the
 * message. Results gather in a local list and reach the caller once the whole text has passed. One
 * signal table serves both directions, name to number and number to name.
 */
#include "standins/clientsim/script.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

struct SIGNAL_NAME {
  const char* name;
  int number;
};

// The numbers come from the system's macros because some differ between platforms. Names are
// stored in upper case without "SIG", the form parse_signal reduces its input to.
const SIGNAL_NAME kSignals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},
    {"ABRT", SIGABRT}, {"BUS", SIGBUS},   {"FPE", SIGFPE},   {"KILL", SIGKILL},
    {"USR1", SIGUSR1}, {"SEGV", SIGSEGV}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE},
    {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"STOP", SIGSTOP}, {"CONT", SIGCONT},
    {"SYS", SIGSYS},
};

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Writes out only on success. The test !(v >= 0) also catches NaN, for which every comparison is
// false, and the upper limit catches infinity.
bool parse_seconds(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || errno != 0 || !(v >= 0) || v > 1e9) return false;
  out = v;
  return true;
}

// Takes the whole line's words: time, verb, then the switch word, hence exactly three.
bool parse_on_off(const std::vector<std::string>& w, bool& flag) {
  if (w.size() != 3) return false;
  if (w[2] == "on") flag = true;
  else if (w[2] == "off") flag = false;
  else return false;
  return true;
}

const char* signal_name(int sig) {
  for (const auto& s : kSignals) {
    if (s.number == sig) return s.name;
  }
  return nullptr;
}

}  // namespace

// "sigkill" becomes "SIGKILL", then "KILL", and is found in the table; "9" and "SIG9" take the
// numeric path. Numbers outside 1 to 64 give 0, including ones too long for a long, which strtol
// clamps to its maximum.
int parse_signal(std::string_view s) {
  std::string name(s);
  // toupper is undefined for negative char values, hence the cast to unsigned char.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.rfind("SIG", 0) == 0) name = name.substr(3);
  if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) {
    long n = std::strtol(name.c_str(), nullptr, 10);
    return (n > 0 && n < 65) ? static_cast<int>(n) : 0;
  }
  for (const auto& sig : kSignals) {
    if (name == sig.name) return sig.number;
  }
  return 0;
}

int parse_script(std::string_view text, std::vector<SCRIPT_ACTION>& actions, std::string& error) {
  actions.clear();
  std::vector<SCRIPT_ACTION> parsed;
  int line_no = 0;
  size_t pos = 0;
  // The <= gives the text after the last newline a turn even when it is empty. It also ends the
  // loop: on the last line eol is text.size(), so pos becomes one more than that.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    line_no++;
    // The cut happens before splitting and knows no quoting, so a prefs value can hold neither a
    // '#' nor a space.
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string> w = split_words(line);
    if (w.empty()) continue;

    // Returns -1 so that a check can report and leave parse_script in one statement.
    auto fail = [&](const std::string& what) {
      error = "line " + std::to_string(line_no) + ": " + what;
      return -1;
    };
    SCRIPT_ACTION a;
    a.line = line_no;
    if (!parse_seconds(w[0], a.at)) return fail("'" + w[0] + "' is not a number of seconds");
    if (w.size() < 2) return fail("an action is missing after the time");
    const std::string& verb = w[1];
    if (verb == "suspend" || verb == "resume" || verb == "quit" || verb == "abort") {
      if (w.size() != 2) return fail("'" + verb + "' takes no arguments");
      a.kind = verb == "suspend" ? ACTION_KIND::SUSPEND
             : verb == "resume"  ? ACTION_KIND::RESUME
             : verb == "quit"    ? ACTION_KIND::QUIT
                                 : ACTION_KIND::ABORT;
    } else if (verb == "network" || verb == "heartbeat") {
      a.kind = verb == "network" ? ACTION_KIND::NETWORK : ACTION_KIND::HEARTBEAT;
      if (!parse_on_off(w, a.flag)) return fail("'" + verb + "' takes 'on' or 'off'");
    } else if (verb == "prefs") {
      a.kind = ACTION_KIND::PREFS;
      if (w.size() < 3) return fail("'prefs' needs at least one FIELD=VALUE");
      for (size_t i = 2; i < w.size(); i++) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos || eq == 0) {
          return fail("'" + w[i] + "' is not FIELD=VALUE");
        }
        a.assignments.push_back(w[i]);
      }
    } else if (verb == "kill") {
      a.kind = ACTION_KIND::KILL;
      if (w.size() > 3) return fail("'kill' takes at most one signal");
      a.signal = w.size() == 3 ? parse_signal(w[2]) : SIGKILL;
      // Reading w[2] is valid here: a signal of 0 can only come from parse_signal, which runs only
      // when there are three words.
      if (a.signal == 0) return fail("'" + w[2] + "' is not a signal");
    } else {
      return fail("unknown action '" + verb + "'");
    }
    parsed.push_back(std::move(a));
  }
  std::stable_sort(parsed.begin(), parsed.end(),
                   [](const SCRIPT_ACTION& x, const SCRIPT_ACTION& y) { return x.at < y.at; });
  actions = std::move(parsed);
  return 0;
}

std::string describe_action(const SCRIPT_ACTION& a) {
  switch (a.kind) {
    case ACTION_KIND::SUSPEND: return "suspend";
    case ACTION_KIND::RESUME: return "resume";
    case ACTION_KIND::QUIT: return "quit";
    case ACTION_KIND::ABORT: return "abort";
    case ACTION_KIND::NETWORK: return a.flag ? "network on" : "network off";
    case ACTION_KIND::HEARTBEAT: return a.flag ? "heartbeat on" : "heartbeat off";
    case ACTION_KIND::PREFS: {
      std::string s = "prefs";
      for (const auto& x : a.assignments) s += " " + x;
      return s;
    }
    case ACTION_KIND::KILL: {
      const char* n = signal_name(a.signal);
      // Numbers without a table entry are printed as they are, for example "kill 40".
      return n ? std::string("kill SIG") + n : "kill " + std::to_string(a.signal);
    }
  }
  return "?";
}
