// The bridge the Windows stand-ins of vboxsim use to run the Linux vboxsim under Wine.
//
// These programs exist for tests only: a Windows dravik under Wine cannot usefully start a
// Linux program itself (no process handle, no exit code, its output lost), so it starts these
// Windows programs instead, which run the Linux tool through Wine's own unix spawn and stand
// for it: same arguments (Windows paths turned into the Linux paths vboxsim expects), same
// output on their own standard handles, same exit code. The Linux process they start is killed
// with them (setpriv --pdeathsig), so ending one of these (a job object, TerminateProcess) ends
// the Linux tool too.
#ifndef STANDINS_VBOXSIM_WINDOWS_WINE_BRIDGE_H_
#define STANDINS_VBOXSIM_WINDOWS_WINE_BRIDGE_H_

#include <string>
#include <vector>

namespace vboxsim_windows {

// The program's arguments (argv[0] included), as UTF-8.
std::vector<std::string> CommandLineArguments();

// True for "C:\...", "C:/..." and "\\?\C:\..." (a drive-absolute Windows path).
bool IsWindowsAbsolutePath(const std::string& arg);

// The Linux path of a Windows absolute path (Wine's own mapping); the argument as it is when
// it is not one or Wine cannot map it.
std::string ToUnixPath(const std::string& arg);

// An argument with a Windows path made a Linux path: the whole argument, or the value of an
// "--option=value" argument.
std::string TranslateArgument(const std::string& arg);

// The Windows path of a Linux absolute path ("/tmp/x" -> "Z:\tmp\x"); the text as it is when
// Wine cannot map it.
std::string ToWindowsPath(const std::string& unix_path);

// Runs a Linux program (argv[0] looked up on the Linux PATH) and waits for it. The program is
// killed when this process ends. Returns its exit code, or -1 when it could not be run.
int RunUnix(const std::vector<std::string>& argv);

// An environment variable, "" when unset.
std::string Env(const char* name);

// Writes a message to the standard error handle.
void Complain(const std::string& text);

}  // namespace vboxsim_windows

#endif  // STANDINS_VBOXSIM_WINDOWS_WINE_BRIDGE_H_
