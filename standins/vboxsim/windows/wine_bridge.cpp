/*
 * Translates paths between Windows and Linux and runs Linux programs, using functions that Wine
 * exports. Callers pass and receive UTF-8, which is converted to or from UTF-16 around the
 * wide-character calls. The exports are looked up on each use: without them the path functions
 * hand back their input and RunUnix returns -1. No state is kept between calls.
 */
#include "standins/vboxsim/windows/wine_bridge.h"

#include <windows.h>
// (after windows.h, which it needs)
#include <shellapi.h>

namespace vboxsim_windows {

namespace {

// The length -1 makes both calls count the terminating null, so "ab" gives n = 3 and the last
// resize brings the string back to 2. A failed conversion gives an empty string.
std::string Utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::wstring Wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 0) return L"";
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Wine's exports, looked up at run time (a Windows that is not Wine has none of them).
template <typename FN>
FN WineExport(const wchar_t* module, const char* name) {
  // GetModuleHandleW finds only a module that is already loaded and takes no reference, so there
  // is nothing to release. Callers must test the result for null.
  HMODULE m = GetModuleHandleW(module);
  return m ? reinterpret_cast<FN>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

using UNIX_NAME_FN = char*(CDECL*)(const wchar_t*);
using DOS_NAME_FN = wchar_t*(CDECL*)(const char*);
using SPAWN_FN = LONG(WINAPI*)(char* const argv[], int wait);

}  // namespace

std::vector<std::string> CommandLineArguments() {
  int argc = 0;
  // The pointers and their strings come in one block, so a single LocalFree releases them all. On
  // failure the result is an empty vector, without even the program name.
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; argv && i < argc; i++) out.push_back(Utf8(argv[i]));
  if (argv) LocalFree(argv);
  return out;
}

bool IsWindowsAbsolutePath(const std::string& arg) {
  // The prefix is dropped for the test only. The third character must be a slash of either kind,
  // so "C:" and the drive-relative "C:x" are refused.
  std::string p = arg.rfind("\\\\?\\", 0) == 0 ? arg.substr(4) : arg;
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
         p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

std::string ToUnixPath(const std::string& arg) {
  if (!IsWindowsAbsolutePath(arg)) return arg;
  auto unix_name = WineExport<UNIX_NAME_FN>(L"kernel32.dll", "wine_get_unix_file_name");
  if (!unix_name) return arg;
  char* name = unix_name(Wide(arg).c_str());
  if (!name) return arg;
  std::string out = name;
  // The returned name belongs to the caller and lives on the process heap, so it is copied first
  // and then freed there.
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

std::string TranslateArgument(const std::string& arg) {
  if (IsWindowsAbsolutePath(arg)) return ToUnixPath(arg);
  // Splitting at the first '=' keeps later ones in the value: "--a=C:\x=y" translates "C:\x=y" as
  // one path.
  size_t eq = arg.find('=');
  if (arg.rfind("--", 0) == 0 && eq != std::string::npos &&
      IsWindowsAbsolutePath(arg.substr(eq + 1))) {
    return arg.substr(0, eq + 1) + ToUnixPath(arg.substr(eq + 1));
  }
  return arg;
}

std::string ToWindowsPath(const std::string& unix_path) {
  if (unix_path.empty() || unix_path[0] != '/') return unix_path;
  auto dos_name = WineExport<DOS_NAME_FN>(L"kernel32.dll", "wine_get_dos_file_name");
  if (!dos_name) return unix_path;
  wchar_t* name = dos_name(unix_path.c_str());
  if (!name) return unix_path;
  std::string out = Utf8(name);
  HeapFree(GetProcessHeap(), 0, name);
  // Wine names a path outside its drives "\\?\unix\..."; Z: (the root) covers every path here.
  return out.rfind("\\\\?\\", 0) == 0 ? unix_path : out;
}

int RunUnix(const std::vector<std::string>& argv) {
  auto spawn = WineExport<SPAWN_FN>(L"ntdll.dll", "__wine_unix_spawnvp");
  if (!spawn) {
    Complain("this program runs under Wine only (no __wine_unix_spawnvp in ntdll)\n");
    return -1;
  }
  // setpriv asks the kernel to kill the program when its parent, this process, goes away.
  std::vector<std::string> all = {"setpriv", "--pdeathsig", "KILL", "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  std::vector<char*> cargv;
  // These pointers lead into the strings of `all`, which must stay unchanged until the spawn
  // returns. The null added below ends the array.
  for (std::string& a : all) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The second argument asks the call to wait, so the status is that of a finished program.
  LONG status = spawn(cargv.data(), 1);
  // The unix exit status when the program ran; anything else is Wine's own failure.
  return status >= 0 && status <= 255 ? static_cast<int>(status) : -1;
}

std::string Env(const char* name) {
  std::wstring wname = Wide(name);
  // With no buffer the call returns the size including the null, and the second call returns the
  // length without it: for "ab", 3 and then 2. An unset variable gives 0 at once.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Utf8(value.c_str());
}

void Complain(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

}  // namespace vboxsim_windows
