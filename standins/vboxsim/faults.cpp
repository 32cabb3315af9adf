/*
 * Reads fault rules from text, finds the first one that fits a command and counts its use in a
 * state file shared by processes. TakeFault drives it: parse the rules, test them without the
 * lock, then under HomeLock load the counts, choose a rule and write the counts back. Counts are
 * tied to a stamp of the rules file, and each rule is known in them by its line number and text.
 */
#include "standins/vboxsim/faults.h"

#include <map>

#include "standins/vboxsim/store.h"
#include "standins/vboxsim/util.h"

namespace vboxsim {

namespace {

// Parses ACTION [ARG] [COUNT] from tokens[i..]; true when they are exactly that.
bool ParseAction(const std::vector<std::string>& t, size_t i, FaultRule* r) {
  if (i >= t.size()) return false;
  const std::string& a = t[i++];
  if (a == "lock") {
    r->action = FaultAction::kLock;
  } else if (a == "svc") {
    r->action = FaultAction::kSvc;
  } else if (a == "rpc") {
    r->action = FaultAction::kRpc;
  } else if (a == "empty") {
    r->action = FaultAction::kEmpty;
  } else if (a == "garbage") {
    r->action = FaultAction::kGarbage;
  } else if (a == "code") {
    r->action = FaultAction::kCode;
    if (i >= t.size() || !ParseHex32(t[i], &r->code)) return false;
    i++;
  } else if (a == "hang") {
    r->action = FaultAction::kHang;
    if (i >= t.size() || !ParseDouble(t[i], &r->seconds) || r->seconds < 0) return false;
    i++;
  } else if (a == "starterr") {
    r->action = FaultAction::kStartErr;
    if (i >= t.size()) return false;
    r->text = t[i++];
  } else if (a == "mediumerr") {
    r->action = FaultAction::kMediumErr;
    if (i >= t.size() || t[i].rfind("VERR_", 0) != 0) return false;
    r->text = t[i++];
  } else if (a == "diskfull") {
    r->action = FaultAction::kDiskFull;
  } else if (a == "xpcom") {
    r->action = FaultAction::kXpcom;
    if (i >= t.size() || (t[i] != "NS_ERROR_ABORT" && t[i] != "NS_ERROR_CALL_FAILED" &&
                          t[i] != "NS_ERROR_FACTORY_NOT_REGISTERED")) {
      return false;
    }
    r->text = t[i++];
  } else {
    return false;
  }
  // Without a COUNT the rule applies once; a count of 0 is accepted and makes a rule that is never
  // taken.
  r->count = 1;
  r->always = false;
  if (i < t.size()) {
    int64_t n;
    if (t[i] == "always") {
      r->always = true;
    } else if (ParseInt64(t[i], &n) && n >= 0) {
      r->count = n;
    } else {
      return false;
    }
    i++;
  }
  // Leftover tokens are a failure; ParseFaultRule relies on this to choose between its two
  // readings.
  return i == t.size();
}

}  // namespace

bool ParseFaultRule(std::string_view line, FaultRule* rule) {
  std::string text = Trim(line);
  if (text.empty() || text[0] == '#') return false;
  std::vector<std::string> t = SplitWhitespace(text);
  if (t.size() < 2) return false;
  FaultRule r;
  r.subcommand = t[0];
  // The second token is tried as the action first, then as the substring. "startvm lock 2" is lock
  // with count 2; in "startvm lock lock" the last word is no count, so the first reading fails and
  // the rule becomes lock for arguments containing "lock".
  if (!ParseAction(t, 1, &r)) {
    // The failed attempt may have filled some fields already.
    r = FaultRule();
    r.subcommand = t[0];
    r.substring = t[1];
    if (!ParseAction(t, 2, &r)) return false;
  }
  r.key = text;
  *rule = r;
  return true;
}

std::vector<FaultRule> ParseFaultRules(std::string_view text) {
  std::vector<FaultRule> rules;
  int line_no = 0;
  for (const std::string& line : Split(text, '\n')) {
    line_no++;
    FaultRule r;
    if (ParseFaultRule(line, &r)) {
      // The line number keeps two identical lines apart, so each has its own count.
      r.key = std::to_string(line_no) + ":" + r.key;
      rules.push_back(r);
    }
  }
  return rules;
}

bool FaultMatches(const FaultRule& rule, std::string_view subcommand,
                  const std::vector<std::string>& args) {
  if (rule.subcommand != "*" && rule.subcommand != subcommand) return false;
  if ((rule.action == FaultAction::kStartErr || rule.action == FaultAction::kMediumErr) &&
      subcommand != "startvm") {
    return false;
  }
  // The VM process and the tool never take each other's rules.
  if ((rule.action == FaultAction::kDiskFull) != (subcommand == kVmProcessCommand)) return false;
  if (rule.substring.empty()) return true;
  // Joining with a space keeps a match from running across two arguments: "ab" and "cd" do not
  // contain "bc".
  std::string joined;
  for (const std::string& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return joined.find(rule.substring) != std::string::npos;
}

std::optional<FaultRule> TakeFault(const Home& home, std::string_view subcommand,
                                   const std::vector<std::string>& args) {
  std::string path = home.FaultsFile();
  std::string text;
  if (!ReadFile(path, &text, 1 << 20)) return std::nullopt;
  std::vector<FaultRule> rules = ParseFaultRules(text);
  bool any = false;
  for (const FaultRule& r : rules) any = any || FaultMatches(r, subcommand, args);
  if (!any) return std::nullopt;

  // Counts belong to one version of the rules file: a rewritten file starts afresh.
  FileIdentity id;
  GetFileIdentity(path, &id);
  // The path is part of the stamp, so pointing $VBOXSIM_FAULTS at another file also starts afresh.
  std::string stamp = std::to_string(id.inode) + " " + std::to_string(id.size) + " " +
                      std::to_string(id.mtime_ns) + " " + path;
  // Held from reading the counts to writing them, so two processes cannot both take a rule's last
  // use.
  HomeLock lock(home);
  std::map<std::string, int64_t> used;
  std::string state;
  if (ReadFile(home.FaultCounts(), &state, 1 << 20)) {
    std::vector<std::string> lines = Split(state, '\n');
    if (!lines.empty() && lines[0] == stamp) {
      for (size_t i = 1; i < lines.size(); i++) {
        // Split at the first space only, as keys contain spaces: "2 3:startvm lock 5" is 2 uses of
        // "3:startvm lock 5".
        size_t sp = lines[i].find(' ');
        int64_t n;
        if (sp != std::string::npos && ParseInt64(lines[i].substr(0, sp), &n)) {
          used[lines[i].substr(sp + 1)] = n;
        }
      }
    }
  }
  for (const FaultRule& r : rules) {
    if (!FaultMatches(r, subcommand, args)) continue;
    // A used-up rule lets later ones have their turn. With count 2, uses 0 and 1 pass and 2 is
    // skipped.
    if (!r.always && used[r.key] >= r.count) continue;
    used[r.key]++;
    std::string out = stamp + "\n";
    for (const auto& [k, n] : used) out += std::to_string(n) + " " + k + "\n";
    WriteFileAtomic(home.FaultCounts(), out, 0600);
    return r;
  }
  return std::nullopt;
}

}  // namespace vboxsim
