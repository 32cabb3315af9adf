// Command lines for VBoxManage, built without a shell.
//
// A command is written as a template in the form the VM controller's command builders use, for
// example `modifyvm "{target_vm_name}" --cpus {vm_cpus} `: blanks separate arguments, double
// quotes group blanks into one argument and are not part of it, and `{name}` is replaced by a
// value. The template is split into arguments first and the values are put in afterwards, so a
// value is always exactly one argument (or part of one), byte for byte, whatever it holds:
// blanks, quotes, `$`, backticks, semicolons, newlines or non-ASCII bytes. Nothing is ever
// re-parsed after a value has been put in.
//
// Beside the argument vector a command carries its text: the template with every value quoted
// the way a POSIX shell needs it at that place, so that the text pasted into a shell runs the
// very same argument vector. Logs and the trace files show this text.
//
// Pure functions; any thread.

#ifndef DRAVIK_VM_VBM_COMMAND_H_
#define DRAVIK_VM_VBM_COMMAND_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// One management command: what is executed and how it is shown.
struct VBM_COMMAND {
  // The arguments. Before `VBOX_VM::vbm_popen` these are the tool's arguments only; afterwards
  // they start with "VBoxManage" and "-q".
  std::vector<std::string> args;
  // Shell-pasteable text of `args`, laid out as the template reads (trailing blank included).
  // After `VBOX_VM::vbm_popen` it starts with "VBoxManage -q ".
  std::string text;
};

// A value for a `{name}` placeholder.
struct VBM_VALUE {
  std::string_view name;
  std::string value;
};

// Builds a command from `tmpl`, replacing each `{name}` with the value of that name in `values`.
// A placeholder whose name is not in `values` stays literal text. A quoted empty pair ("")
// and a placeholder with an empty value are empty arguments; blanks outside quotes only
// separate. REQUIRES: `tmpl` is a constant of the program, never outside input.
VBM_COMMAND vbm_command(std::string_view tmpl, std::initializer_list<VBM_VALUE> values = {});

// Returns `value` as one POSIX shell word: unchanged when it holds only characters that no
// shell treats specially (and is not empty), otherwise in single quotes.
std::string shell_quote(std::string_view value);

// Returns `value` escaped for use between double quotes in a POSIX shell: a backslash before
// each `"`, `\`, `$` and backtick.
std::string shell_escape_double_quoted(std::string_view value);

// Returns the shell-pasteable text of an argument vector: the arguments joined by single
// blanks, each quoted as `shell_quote` does.
std::string shell_join(const std::vector<std::string>& args);

#endif  // DRAVIK_VM_VBM_COMMAND_H_
