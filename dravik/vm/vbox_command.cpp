// The command runner's calls: every command of the VM controller is built, run (by the
// runner seam), retried, timed and traced here.

#include <errno.h>

#include <cstring>
#include <string>
#include <utility>

#include "dravik/log.h"
#include "dravik/vm/slot_log_bounds.h"
#include "dravik/vm/vbm_command.h"
#include "dravik/vm/vbm_result.h"
#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_runner.h"
#include "dravik/vm/vbox_vm.h"

namespace {

constexpr int kSessionLocked = static_cast<int>(0x80BB0007u);
constexpr int kServiceUnreachable = static_cast<int>(0x80080005u);
constexpr int kServiceUnavailable = static_cast<int>(0x800706BAu);
// What VirtualBox's service failures look like on Linux (XPCOM): the call was aborted, or the
// service could not be created at all ("Failed to create the VirtualBox object!").
constexpr int kXpcomAbort = static_cast<int>(0x80004004u);  // NS_ERROR_ABORT
constexpr int kXpcomFactoryNotRegistered =
    static_cast<int>(0x80040154u);  // NS_ERROR_FACTORY_NOT_REGISTERED
constexpr int kCannotStart = -108;  // "fopen() failed"
constexpr int kTimedOut = -182;     // "timeout"

// What VirtualBox prints when a file it writes (settings, media, logs) finds the disk full.
constexpr const char* kDiskFullSigns[] = {"VERR_DISK_FULL", "No space left on device",
                                          "NS_ERROR_FILE_NO_DEVICE_SPACE"};

}  // namespace

int VBOX_VM::vbm_popen(VBM_COMMAND& command, std::string& output, const RUN_OPTIONS& options) {
  command.args.insert(command.args.begin(), {"VBoxManage", "-q"});
  command.text = "VBoxManage -q " + command.text;

  std::string notes;
  int retry_count = 0;
  double retry_delay = 1.0;
  int retval;
  VBOX_RUNNER& tool = runner ? *runner : spawn_runner();
  // The seconds the next run may take: the call's limit, cut to what the stop budget has left;
  // 0 when nothing is left (said once).
  auto attempt_timeout = [&]() -> unsigned int {
    unsigned int timeout = options.timeout;
    if (tool_deadline_ >= 0) {
      double left = tool_deadline_ - os().monotonic();
      if (left < 1) {
        if (!tool_deadline_said_) {
          dravik_log("No time is left for VirtualBox's commands: %s and the rest are skipped.\n",
                     options.label);
          tool_deadline_said_ = true;
        }
        return 0;
      }
      if (timeout == 0 || left < timeout) timeout = static_cast<unsigned int>(left);
    }
    return timeout;
  };
  for (;;) {
    // A stop request ends the operation; a command not started yet is not started.
    if (stop_requested && stop_requested()) {
      output.clear();
      return VBM_STOPPED;
    }
    unsigned int timeout = attempt_timeout();
    if (tool_deadline_ >= 0 && timeout == 0) {
      output.clear();
      return kTimedOut;
    }
    // The periodic calls skip the launcher while the tool is known to work (its service runs,
    // so the launcher's clean-up of a stale service socket has nothing to do); any failure of
    // the direct run brings the launcher's checks back at once, for this attempt too.
    bool direct = options.direct && last_call_ok_ && !direct_unusable_ &&
                  !tool.direct_tool().path.empty() && !command.args.empty();
    retval = -1;
    if (direct) {
      VBM_COMMAND run = command;
      run.args[0] = tool.direct_tool().path;
      run.text = shell_join({run.args[0]}) + command.text.substr(strlen("VBoxManage"));
      retval = vbm_popen_raw(run, output, timeout, true);
      if (options.trace) vbm_trace(run.text, output, retval);
      // A run that timed out had its full limit: the launcher would only wait as long again.
      if (retval != 0 && retval != VBM_STOPPED && retval != kTimedOut &&
          !(stop_requested && stop_requested())) {
        timeout = attempt_timeout();
        if (tool_deadline_ < 0 || timeout > 0) direct = false;
      }
    }
    if (!direct) {
      retval = vbm_popen_raw(command, output, timeout);
      if (options.trace) vbm_trace(command.text, output, retval);
    }
    if (retval == 0) return 0;
    if (retval == kTimedOut) {
      dravik_log(
          "VBoxManage timed out: %s gave no answer within %u seconds; its process group "
          "was killed.\n",
          options.label, timeout);
      // The tool had its full limit: a retry would only wait as long again.
      break;
    }
    if (retval == VBM_STOPPED) {
      dravik_log(
          "The client asked the task to stop: %s was cut short; its process group was "
          "killed.\n",
          options.label);
      return retval;
    }

    if (retval == kSessionLocked) {
      if (notes.find("Another VirtualBox management") == std::string::npos) {
        notes +=
            "Another VirtualBox management application has locked the session for\n"
            "this VM. KELDO cannot properly monitor this VM\n"
            "and so this job will be aborted.\n\n";
      }
      if (retry_count) retry_delay *= 2;
    }
    bool unreachable = retval == kServiceUnreachable || retval == kXpcomAbort ||
                       retval == kXpcomFactoryNotRegistered;
    if (unreachable) {
      if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
        notes +=
            "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
            "be reinstalled.\n\n";
      }
      if (retry_count) retry_delay *= 2;
    }
    if (stop_requested && stop_requested()) break;
    if (tool_deadline_ >= 0 && os().monotonic() + retry_delay + 1 > tool_deadline_) break;
    if (!options.retry_not_running && vbox::says_vm_not_running(output)) break;
    bool special = retval == kSessionLocked || unreachable;
    if ((options.retry_any || special) && retry_count <= 4) {
      if (vbm_retry_sleep) {
        vbm_retry_sleep(retry_delay);
      } else {
        os().sleep(retry_delay);
      }
      ++retry_count;
      continue;
    }
    break;
  }

  if (options.log_errors) {
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    dravik_log("Error in %s for VM: %d (%s)\nCommand:\n%s\nOutput:\n%s\n", options.label, retval,
               vbm_result_text(retval).c_str(), command.text.c_str(), output.c_str());
  }
  return retval;
}

