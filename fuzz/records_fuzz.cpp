// The init data's sub-records read on their own with the XML reader: host info, coprocessors,
// proxy info, and the global preferences (with a venue). The first byte picks the record.

#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "runtime/coproc.h"
#include "runtime/host_info.h"
#include "runtime/prefs.h"
#include "runtime/proxy_info.h"
#include "support/miofile.h"
#include "support/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(fuzz::as_text(data + 1, size - 1).c_str());
  MIOFILE mf;
  mf.init_buf_read(text.c_str());
  XML_PARSER xp(&mf);
  switch (data[0] % 5) {
    case 0: {
      static HOST_INFO host;  // large: keep it off the stack
      host.clear_host_info();
      host.parse(xp, data[0] & 8);
      break;
    }
    case 1: {
      static COPROCS coprocs;
      coprocs.clear();
      coprocs.parse(xp);
      break;
    }
    case 2: {
      PROXY_INFO proxy;
      proxy.clear();
      proxy.parse(xp);
      break;
    }
    case 3: {
      GLOBAL_PREFS prefs;
      GLOBAL_PREFS_MASK mask;
      bool matched = false;
      prefs.parse(xp, "home", matched, mask);
      break;
    }
    default: {
      GLOBAL_PREFS prefs;
      prefs.parse_day(xp);
      break;
    }
  }
  return 0;
}
