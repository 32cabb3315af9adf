#include "support/resolve.h"

#include <cstdio>
#include <cstring>

#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/xml.h"

namespace {

// The text of a "<soft_link>" element in the first line of the file logical (at most 511
// characters), when logical is a readable regular file, not a symbolic link, that holds one.
bool read_soft_link(const char* logical, std::string& target) {
  if (is_symlink(logical)) return false;
  FILE* f = keldo_fopen(logical, "r");
  if (!f) return false;
  char line[512];
  bool found = fgets(line, sizeof(line), f) && parse_str(line, "<soft_link>", target);
  fclose(f);
  return found;
}

}  // namespace

int keldo_resolve_filename(const char* logical, char* physical, int len) {
  if (!logical) return ERR_NULL;
  std::string target;
  if (!read_soft_link(logical, target)) target = logical;
  if (len > 0) snprintf(physical, len, "%s", target.c_str());
  return 0;
}

int keldo_resolve_filename_s(const char* logical, std::string& physical) {
  if (!logical) return ERR_NULL;
  std::string target;
  physical = read_soft_link(logical, target) ? target : logical;
  return 0;
}
