#include "dravik/wrapper.h"

#include <cstdio>

#include "dravik/startup.h"
#include "runtime/keldo_api.h"

void temporary_exit(int delay, const char* reason, bool is_notice) {
  int retval = keldo_temporary_exit(delay, reason, is_notice);
  // Only reached when the marker file could not be written. Going on would run the next steps
  // as if the VM had been left for a restart; ending without a finish file still tells the
  // client to start the task again.
  char buf[256];
  fprintf(stderr,
          "%s ERROR: could not write the temporary exit file (%d); exiting for a restart.\n",
          dravik_msg_prefix(buf, sizeof(buf)), retval);
  keldo_exit(0);
}
