/*
 * Locates executables and turns raw text from VBoxManage and /proc into plain values. The parsers
 * work on output the caller has already captured and start no process themselves; the two that go
 * line by line share split_lines. A failed lookup comes back as an empty string or list, except in
 * running_service_home, where an empty string is a real answer and nullopt means no process was
 * found.
 */
#include "standins/clientsim/host_tools.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

std::string executable_dir() {
  char buf[4096];
  // readlink adds no terminator, so one byte is held back for the NUL written below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  std::string p = buf;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

namespace {

// The lines of text without their ends; a last line without an end counts too.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return lines;
}

}  // namespace

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string find_in_path(const std::string& name, const std::string& path_var) {
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t colon = path_var.find(':', start);
    if (colon == std::string::npos) colon = path_var.size();
    std::string dir = path_var.substr(start, colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = colon + 1;
  }
  return "";
}

std::vector<std::string> parse_vm_list(const std::string& output) {
  std::vector<std::string> names;
  for (const std::string& line : split_lines(output)) {
    // Searching from the right keeps a name that itself contains " {" whole. For "ab" {UUID} brace
    // is 4, so the name is the 2 characters from index 1. The brace < 2 test keeps brace - 2 from
    // wrapping around.
    size_t brace = line.rfind(" {");
    if (line.size() < 2 || line[0] != '"' || brace == std::string::npos || brace < 2 ||
        line[brace - 1] != '"') {
      continue;
    }
    names.push_back(line.substr(1, brace - 2));
  }
  return names;
}

std::string parse_vm_state(const std::string& output) {
  static const std::string key = "\nVMState=\"";
  // The added line feed lets the key match on the very first line too, while the one inside the
  // key ties the match to the start of a line.
  std::string text = "\n" + output;
  size_t p = text.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  size_t e = text.find('"', p);
  return e == std::string::npos ? "" : text.substr(p, e - p);
}

std::string vbox_error_text(const std::string& output) {
  static const std::string prefix = "VBoxManage: error: ";
  std::string text;
  for (std::string line : split_lines(output)) {
    if (line.rfind(prefix, 0) == 0) line = line.substr(prefix.size());
    if (line.empty() || line.rfind("Details: ", 0) == 0 || line.rfind("Context: ", 0) == 0) {
      continue;
    }
    text += (text.empty() ? "" : "; ") + line;
  }
  return text.size() > 300 ? text.substr(0, 300) + " ..." : text;
}

std::optional<std::string> running_service_home(uid_t uid) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return std::nullopt;
  std::optional<std::string> home;
  while (dirent* e = readdir(d)) {
    std::string dir = std::string("/proc/") + e->d_name;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "VBoxSVC") continue;
    std::ifstream env(dir + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    // The process is found, so the answer is no longer nullopt, even if its environment is
    // unreadable or lacks the variable.
    home = "";
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\0', at);
      if (end == std::string::npos) end = all.size();
      // Entries are separated by NUL bytes; 15 is the length of "VBOX_USER_HOME=".
      if (all.compare(at, 15, "VBOX_USER_HOME=") == 0) home = all.substr(at + 15, end - at - 15);
      at = end + 1;
    }
    break;
  }
  closedir(d);
  return home;
}
