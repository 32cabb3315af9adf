// VBOX_RUNNER's default direct_tool (no direct binary: every call through PATH's VBoxManage),
// on Windows until the Windows runner (spawn_runner_windows.cpp) defines it with the runner;
// this file goes once it does.

#include "dravik/vm/vbox_runner.h"

const DIRECT_TOOL& VBOX_RUNNER::direct_tool() {
  static const DIRECT_TOOL none;
  return none;
}
