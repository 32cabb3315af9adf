// dravik: runs a task of the keldo client inside a VirtualBox VM.
//
// The one place that ends the process: each phase returns how the task ends, and only here is
// that ending performed (clean-up through `prepare_ending`, then the finish file or the
// temporary-exit marker, and the exit).

#include <memory>

#include "dravik/log.h"
#include "dravik/task/wrapper.h"
#include "runtime/keldo_api.h"

int main(int argc, char** argv) {
  // The state lives on the heap so that the one early return below destroys it, while every
  // other end of the process leaves through the runtime without running destructors.
  auto w = std::make_unique<WRAPPER>();
  OUTCOME o = wrapper_startup(*w, argc, argv);
  if (!o.ends()) o = wrapper_bringup(*w);
  if (!o.ends()) o = wrapper_monitor(*w);
  if (o.kind == OUTCOME::RETURN_STATUS) return o.status;

  prepare_ending(*w, o);
  if (o.kind == OUTCOME::FINISH) keldo_finish(o.status);
  int retval =
      keldo_temporary_exit(o.delay, o.has_reason ? o.reason.c_str() : nullptr, o.is_notice);
  // Only reached when the marker file could not be written. Ending without a finish file still
  // tells the client to start the task again.
  dravik_log("ERROR: could not write the temporary exit file (%d); exiting for a restart.\n",
             retval);
  keldo_exit(0);
}
