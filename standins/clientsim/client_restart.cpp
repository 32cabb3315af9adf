// CLIENT after a run of the wrapper ends: its last output, log lines and messages are taken in,
// then the slot's markers say what the end means. "keldo_finish_called" ends the task; a
// temporary exit ("keldo_temporary_exit", with its delay and reason) or an end without a marker
// restarts it after --restart-delay, up to --max-restarts times. A restart carries the task's
// checkpointed CPU time and its elapsed time into the init data.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "standins/clientsim/client_task.h"
#include "standins/clientsim/init_fields.h"
#include "standins/clientsim/slot_files.h"

void CLIENT::on_wrapper_exit(int wait_status) {
  read_wrapper_output(true);
  follow_log();
  drain_channels();
  int code = exit_code_of(wait_status);
  result_.exit_codes.push_back(code);
  std::string how = describe_wait_status(wait_status);
  last_exit_how_ = how;
  mark("exit", how);
  wrapper_.reset();
  suspended_ = false;
  if (take_finish_marker(code, how)) return;
  if (take_temporary_exit_marker(how)) return;
  schedule_restart("the wrapper ended without a finish file (" + how + ")");
}

// True when the run left the finish marker: the task has ended, with its status (or, when the
// marker holds none, the exit code).
bool CLIENT::take_finish_marker(int exit_code, const std::string& how) {
  std::string path = slot_ + "/" + KELDO_FINISH_CALLED_FILE;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  FINISH_INFO fin;
  if (read_finish_file(path, fin) != 0) {
    event("warning: keldo_finish_called holds no status; taking the exit code");
    fin.status = exit_code;
  }
  result_.status = fin.status;
  result_.finish_message = fin.message;
  std::string line =
      "the task finished with status " + std::to_string(fin.status) + " (" + how + ")";
  if (!fin.message.empty()) line += ": " + fin.message;
  event(line);
  end_task("finished");
  return true;
}

// True when the run left the temporary-exit marker: it is taken away and a restart scheduled.
bool CLIENT::take_temporary_exit_marker(const std::string& how) {
  std::string path = slot_ + "/" + TEMPORARY_EXIT_FILE;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  TEMPORARY_EXIT_INFO tmp;
  if (read_temporary_exit_file(path, tmp) != 0) tmp = TEMPORARY_EXIT_INFO();
  unlink(path.c_str());
  result_.temporary_exits.push_back(tmp);
  std::string why =
      "temporary exit (" + how + "): asked to be restarted in " + std::to_string(tmp.delay) + " s";
  if (tmp.reason) why += ": " + *tmp.reason + (tmp.is_notice ? " [notice]" : "");
  schedule_restart(why);
  return true;
}

// Ends the task instead when clientsim is stopping or the restarts are used up.
void CLIENT::schedule_restart(const std::string& why) {
  event(why);
  if (!stopping_ && result_.restarts < opts_.max_restarts) mark("restart", why);
  if (stopping_) {
    end_task(exit_signal_ ? "interrupted" : "timed_out");
    return;
  }
  if (result_.restarts >= opts_.max_restarts) {
    event("giving up after " + std::to_string(result_.restarts) + " restart" +
          (result_.restarts == 1 ? "" : "s") + " (--max-restarts " +
          std::to_string(opts_.max_restarts) + ")");
    end_task("gave_up");
    return;
  }
  result_.restarts++;
  restart_pending_ = true;
  restart_at_ = CLOCK::now() + std::chrono::duration_cast<CLOCK::duration>(
                                   std::chrono::duration<double>(opts_.restart_delay));
  event("restarting in " + format_seconds(opts_.restart_delay) + " (restart " +
        std::to_string(result_.restarts) + " of at most " + std::to_string(opts_.max_restarts) +
        ")");
}

void CLIENT::carry_progress_into_init_data() {
  if (result_.has_status_report) aid_.wu_cpu_time = result_.last_report.checkpoint_cpu_time;
  aid_.starting_elapsed_time = elapsed();
  if (write_init_data(slot_ + "/" + INIT_DATA_FILE, aid_) != 0) {
    event(std::string("warning: cannot rewrite init_data.xml: ") + std::strerror(errno));
  }
}