void VBOX_VM::limit_tool_time(double seconds) {
  double deadline = os().monotonic() + seconds;
  if (tool_deadline_ < 0 || deadline < tool_deadline_) tool_deadline_ = deadline;
}

bool VBOX_VM::tool_hung() const {
  const VM_RUN_STATE::HOST_CONDITIONS& h = state.host_conditions;
  return h.timeouts_since >= 0 && h.timeouts_until - h.timeouts_since >= VBM_HUNG_TOOL_GRACE;
}
int VBOX_VM::vbm_popen_raw(const VBM_COMMAND& command, std::string& output, unsigned int timeout,
                           bool direct) {
  launch_vboxsvc();
  output.clear();
  last_call_ok_ = false;
  if (command.args.empty()) return kCannotStart;

  VM_RUN_STATE::HOST_CONDITIONS& h = state.host_conditions;
  double started = os().monotonic();
  TOOL_RUN r = (runner ? *runner : spawn_runner()).run(command.args, timeout, stop_requested);
  output = std::move(r.output);
  if (!r.finished) {
    if (stop_requested && stop_requested()) return VBM_STOPPED;
    if (h.timeouts_since < 0) h.timeouts_since = started;
    h.timeouts_until = os().monotonic();
    return kTimedOut;
  }
  h.timeouts_since = -1;
  h.timeouts_until = -1;
  int retval;
  if (r.spawn_error && direct) {
    // Gone with an update, say: the launcher, run next, knows what the installation is now.
    dravik_log(
        "VBoxManage: %s cannot be started (%s): every call goes through PATH's VBoxManage "
        "from now on.\n",
        command.args[0].c_str(), strerror(r.spawn_error));
    direct_unusable_ = true;
    return kCannotStart;
  }
  if (r.spawn_error) {
    // Said once with its reason, not on every retry and poll: the same failure again tells
    // nothing new, and a tool gone mid-task would fill the log.
    if (r.spawn_error != h.spawn_error) {
      dravik_log("vbm_popen popen failed! errno = %d\n", r.spawn_error);
      h.tool_not_on_path = r.spawn_error == ENOENT && r.not_on_path;
      if (h.tool_not_on_path) {
        dravik_log(
            "ERROR: VBoxManage not found on PATH (%s): VirtualBox is not installed, or its "
            "folder is not on PATH.\n",
            r.searched.c_str());
      } else {
        dravik_log("VBoxManage cannot be started: %s\n", strerror(r.spawn_error));
      }
    }
    h.spawn_error = r.spawn_error;
    ++h.spawn_failures_in_a_row;
    retval = kCannotStart;
  } else {
    if (h.spawn_error) dravik_log("VBoxManage can be started again.\n");
    h.spawn_error = 0;
    h.tool_not_on_path = false;
    h.spawn_failures_in_a_row = 0;
    retval = vbm_result_of_run(output, r.exit_ok);
    if (retval) {
      // VirtualBox could not write the VM's settings, media or logs: the disk is full.
      for (const char* sign : kDiskFullSigns) {
        if (output.find(sign) != std::string::npos) {
          note_disk_full_reported(sign);
          break;
        }
      }
    }
  }
  if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
    retval = kServiceUnavailable;
  }
  last_call_ok_ = retval == 0;
  return retval;
}

void VBOX_VM::vbm_trace(const std::string& command, const std::string& output, int result) {
  vbm_replay(command);
  char prefix[256];
  std::string record = dravik_msg_prefix(prefix, sizeof(prefix));
  record += "\nCommand: " + command + "\nExit Code: " + std::to_string(result) + "\nOutput:\n";
  record += output;
  record += '\n';
  note_write_failure("vbox_trace.txt",
                     os().append_bounded("vbox_trace.txt", record, TRACE_LOG_BOUND));
}

void VBOX_VM::vbm_replay(const std::string& command) {
  note_write_failure("vbox_replay.txt",
                     os().append_bounded("vbox_replay.txt", command + "\n", REPLAY_LOG_BOUND));
}

int VBOX_VM::launch_vboxsvc() { return -148; }

bool VBOX_VM::is_virtualbox_error_recoverable(int result) { return result == kSessionLocked; }
