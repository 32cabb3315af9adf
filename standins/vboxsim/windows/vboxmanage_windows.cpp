// VBoxManage.exe: the Windows face of vboxsim's VBoxManage, for a Windows dravik under Wine.
//
// Runs the Linux VBoxManage found in $VBOXSIM_LINUX_BIN with this program's arguments, Windows
// absolute paths turned into Linux paths (a whole argument or an --option=value's value, and
// VBOX_USER_HOME). The Linux tool writes into files that are then copied to this program's
// standard output and error (one file when both are the same handle, so their order is kept),
// with the Linux paths it prints turned into Windows paths, as the real tool on Windows prints
// them. Exits with the Linux tool's exit code.
#include <windows.h>

#include <string>
#include <vector>

#include "standins/vboxsim/windows/output_paths.h"
#include "standins/vboxsim/windows/wine_bridge.h"

namespace {

using namespace vboxsim_windows;

std::wstring TempName(const wchar_t* tag) {
  wchar_t dir[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return L"";
  static unsigned serial = 0;
  return std::wstring(dir) + L"vboxsim-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(serial++) + tag;
}

std::string Utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string ReadAndRemove(const std::wstring& name) {
  std::string out;
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
  }
  DeleteFileW(name.c_str());
  return out;
}

void WriteAll(HANDLE h, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    DWORD written = 0;
    if (!WriteFile(h, text.data() + at, static_cast<DWORD>(text.size() - at), &written, nullptr) ||
        written == 0) {
      return;
    }
    at += written;
  }
}

}  // namespace

int main() {
  std::string bin = Env("VBOXSIM_LINUX_BIN");
  if (bin.empty()) {
    Complain("VBoxManage.exe: VBOXSIM_LINUX_BIN (the folder of the Linux VBoxManage) is not set\n");
    return 1;
  }
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  bool one_stream = out == err;
  std::wstring out_name = TempName(L".out"), err_name = one_stream ? L"" : TempName(L".err");
  if (out_name.empty()) {
    Complain("VBoxManage.exe: no temporary folder\n");
    return 1;
  }
  // sh puts the tool's output into the files and VBOX_USER_HOME into its environment.
  std::vector<std::string> argv = {
      "/bin/sh",
      "-c",
      "o=$1 e=$2 h=$3; shift 3; [ -z \"$h\" ] || { VBOX_USER_HOME=$h; export VBOX_USER_HOME; }; "
      "if [ -z \"$e\" ]; then exec \"$@\" <\"/dev/null\" >\"$o\" 2>&1; fi; "
      "exec \"$@\" </dev/null >\"$o\" 2>\"$e\"",
      "sh",
      ToUnixPath(Utf8(out_name)),
      one_stream ? "" : ToUnixPath(Utf8(err_name)),
      ToUnixPath(Env("VBOX_USER_HOME")),
      bin + "/VBoxManage"};
  std::vector<std::string> args = CommandLineArguments();
  for (size_t i = 1; i < args.size(); i++) argv.push_back(TranslateArgument(args[i]));
  int code = RunUnix(argv);
  WriteAll(out, WindowsPathsInOutput(ReadAndRemove(out_name), ToWindowsPath));
  if (!one_stream) WriteAll(err, WindowsPathsInOutput(ReadAndRemove(err_name), ToWindowsPath));
  if (code < 0) {
    Complain("VBoxManage.exe: the Linux VBoxManage could not be run\n");
    return 1;
  }
  return code;
}
