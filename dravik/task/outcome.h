// How a task ends: what a phase of the wrapper (start-up, bring-up, the monitoring loop) hands
// back to `main` instead of ending the process itself.
//
// `main` (dravik/main.cpp) alone performs an ending: it cleans up the VM as the outcome says,
// writes the marker or finish file and ends the process. It is the only caller of the client's
// `finish` and `exit` ("dravik/client.h"); no phase and no helper of the wrapper ends the
// process, so every ending runs the same clean-up in the same order.
//
// Thread-safety: plain data.

#ifndef DRAVIK_TASK_OUTCOME_H_
#define DRAVIK_TASK_OUTCOME_H_

#include <string>

// Delay before the client restarts a task after a temporary exit, seconds.
inline constexpr int TEMPORARY_EXIT_DELAY = 86400;

struct OUTCOME {
  enum KIND {
    GO_ON,           // not an ending: the next phase follows
    FINISH,          // the task is over: finish file with `status`
    TEMPORARY_EXIT,  // the client restarts the task after `delay` seconds
    RETURN_STATUS,   // `main` returns `status` without a marker (the job time was used up)
  };
  // What happens to the VM before the process ends.
  enum CLEANUP {
    KEEP,       // left as it is
    POWER_OFF,  // powered off (its state read first), kept registered for the next start
    REMOVE,     // powered off and removed with its snapshots and media
  };

  KIND kind = GO_ON;
  int status = 0;           // FINISH, RETURN_STATUS
  int delay = 0;            // TEMPORARY_EXIT
  bool has_reason = false;  // TEMPORARY_EXIT: whether `reason` is shown to the client
  std::string reason;
  bool is_notice = false;
  CLEANUP cleanup = KEEP;
  bool reset_priority = false;       // give the VM process its normal priority first
  bool zolk_output = false;          // write the "output" file of the zolk data format
  bool write_checkpoint = false;     // record the times already used before ending
  std::string note;                  // logged after the clean-up, the prefix on a line of its own
  std::string message;               // logged after the clean-up as one line after the prefix
  int dump_logs = -1;                // -1 none; 0 status only; 1 with the log tails
  bool dump_before_cleanup = false;  // dump while the VM's logs still exist

  bool ends() const { return kind != GO_ON; }

  static OUTCOME go_on() { return OUTCOME(); }
  static OUTCOME finish(int status, CLEANUP cleanup) {
    OUTCOME o;
    o.kind = FINISH;
    o.status = status;
    o.cleanup = cleanup;
    return o;
  }
  static OUTCOME temporary_exit(int delay, const char* reason, bool is_notice, CLEANUP cleanup) {
    OUTCOME o;
    o.kind = TEMPORARY_EXIT;
    o.delay = delay;
    o.has_reason = reason != nullptr;
    if (reason) o.reason = reason;
    o.is_notice = is_notice;
    o.cleanup = cleanup;
    return o;
  }
  static OUTCOME return_status(int status) {
    OUTCOME o;
    o.kind = RETURN_STATUS;
    o.status = status;
    return o;
  }
};

#endif  // DRAVIK_TASK_OUTCOME_H_
