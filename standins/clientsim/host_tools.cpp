#include "standins/clientsim/host_tools.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

std::string executable_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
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
    size_t brace = line.rfind(" {");
    if (line.size() < 2 || line[0] != '"' || brace == std::string::npos || brace < 2 ||
        line[brace - 1] != '"') {
      continue;
    }
    names.push_back(line.substr(1, brace - 2));
  }
  return names;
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
    home = "";
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\0', at);
      if (end == std::string::npos) end = all.size();
      if (all.compare(at, 15, "VBOX_USER_HOME=") == 0) home = all.substr(at + 15, end - at - 15);
      at = end + 1;
    }
    break;
  }
  closedir(d);
  return home;
}
