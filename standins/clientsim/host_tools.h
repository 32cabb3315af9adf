// What clientsim's run and its verbs both need to find their tools and read VirtualBox's
// answers. Pure functions; any thread.

#ifndef STANDINS_CLIENTSIM_HOST_TOOLS_H_
#define STANDINS_CLIENTSIM_HOST_TOOLS_H_

#include <string>
#include <vector>

// Names of the machines in "VBoxManage list vms" output ("NAME" {UUID} lines).
std::vector<std::string> parse_vm_list(const std::string& output);

// The directory of the running executable ("/proc/self/exe"), or "" when unknown.
std::string executable_dir();

#endif  // STANDINS_CLIENTSIM_HOST_TOOLS_H_
