// VBOX_VM: VirtualBox's logs in the slot, the guest's log lines, and the failures read from
// the VM log.

#include <cstdio>
#include <string>

#include "dravik/log.h"
#include "dravik/vm/vbox_helpers.h"
#include "dravik/vm/vbox_log_copy.h"
#include "dravik/vm/vbox_vm.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/util.h"

namespace {

// What differs between the readers of the VM log and of the service log.
struct LOG_SOURCE {
  std::string source;  // VirtualBox's own file; empty for the command trace
  std::string copy;    // the file in the slot that is read
  // Logged when the source is gone and an earlier copy has to serve. It is said before that copy
  // is looked for, so stale_not_found can follow it. An empty source never gets this far, which is
  // why the command trace can leave it null.
  const char* stale_used;
  // Logged when the slot file is missing as well; null keeps that case silent.
  const char* stale_not_found;
};

// Refreshes the slot's copy, then takes the text from the tail kept in memory if that suffices,
// else from the file. A refresh error does not end the read: whatever copy is already in the slot
// is used. Returns 0, or ERR_NOT_FOUND with `log` untouched. buffer_size counts only with
// tail_only.
int read_log(VBOX_VM& vm, const LOG_SOURCE& log_source, std::string& log, bool tail_only,
             unsigned int buffer_size) {
  const std::string* tail = nullptr;
  if (!log_source.source.empty()) {
    int write_error = 0;
    int retval = vbox::refresh_log_copy(vm.state.log_copies, log_source.source, log_source.copy,
                                        vm.os(), &write_error);
    // Reported whatever the refresh returned; the value is 0 unless creating, writing or renaming
    // the copy failed.
    vm.note_write_failure(log_source.copy, write_error);
    if (retval == ERR_NOT_FOUND) {
      dravik_log("%s", log_source.stale_used);
    } else if (retval == 0) {
      // The copy was just brought up to date: its end is in memory.
      tail = vbox::log_copy_tail(vm.state.log_copies, log_source.copy);
    }
  }
  // The tail in memory holds at most LOG_TAIL_BYTES, so a larger request has to go to the file.
  if (tail && tail_only && buffer_size <= LOG_TAIL_BYTES) {
    // Keeps the last buffer_size bytes: a tail of 10 bytes with a buffer_size of 4 is taken from
    // offset 6, a tail of 3 bytes whole from offset 0.
    log.assign(*tail, tail->size() > buffer_size ? tail->size() - buffer_size : 0,
               std::string::npos);
    vbox::trim_tail_to_line(log, buffer_size);
    return 0;
  }
  // A tail means the refresh succeeded, so the file is looked for only without one: after a failed
  // refresh, or for the command trace.
  if (!tail && !vm.os().file_exists(log_source.copy)) {
    if (log_source.stale_not_found) dravik_log("%s", log_source.stale_not_found);
    return ERR_NOT_FOUND;
  }
  if (!tail_only) {
    read_file_string(log_source.copy.c_str(), log);
    return 0;
  }
  read_file_string(log_source.copy.c_str(), log, buffer_size, true);
  vbox::trim_tail_to_line(log, buffer_size);
  return 0;
}

}  // namespace

// The slot is the working directory, which the wrapper never changes: asked once.
const std::string& VBOX_VM::log_slot_directory() {
  // An empty cache counts as not asked yet, so a lookup that leaves it empty is repeated at the
  // next call.
  if (state.slot_directory_cache.empty()) get_slot_directory(state.slot_directory_cache);
  return state.slot_directory_cache;
}

// The copy's path is also the key of its record in log_copies. poll and set_paused build the same
// path to look up the state lines, so it must change in all of them together.
int VBOX_VM::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
  const std::string& slot = log_slot_directory();
  LOG_SOURCE src{slot + "/" + options().job_vm_name + "/Logs/VBox.log", slot + "/VBox.log",
                 "WARNING: Stale VirtualBox VM Log used.\n",
                 "WARNING: Stale VirtualBox VM Log Not Found.\n"};
  return read_log(*this, src, log, tail_only, buffer_size);
}

