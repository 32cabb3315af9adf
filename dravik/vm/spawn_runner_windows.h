// The Windows runner's own helpers, for its tests (spawn_runner_windows.cpp).

#ifndef DRAVIK_VM_SPAWN_RUNNER_WINDOWS_H_
#define DRAVIK_VM_SPAWN_RUNNER_WINDOWS_H_

#include <string>
#include <vector>

// The one command line that a Windows program's C runtime (and CommandLineToArgvW) splits
// back into exactly `args`, UTF-16: an argument with a blank, a tab, a line break or a quote,
// and an empty one, in quotes, with a quote and the backslashes before a quote (or before the
// closing quote) escaped; every other character as it is (no shell ever reads the line, so
// %, ^, &, |, < and > mean nothing). The first word is args[0] in quotes, read by the
// program-name rule (backslashes as they are; a file name holds no quote). Returns 0, or
// EINVAL for an argument holding a NUL or text that is not UTF-8, or E2BIG for a line longer
// than Windows takes.
int windows_command_line(const std::vector<std::string>& args, std::wstring& line);

// The environment block of the tool: the process's own (as Windows holds it), with
// LC_ALL=C.UTF-8, each name once (names are case-insensitive on Windows; the first wins),
// sorted by name as CreateProcessW wants it. Entries end in NUL, the block in one more.
std::vector<wchar_t> windows_tool_environment();

#endif  // DRAVIK_VM_SPAWN_RUNNER_WINDOWS_H_
