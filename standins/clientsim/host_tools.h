// What clientsim's run and its verbs both need to find their tools and read VirtualBox's
// answers. Pure functions; any thread.

#ifndef STANDINS_CLIENTSIM_HOST_TOOLS_H_
#define STANDINS_CLIENTSIM_HOST_TOOLS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Names of the machines in "VBoxManage list vms" output ("NAME" {UUID} lines).
std::vector<std::string> parse_vm_list(const std::string& output);
// The machine's state in "VBoxManage showvminfo --machinereadable" output (its VMState="..."
// line), or "" when there is none.
std::string parse_vm_state(const std::string& output);
// What VBoxManage's error lines say, without their prefix and the Details/Context lines, joined
// with "; " and cut after 300 characters: "Failed to power off machine; ... (VERR_TIMEOUT)".
std::string vbox_error_text(const std::string& output);

// VirtualBox runs one VBoxSVC per user: while it runs it serves every VBoxManage call of that
// user, whatever VBOX_USER_HOME the call names. The VBOX_USER_HOME of such a process of `uid`
// ("" when it names none: the default home), or nullopt when none runs.
std::optional<std::string> running_service_home(uid_t uid);

// The directory of the running executable ("/proc/self/exe"), or "" when unknown.
std::string executable_dir();
// True for a regular file this user may execute.
bool is_executable_file(const std::string& path);
// The first executable name in the directories of path_var (a PATH value; an empty entry is
// the current directory), or "" when there is none.
std::string find_in_path(const std::string& name, const std::string& path_var);

#endif  // STANDINS_CLIENTSIM_HOST_TOOLS_H_
