/*
 * Turns the client's stop flags and the host's failure flags into an OUTCOME for the caller to
 * return; the stop hook only makes a running command or wait give way, and the ending itself comes
 * from a later client_request_outcome call.
 */
#include "dravik/task/requests.h"

#include <cstring>

#include "dravik/log.h"

OUTCOME client_request_outcome(CLIENT& client) {
  // Tested before abort: with both set, the task ends as a temporary exit and the VM stays
  // registered.
  if (client.heartbeat_lost() || client.quit_requested()) {
    // The null reason leaves has_reason false, so the client is shown none.
    OUTCOME o = OUTCOME::temporary_exit(TEMPORARY_EXIT_DELAY, nullptr, false, OUTCOME::POWER_OFF);
    o.reset_priority = true;
    return o;
  }
  if (client.abort_requested()) {
    OUTCOME o = OUTCOME::finish(194, OUTCOME::REMOVE);
    o.reset_priority = true;
    o.dump_logs = 1;
    return o;
  }
  return OUTCOME::go_on();
}

bool client_asks_to_stop(CLIENT& client) {
  // Asked while a tool call or a wait runs outside the loop's sleeps: read the client first.
  client.read_messages();
  return client.heartbeat_lost() || client.quit_requested() || client.abort_requested();
}

void stop_vm_on_client_request(VBOX_VM& vm, CLIENT& client) {
  // Captures by reference, so the client must outlive this hook.
  vm.stop_requested = [&client] { return client_asks_to_stop(client); };
}

OUTCOME host_condition_outcome(VBOX_VM& vm, OUTCOME::CLEANUP cleanup) {
  const VM_RUN_STATE::HOST_CONDITIONS& h = vm.state.host_conditions;
  const char* reason = nullptr;
  // The first match names the reason: with disk_full and hung both set, only the full disk is
  // reported.
  if (h.disk_full) {
    reason = DISK_FULL_REASON;
  } else if (h.slot_unwritable) {
    reason = SLOT_UNWRITABLE_REASON;
  } else if (h.hung) {
    reason = VM_HUNG_REASON;
  } else if (vm.tool_hung()) {
    dravik_log("ERROR: VBoxManage has given no answer for %d seconds: VirtualBox is hung.\n",
               static_cast<int>(h.timeouts_until - h.timeouts_since));
    reason = TOOL_HUNG_REASON;
  } else if (vm.tool_unavailable()) {
    dravik_log("ERROR: VBoxManage cannot be started (%s): the VM cannot be controlled.\n",
               strerror(h.spawn_error));
    reason = h.tool_not_on_path ? TOOL_NOT_FOUND_REASON : TOOL_UNAVAILABLE_REASON;
  } else {
    return OUTCOME::go_on();
  }
  OUTCOME o = OUTCOME::temporary_exit(TEMPORARY_EXIT_DELAY, reason, false, cleanup);
  o.reset_priority = true;
  return o;
}
