// dravik: runs a task of the keldo client inside a VirtualBox VM.

#include <memory>

#include "dravik/wrapper.h"

int main(int argc, char** argv) {
  // The state lives on the heap so that the one early return below destroys it, while every
  // other end of the process leaves through the runtime without running destructors.
  auto w = std::make_unique<WRAPPER>();
  if (wrapper_startup(*w, argc, argv) == JOB_TIME_USED_UP_STATUS) {
    return JOB_TIME_USED_UP_STATUS;
  }
  wrapper_bringup(*w);
}
