// The process table's platform-neutral part: linking and walking a snapshot. Taking the
// snapshot and acting on processes is in procinfo_linux.cpp and procinfo_windows.cpp.

#include "support/procinfo.h"

namespace {

// Walks the children of pid, adding their CPU time. A child already counted ends the walk of
// its siblings, so a loop in the parent relation cannot recurse for ever.
double add_descendant_cpu_time(std::map<int, PROCINFO>& table, int pid) {
  double total = 0;
  auto it = table.find(pid);
  if (it == table.end()) return 0;
  std::vector<int> children = it->second.children;
  for (int child : children) {
    PROCINFO& p = table[child];
    if (p.counted) break;
    p.counted = true;
    total += p.cpu_time + add_descendant_cpu_time(table, child);
  }
  return total;
}

void add_descendants(std::map<int, PROCINFO>& table, int pid, std::vector<int>& pids) {
  auto it = table.find(pid);
  if (it == table.end()) return;
  std::vector<int> children = it->second.children;
  for (int child : children) {
    PROCINFO& p = table[child];
    if (p.counted) continue;
    p.counted = true;
    pids.push_back(child);
    add_descendants(table, child, pids);
  }
}

}  // namespace

void procinfo_link_children(std::map<int, PROCINFO>& table) {
  for (auto& [pid, p] : table) p.children.clear();
  // The map is ordered by pid, so every children list comes out ascending.
  for (auto& [pid, p] : table) {
    if (p.parent_pid == pid) continue;
    auto parent = table.find(p.parent_pid);
    if (parent != table.end()) parent->second.children.push_back(pid);
  }
}

double procinfo_tree_cpu_time(std::map<int, PROCINFO>& table, int pid) {
  double total = 0;
  auto it = table.find(pid);
  if (it == table.end()) return 0;
  it->second.counted = true;
  total += it->second.cpu_time;
  return total + add_descendant_cpu_time(table, pid);
}

void procinfo_descendants(std::map<int, PROCINFO>& table, int pid, std::vector<int>& pids) {
  pids.clear();
  auto it = table.find(pid);
  if (it == table.end()) return;
  it->second.counted = true;
  add_descendants(table, pid, pids);
}

void get_descendants(int pid, std::vector<int>& pids) {
  pids.clear();
  std::map<int, PROCINFO> table;
  if (procinfo_setup(table)) return;
  procinfo_descendants(table, pid, pids);
}
