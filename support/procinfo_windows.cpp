// Process table on Windows: a Toolhelp snapshot of the processes, with each one's CPU times
// (GetProcessTimes), memory (GetProcessMemoryInfo) and priority class where this process may
// query it.
//
// Windows reuses process ids, and a process keeps the id of a parent that has ended: a
// recorded parent created after its child is another process, so the child counts as having
// no parent. Windows has no polite request to end a process that is not in this console's
// group (SIGTERM's place): terminating the descendants ends them at once (TerminateProcess).
// Stopping and continuing them suspends and resumes their threads.

#include <windows.h>
// After windows.h.
#include <psapi.h>
#include <tlhelp32.h>

#include <cstring>

#include "support/error_numbers.h"
#include "support/procinfo.h"
#include "support/util.h"

namespace {

// The exit code of a process ended here, as 128 + SIGKILL's number is on POSIX shells.
constexpr UINT kKilledExitCode = 137;

double seconds_of(const FILETIME& t) {
  ULARGE_INTEGER u;
  u.LowPart = t.dwLowDateTime;
  u.HighPart = t.dwHighDateTime;
  return static_cast<double>(u.QuadPart) / 1e7;  // 100 ns units
}

bool contains_nocase(const char* text, const char* word) {
  size_t n = strlen(word);
  for (const char* p = text; *p; p++) {
    if (_strnicmp(p, word, n) == 0) return true;
  }
  return false;
}

// Fills what the process's own handle tells; creation := its creation time (0 when unknown).
void query_process(PROCINFO& p, double& creation) {
  creation = 0;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(p.pid));
  if (!h) return;
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(h, &created, &exited, &kernel, &user)) {
    p.cpu_time = seconds_of(kernel) + seconds_of(user);
    creation = seconds_of(created);
  }
  PROCESS_MEMORY_COUNTERS_EX mem = {};
  if (GetProcessMemoryInfo(h, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof(mem))) {
    p.resident_bytes = static_cast<double>(mem.WorkingSetSize);
    p.virtual_bytes = static_cast<double>(mem.PrivateUsage);
    p.page_ins = mem.PageFaultCount;
  }
  DWORD cls = GetPriorityClass(h);
  p.is_low_priority = cls == IDLE_PRIORITY_CLASS;
  CloseHandle(h);
}

void terminate_all(const std::vector<int>& pids) {
  for (int pid : pids) kill_program(pid);
}

bool any_still_exists(const std::vector<int>& pids) {
  for (int pid : pids) {
    if (process_exists(pid)) return true;
  }
  return false;
}

}  // namespace

int procinfo_setup(std::map<int, PROCINFO>& table) {
  table.clear();
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return ERR_FOPEN;
  const int self = static_cast<int>(GetCurrentProcessId());
  std::map<int, double> created;
  PROCESSENTRY32W e;
  e.dwSize = sizeof(e);
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    PROCINFO p;
    p.pid = static_cast<int>(e.th32ProcessID);
    p.parent_pid = static_cast<int>(e.th32ParentProcessID);
    if (WideCharToMultiByte(CP_UTF8, 0, e.szExeFile, -1, p.command, sizeof(p.command), nullptr,
                            nullptr) <= 0) {
      p.command[0] = '\0';
    }
    query_process(p, created[p.pid]);
    p.is_client = p.pid == self || contains_nocase(p.command, KELDO_CLIENT_PROCESS_NAME);
    table.emplace(p.pid, std::move(p));
  }
  CloseHandle(snap);
  if (table.empty()) return ERR_GETS;
  for (auto& [pid, p] : table) {
    auto parent = created.find(p.parent_pid);
    if (parent != created.end() && parent->second > 0 && created[pid] > 0 &&
        parent->second > created[pid]) {
      p.parent_pid = 0;  // the id now belongs to a younger process
    }
  }
  procinfo_link_children(table);
  return 0;
}

double process_tree_cpu_time(int pid) {
  std::map<int, PROCINFO> table;
  if (procinfo_setup(table)) return 0;
  return procinfo_tree_cpu_time(table, pid);
}

void kill_descendants(int pid) {
  std::vector<int> descendants;
  const int self = static_cast<int>(GetCurrentProcessId());
  get_descendants(self, descendants);
  if (pid == 0) {
    terminate_all(descendants);
    return;
  }
  kill_program(pid);
  // The others may end by themselves once pid is gone.
  for (int i = 0; i < 10; i++) {
    if (!any_still_exists(descendants)) return;
    if (i < 9) keldo_sleep(1);
  }
  terminate_all(descendants);
  get_descendants(self, descendants);
  terminate_all(descendants);
}

void suspend_or_resume_descendants(bool resume) {
  std::vector<int> descendants;
  get_descendants(static_cast<int>(GetCurrentProcessId()), descendants);
  if (descendants.empty()) return;
  std::vector<DWORD> owners(descendants.begin(), descendants.end());
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 t;
  t.dwSize = sizeof(t);
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t)) {
    bool ours = false;
    for (DWORD o : owners) ours = ours || o == t.th32OwnerProcessID;
    if (!ours) continue;
    HANDLE th = OpenThread(THREAD_SUSPEND_RESUME, FALSE, t.th32ThreadID);
    if (!th) continue;
    if (resume) {
      ResumeThread(th);
    } else {
      SuspendThread(th);
    }
    CloseHandle(th);
  }
  CloseHandle(snap);
}

int kill_program(int pid) {
  if (pid <= 0) return ERR_KILL;
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return ERR_KILL;
  BOOL ok = TerminateProcess(h, kKilledExitCode);
  CloseHandle(h);
  return ok ? 0 : ERR_KILL;
}

bool process_exists(int pid) {
  if (pid <= 0) return false;
  HANDLE h =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process whose handle another holds is still in the table, but gone.
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}
