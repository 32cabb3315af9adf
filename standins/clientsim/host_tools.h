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

// VirtualBox runs one VBoxSVC per user: while it runs it serves every VBoxManage call of that
// user, whatever VBOX_USER_HOME the call names. The VBOX_USER_HOME of such a process of `uid`
// ("" when it names none: the default home), or nullopt when none runs.
std::optional<std::string> running_service_home(uid_t uid);

// The directory of the running executable ("/proc/self/exe"), or "" when unknown.
std::string executable_dir();

#endif  // STANDINS_CLIENTSIM_HOST_TOOLS_H_
