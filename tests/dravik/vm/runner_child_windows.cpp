// A small Windows program the runner's tests start as their tool: `runner_child MODE ...`.
//   args A...      each argument as the C runtime gave it, UTF-8 in hex, one per line
//   exit N         exits with status N
//   sleep S        sleeps S seconds, then exits 0
//   tree FILE      starts itself as `sleep 60` (inheriting its output), writes "PID GRANDCHILD"
//                  to FILE, then sleeps 60 seconds
//   leave FILE     the same, but exits 0 at once, leaving the grandchild holding the output
//   spew N         writes N bytes to standard output, then exits 0
//   interleave     writes "out1" to stdout, "err1" to stderr, "out2" to stdout
//   env            its environment block, one entry per line, in the block's order
//   self           the full path of its own executable
//   handle H NAME  "open" when the handle value H (decimal) is, in it, the event named NAME, else
//                  "closed" (a value the child uses for a handle of its own is "closed" too)
//   stdin          "eof" when its standard input reads as empty, else what it read or the error

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

void write_all(HANDLE h, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    DWORD n = 0;
    if (!WriteFile(h, s.data() + done, static_cast<DWORD>(s.size() - done), &n, nullptr)) return;
    done += n;
  }
}

void out(const std::string& s) { write_all(GetStdHandle(STD_OUTPUT_HANDLE), s); }

std::wstring own_path() {
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return std::wstring(path, n);
}

// Starts this program as `sleep 60`, inheriting the standard handles; returns its pid.
DWORD start_sleeper() {
  std::wstring line = L"\"" + own_path() + L"\" sleep 60";
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(own_path().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return 0;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

bool write_pids(const wchar_t* file, DWORD grandchild) {
  FILE* f = _wfopen(file, L"w");
  if (!f) return false;
  fprintf(f, "%lu %lu\n", static_cast<unsigned long>(GetCurrentProcessId()),
          static_cast<unsigned long>(grandchild));
  return fclose(f) == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  std::wstring mode = argv[1];
  if (mode == L"args") {
    std::string text;
    for (int i = 2; i < argc; ++i) {
      std::string a = utf8(argv[i]);
      char hex[3];
      text += "[";
      for (unsigned char c : a) {
        snprintf(hex, sizeof(hex), "%02x", c);
        text += hex;
      }
      text += "]\n";
    }
    out(text);
    return 0;
  }
  if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (mode == L"sleep" && argc > 2) {
    Sleep(static_cast<DWORD>(_wtoi(argv[2])) * 1000);
    return 0;
  }
  if ((mode == L"tree" || mode == L"leave") && argc > 2) {
    DWORD grandchild = start_sleeper();
    if (!grandchild || !write_pids(argv[2], grandchild)) return 101;
    out("started\n");
    if (mode == L"tree") Sleep(60000);
    return 0;
  }
  if (mode == L"spew" && argc > 2) {
    long long left = _wtoi64(argv[2]);
    std::string chunk(64 * 1024, 'x');
    while (left > 0) {
      size_t n =
          left < static_cast<long long>(chunk.size()) ? static_cast<size_t>(left) : chunk.size();
      out(chunk.substr(0, n));
      left -= static_cast<long long>(n);
    }
    return 0;
  }
  if (mode == L"interleave") {
    out("out1\n");
    write_all(GetStdHandle(STD_ERROR_HANDLE), "err1\n");
    out("out2\n");
    return 0;
  }
  if (mode == L"env") {
    LPWCH block = GetEnvironmentStringsW();
    std::string text;
    for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) text += utf8(e) + "\n";
    FreeEnvironmentStringsW(block);
    out(text);
    return 0;
  }
  if (mode == L"self") {
    out(utf8(own_path().c_str()) + "\n");
    return 0;
  }
  if (mode == L"handle" && argc > 3) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(_wtoi64(argv[2])));
    DWORD flags = 0;
    bool same = false;
    // The handle is the event when it turns signalled as the event named so is set.
    HANDLE named = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, argv[3]);
    if (named && GetHandleInformation(h, &flags) && WaitForSingleObject(h, 0) == WAIT_TIMEOUT) {
      SetEvent(named);
      same = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
      ResetEvent(named);
    }
    if (named) CloseHandle(named);
    out(same ? "open\n" : "closed\n");
    return 0;
  }
  if (mode == L"stdin") {
    char buf[256];
    DWORD n = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof(buf), &n, nullptr)) {
      out("error " + std::to_string(GetLastError()) + "\n");
    } else {
      out(n == 0 ? std::string("eof\n") : "data " + std::string(buf, n) + "\n");
    }
    return 0;
  }
  return 102;
}
