/*
 * Prepares the directory a task runs in. A slot is either made fresh under the temporary directory
 * or created at a given path, and both ways hand back an absolute path. populate_slot then fills
 * it from the job directory, leaving files already there alone and recording in notes what it did.
 * Failures return -1 with a message in error.
 */
#include "standins/clientsim/slot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "standins/clientsim/slot_files.h"
#include "support/error_numbers.h"
#include "support/filesys.h"

std::string absolute_path(const std::string& path) {
  char buf[PATH_MAX];
  // realpath needs the path to exist. When it fails, the path is only joined to the current
  // directory, so "..", "." and symbolic links stay unresolved.
  if (realpath(path.c_str(), buf)) return buf;
  if (!path.empty() && path[0] == '/') return path;
  if (getcwd(buf, sizeof buf)) return std::string(buf) + "/" + path;
  return path;
}

// "/a/b/" gives "b"; a lone "/" gives an empty name.
std::string basename_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

int make_temp_slot(std::string& dir, std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  std::string templ = base + "/clientsim-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    error = "cannot create a slot directory under " + base + ": " + std::strerror(errno);
    return -1;
  }
  dir = absolute_path(buf.data());
  return 0;
}

int ensure_slot(std::string& dir, std::string& error) {
  std::string path = dir;
  // Creates each parent in turn: "/a/b" tries "/a", then "/a/b". Starting at 1 skips the leading
  // slash.
  for (size_t p = 1; p <= path.size(); p++) {
    if (p != path.size() && path[p] != '/') continue;
    std::string prefix = path.substr(0, p);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "cannot create " + prefix + ": " + std::strerror(errno);
      return -1;
    }
  }
  struct stat st;
  // EEXIST was accepted above even for a plain file, so the final path is checked here; an empty
  // path fails here too.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = path + " is not a directory";
    return -1;
  }
  dir = absolute_path(path);
  return 0;
}

bool is_media_file(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "vdi" || ext == "vmdk" || ext == "vhd" || ext == "iso" || ext == "img";
}

namespace {

int write_text_file(const std::string& path, const std::string& text) {
  // O_EXCL refuses to overwrite a file that appeared after the caller's check.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ssize_t n = write(fd, text.data(), text.size());
  int rc = (n == static_cast<ssize_t>(text.size())) ? 0 : -1;
  if (close(fd) != 0) rc = -1;
  return rc;
}

}  // namespace

int populate_slot(const std::string& job_dir, const std::string& slot, bool links,
                  std::vector<std::string>& notes, std::string& error) {
  std::string src_dir = absolute_path(job_dir);
  struct stat st;
  if (stat(src_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "job directory " + job_dir + " does not exist or is not a directory";
    return -1;
  }
  // A comparison of text, so slot must already be in the form absolute_path returns.
  if (src_dir == slot) {
    error = "the slot cannot be the job directory itself";
    return -1;
  }
  std::vector<std::string> names;
  DirScanner scanner(src_dir);
  std::string name;
  while (scanner.scan(name)) names.push_back(name);
  // Directory order is arbitrary; sorting makes the copies and notes repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string from = src_dir + "/" + n;
    std::string to = slot + "/" + n;
    if (stat(from.c_str(), &st) != 0) {
      notes.push_back("skipped " + n + " (" + std::strerror(errno) + ")");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) notes.push_back("skipped directory " + n + "/");
      continue;
    }
    struct stat existing;
    // lstat also sees a dangling symbolic link, which then counts as present and is kept.
    if (lstat(to.c_str(), &existing) == 0) {
      notes.push_back("kept " + n + " (already in the slot)");
      continue;
    }
    if (links && !is_media_file(n)) {
      // from is absolute because src_dir is, so the link does not depend on the reader's working
      // directory.
      if (write_text_file(to, soft_link_text(from)) != 0) {
        error = "cannot write " + to + ": " + std::strerror(errno);
        return -1;
      }
      notes.push_back("linked " + n);
    } else {
      int rc = keldo_copy(from.c_str(), to.c_str());
      if (rc != 0) {
        error = "cannot copy " + from + " to " + to + ": " + std::strerror(errno) + " (error " +
                std::to_string(rc) + ": " + keldoerror(rc) + ")";
        return -1;
      }
      notes.push_back("copied " + n);
    }
  }
  return 0;
}
