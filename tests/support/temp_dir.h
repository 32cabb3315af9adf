// mkdtemp for the tests on Windows, whose C library has none (a small shim: the tests make
// their scratch folders as on POSIX).
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <io.h>

#include <cstring>

inline char* mkdtemp(char* tmpl) {
  if (_mktemp_s(tmpl, strlen(tmpl) + 1) != 0) return nullptr;
  return _mkdir(tmpl) == 0 ? tmpl : nullptr;
}
#endif