int VBOX_VM::get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) {
  const std::string& slot = log_slot_directory();
  LOG_SOURCE src{state.vbox_user_home + "/VBoxSVC.log", slot + "/VBoxSVC.log",
                 "WARNING: Stale VirtualBox System Log used.\n",
                 "WARNING: Stale VirtualBox System Log Not Found.\n"};
  return read_log(*this, src, log, tail_only, buffer_size);
}

// The trace already lies in the slot: the empty source skips the refresh, and a missing file is
// reported by the return value alone.
int VBOX_VM::get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) {
  const std::string& slot = log_slot_directory();
  LOG_SOURCE src{"", slot + "/vbox_trace.txt", nullptr, nullptr};
  return read_log(*this, src, log, tail_only, buffer_size);
}

// The logs are read even without include_logs, which brings the slot's copies up to date; only the
// printing depends on it. A log that cannot be found prints as an empty section.
void VBOX_VM::dump_hypervisor_logs(bool include_logs) {
  std::string system_log, vm_log, trace_log;
  get_system_log(system_log, true, 8192);
  get_vm_log(vm_log, true, 8192);
  get_trace_log(trace_log, true, 8192);
  int status = os().process_wait_status(state.vm_process_id);
  if (include_logs) {
    fprintf(stderr,
            "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
            "    VM Trace Log:\n\n%s",
            system_log.c_str(), vm_log.c_str(), trace_log.c_str());
  }
  if (status) {
    fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, static_cast<unsigned>(status));
  }
}

// Relays the guest lines later than the last one relayed. The time stamp in the run state goes
// into the search and is stored back afterwards; without that the next poll would log the same
// lines again. start() sets it to zero for a new log.
void VBOX_VM::dump_vmguestlog_entries() {
  std::string text;
  get_vm_log(text, true, 16384);
  vbox::LOG_TIMESTAMP last{state.last_guest_log_hour, state.last_guest_log_minute,
                           state.last_guest_log_second, state.last_guest_log_millisecond};
  std::vector<std::string> entries = vbox::new_guest_log_entries(text, last);
  state.last_guest_log_hour = last.hour;
  state.last_guest_log_minute = last.minute;
  state.last_guest_log_second = last.second;
  state.last_guest_log_millisecond = last.fraction;
  for (const std::string& entry : entries) {
    dravik_log("%s\n", entry.c_str());
  }
}

void VBOX_VM::dump_hypervisor_status_reports() {}

int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
  exit_code = static_cast<unsigned long>(os().process_wait_status(state.vm_process_id));
  return 0;
}

// The error names of older VirtualBox versions come first, those of current ones after them.
bool VBOX_VM::is_logged_failure_vm_extensions_disabled() {
  // This test and those below search the excerpt that poll stores, the last 8192 bytes of the VM
  // log; they read no log themselves. The answer is therefore as old as the last poll, and a name
  // further back in the log is not found.
  return vbox::contains_any(
      state.vm_log_excerpt,
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
       "VERR_VMX_MSR_SMX_VMXON_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED",
       "VERR_VMX_MSR_VMX_DISABLED", "VERR_VMX_MSR_LOCKING_FAILED"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_in_use() {
  return vbox::contains_any(state.vm_log_excerpt, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_not_supported() {
  return vbox::contains_any(state.vm_log_excerpt, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_VM::is_logged_failure_host_out_of_memory() {
  return vbox::contains_any(state.vm_log_excerpt, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY",
                                                   "VERR_NO_PHYS_MEMORY", "VERR_NO_PAGE_MEMORY",
                                                   "VERR_NO_LOW_MEMORY", "VERR_GMM_OUT_OF_MEMORY"});
}

bool VBOX_VM::is_logged_failure_disk_full() {
  return vbox::contains_any(state.vm_log_excerpt, {"VERR_DISK_FULL", "BLKCACHE_IOERR"});
}

bool VBOX_VM::is_logged_failure_guest_job_out_of_memory() {
  // The VM log also carries the guest's lines, so a failure inside the guest is looked for in the
  // same excerpt.
  return vbox::contains_any(state.vm_log_excerpt, {"EXIT_OUT_OF_MEMORY"});
}
