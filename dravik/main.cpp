// dravik: runs a task of the keldo client inside a VirtualBox VM.
//
// The one place that ends the process: each phase returns how the task ends, and only here is
// that ending performed (clean-up through `prepare_ending`, then the finish file or the
// temporary-exit marker, and the exit through the client, "dravik/client.h").

#include <cstring>
#include <memory>

#include "dravik/log.h"
#include "dravik/task/bringup.h"
#include "dravik/task/ending.h"
#include "dravik/task/monitor.h"
#include "dravik/task/startup.h"

int main(int argc, char** argv) {
  // The state lives on the heap so that the one early return below destroys it, while every
  // other end of the process leaves through the runtime without running destructors.
  auto w = std::make_unique<WRAPPER>();
  OUTCOME o = wrapper_startup(*w, argc, argv);
  if (!o.ends()) o = wrapper_bringup(*w);
  if (!o.ends()) o = wrapper_monitor(*w);
  if (o.kind == OUTCOME::RETURN_STATUS) return o.status;

  prepare_ending(*w, o);
  CLIENT& client = w->keldo();
  if (o.kind == OUTCOME::FINISH) client.finish(o.status);
  // The marker is written whole or not at all (a full disk must not leave a torn one). Ending
  // without it or a finish file still tells the client to start the task again.
  int error = write_temporary_exit_marker(w->vm, o);
  if (error) {
    dravik_log("ERROR: could not write the temporary exit file (%s); exiting for a restart.\n",
               strerror(error));
  }
  client.exit(0);
}
