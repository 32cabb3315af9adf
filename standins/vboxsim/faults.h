// Fault injection: rules in <home>/vboxsim.faults (or the file named by $VBOXSIM_FAULTS) make
// chosen commands fail the way real installations fail.
//
// One rule a line: SUBCOMMAND [ARG-SUBSTRING] ACTION [COUNT]. The first rule whose
// sub-command ("*" for any) and optional substring of the joined arguments match, and whose
// count is not used up, applies. Uses are counted across processes in the home. The VM
// process takes the `diskfull` rules (sub-command VBoxHeadless, arguments its machine's name
// and UUID), and only those.
#ifndef STANDINS_VBOXSIM_FAULTS_H_
#define STANDINS_VBOXSIM_FAULTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standins/vboxsim/config.h"

namespace vboxsim {

enum class FaultAction {
  kLock,
  kSvc,
  kRpc,
  kCode,
  kHang,
  kEmpty,
  kGarbage,
  kStartErr,
  kXpcom,
  kMediumErr,  // startvm: the boot disk cannot be opened, with status `text`
  kDiskFull,   // VBoxHeadless: the VM's disk is full at the VM process's next look
};

// The sub-command word of rules the VM process takes ("VBoxHeadless diskfull").
inline constexpr const char kVmProcessCommand[] = "VBoxHeadless";

struct FaultRule {
  std::string subcommand;  // "*" matches any
  std::string substring;   // empty matches any arguments
  FaultAction action = FaultAction::kLock;
  uint32_t code = 0;     // kCode
  double seconds = 0;    // kHang
  std::string text;      // kStartErr, kMediumErr: the status; kXpcom: the status name
  int64_t count = 1;     // uses; ignored when `always`
  bool always = false;
  std::string key;       // identifies the rule for counting
};

// Parses one rule; false for blank lines, comments and malformed rules.
bool ParseFaultRule(std::string_view line, FaultRule* rule);
std::vector<FaultRule> ParseFaultRules(std::string_view text);
bool FaultMatches(const FaultRule& rule, std::string_view subcommand,
                  const std::vector<std::string>& args);

// Finds the rule that applies to this command and counts one use of it.
std::optional<FaultRule> TakeFault(const Home& home, std::string_view subcommand,
                                   const std::vector<std::string>& args);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_FAULTS_H_
