// The Linux paths in the Linux vboxsim's output, made the Windows paths the real tool prints on
// Windows: a machine-readable value (`key="/..."`, its backslashes escaped as the tool escapes
// them), the value of a label line (`Location:       /...`) and a quoted path in a message
// (`'/...'`).
#ifndef STANDINS_VBOXSIM_WINDOWS_OUTPUT_PATHS_H_
#define STANDINS_VBOXSIM_WINDOWS_OUTPUT_PATHS_H_

#include <functional>
#include <string>

namespace vboxsim_windows {

// `to_windows` maps one Linux absolute path (vboxmanage_windows.cpp gives it Wine's mapping).
std::string WindowsPathsInOutput(const std::string& text,
                                 const std::function<std::string(const std::string&)>& to_windows);

}  // namespace vboxsim_windows

#endif  // STANDINS_VBOXSIM_WINDOWS_OUTPUT_PATHS_H_
