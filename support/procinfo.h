// The system's process table as a snapshot, and the process-control operations built on it:
// CPU time of a process tree, descendants of a process, stopping, continuing and terminating
// them, and single-process kill and existence test.
//
// On Linux the snapshot is read from /proc (no child process). A snapshot is private to its
// caller; every operation may be called from any thread.

#ifndef SUPPORT_PROCINFO_H_
#define SUPPORT_PROCINFO_H_

#include <map>
#include <vector>

// One process of a snapshot.
struct PROCINFO {
  int pid = 0;
  int parent_pid = 0;
  double virtual_bytes = 0;   // virtual size, bytes
  double resident_bytes = 0;  // resident size, bytes
  unsigned long page_ins = 0;
  double cpu_time = 0;     // user plus system CPU time, seconds
  bool is_client = false;  // the client ("keldo") or this program
  bool is_low_priority = false;
  char command[256] = {};
  bool counted = false;       // visited by a walk
  std::vector<int> children;  // ascending pids
};

// The client's process name, matched case-insensitively against command names.
#define KELDO_CLIENT_PROCESS_NAME "keldo"

// Fills table (pid -> record, children linked) from the system. 0; -108 when the table
// cannot be read; -139 when it holds nothing.
int procinfo_setup(std::map<int, PROCINFO>& table);

// Parses one /proc/<pid>/stat text into p (pid, parent, sizes, page-ins, priority, CPU time,
// command). ticks_per_sec and page_size convert the raw counts. False when the text does
// not have the fields.
bool procinfo_parse_stat(const char* text, double ticks_per_sec, double page_size, PROCINFO& p);
// Links every record to its parent's children (ascending).
void procinfo_link_children(std::map<int, PROCINFO>& table);
// Sum of cpu_time of pid and all its descendants in table; marks them counted.
double procinfo_tree_cpu_time(std::map<int, PROCINFO>& table, int pid);
// Descendants of pid in table, depth first, children in ascending order.
void procinfo_descendants(std::map<int, PROCINFO>& table, int pid, std::vector<int>& pids);

// CPU seconds of pid and its descendants; 0 if no snapshot could be taken or pid is absent.
double process_tree_cpu_time(int pid);
// All descendants of pid, depth first; empty if no snapshot could be taken.
void get_descendants(int pid, std::vector<int>& pids);
// Terminates the descendants of this process. With pid 0: SIGTERM to each. Otherwise SIGTERM
// to pid, wait up to 10 s for the descendants to go, then SIGTERM to those left and to any
// new ones.
void kill_descendants(int pid = 0);
// Stops (resume false) or continues (resume true) every descendant of this process.
void suspend_or_resume_descendants(bool resume);
// SIGKILL to pid. 0, or -164 when the signal could not be sent.
int kill_program(int pid);
// False only when pid names no process (a probe refused for lack of permission is true).
bool process_exists(int pid);

// A descriptor that becomes readable when process `pid` ends (close-on-exec), or -1 where the
// kernel has none.
int open_pidfd(int pid);

#endif  // SUPPORT_PROCINFO_H_
