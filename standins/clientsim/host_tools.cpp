/*
 * Finds the executable's directory through /proc and picks quoted names out of listing lines,
 * skipping lines of another shape.
 */
#include "standins/clientsim/host_tools.h"

#include <unistd.h>

std::string executable_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink() adds no terminator; the size passed above leaves room for it.
  buf[n] = '\0';
  std::string p = buf;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::vector<std::string> parse_vm_list(const std::string& output) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t eol = output.find('\n', pos);
    if (eol == std::string::npos) eol = output.size();
    std::string line = output.substr(pos, eol - pos);
    pos = eol + 1;
    // The last " {" counts, so a name may contain one itself. For "vm1" {...} brace is 5 and
    // substr(1, 3) gives vm1.
    size_t brace = line.rfind(" {");
    if (line.size() < 2 || line[0] != '"' || brace == std::string::npos || brace < 2 ||
        line[brace - 1] != '"') {
      continue;
    }
    names.push_back(line.substr(1, brace - 2));
  }
  return names;
}
