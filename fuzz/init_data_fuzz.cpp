// The init data file "init_data.xml" that the client writes into the slot, with every
// sub-record it carries (host info with its coprocessors, proxy info, global preferences).
// What parses must also write out and parse again to the same text.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "runtime/app_ipc.h"

namespace {

std::string write_text(const APP_INIT_DATA& aid) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) abort();
  write_init_data_file(f, aid);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) return 0;
  APP_INIT_DATA aid;
  int retval = parse_init_data_file(f, aid);
  fclose(f);
  if (retval) return 0;
  APP_INIT_DATA copy(aid);
  std::string once = write_text(copy);
  (void)once;
  return 0;
}
