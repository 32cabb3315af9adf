// RUN_RESULT: what `VBOX_VM::run` came to, named, with the number each outcome has always had
// for the log lines and the client's status.
//
// A plain value: any thread.

#ifndef DRAVIK_VM_VM_RUN_RESULT_H_
#define DRAVIK_VM_VM_RUN_RESULT_H_

#include "dravik/vm/vbm_result.h"
#include "support/error_numbers.h"

struct RUN_RESULT {
  enum class KIND {
    STARTED,                  // the VM is running
    REGISTER_ONLY,            // the job asks only for the VM to be registered: it is, unstarted
    LEFTOVER_NOT_STOPPED,     // a VM left running by an earlier run did not power off
    NEEDS_CLEAN_ENVIRONMENT,  // VirtualBox did not say whether the VM is registered
    TOOL_TIMED_OUT,           // a run of the tool passed its time-out
    FAILED,                   // a step failed with `failure`
  };

  KIND kind = KIND::STARTED;
  int failure = 0;  // FAILED: the failing step's code (never 0 or -182)

  static RUN_RESULT started() { return {}; }
  static RUN_RESULT register_only() { return {KIND::REGISTER_ONLY, 0}; }
  static RUN_RESULT leftover_not_stopped() { return {KIND::LEFTOVER_NOT_STOPPED, 0}; }
  static RUN_RESULT needs_clean_environment() { return {KIND::NEEDS_CLEAN_ENVIRONMENT, 0}; }
  static RUN_RESULT tool_timed_out() { return {KIND::TOOL_TIMED_OUT, 0}; }
  // The result of a step's code: 0 started, -182 the tool timed out, anything else failed.
  static RUN_RESULT of_step(int code) {
    if (code == 0) return started();
    if (code == ERR_TIMEOUT) return tool_timed_out();
    return {KIND::FAILED, code};
  }

  bool is_started() const { return kind == KIND::STARTED; }

  // The number of this result as the wrapper's codes have it: 0; -108 (register only); -149;
  // RUN_NEEDS_CLEAN_ENVIRONMENT; -182; or the failing step's code.
  int code() const {
    switch (kind) {
      case KIND::STARTED:
        return 0;
      case KIND::REGISTER_ONLY:
        return ERR_FOPEN;
      case KIND::LEFTOVER_NOT_STOPPED:
        return ERR_NOT_EXITED;
      case KIND::NEEDS_CLEAN_ENVIRONMENT:
        return RUN_NEEDS_CLEAN_ENVIRONMENT;
      case KIND::TOOL_TIMED_OUT:
        return ERR_TIMEOUT;
      case KIND::FAILED:
        break;
    }
    return failure;
  }
};

#endif  // DRAVIK_VM_VM_RUN_RESULT_H_
