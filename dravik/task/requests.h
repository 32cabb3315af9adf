// The endings every phase acts on at once: the client's quit or abort (or its loss), and the
// conditions of the host that no run of the task can mend.
//
// Thread-safety: main thread only.

#ifndef DRAVIK_TASK_REQUESTS_H_
#define DRAVIK_TASK_REQUESTS_H_

#include "dravik/client.h"
#include "dravik/task/outcome.h"
#include "dravik/vm/vbox_vm.h"

// The client's quit (or a lost heartbeat) or abort as an ending: quit powers the VM off and
// keeps it; abort removes it and finishes with 194. GO_ON when neither was asked for.
OUTCOME client_request_outcome(CLIENT& client);

// True while the client asks the task to stop (quit, abort, or the client found dead): the
// hook that lets the commands and waits of the bring-up and the loop give way within a second.
// Reads the client's messages first: it is asked while a tool call or a wait runs outside the
// loop's sleeps.
bool client_asks_to_stop(CLIENT& client);

// Makes the commands and waits of `vm` give way to `client`'s stop request
// (`VBOX_VM::stop_requested`).
void stop_vm_on_client_request(VBOX_VM& vm, CLIENT& client);

// The ending for a condition of the host that the VM controller found (`host_conditions`: a
// full disk, a slot that cannot be written, a hung VM process, a management tool that cannot
// be started or that has timed out for VBM_HUNG_TOOL_GRACE seconds in a row): a temporary exit
// whose reason names it, the VM treated as `cleanup` says. Never a finish: the task is not at
// fault, and a restart on a mended host goes on from the last checkpoint. GO_ON when there is
// none.
OUTCOME host_condition_outcome(VBOX_VM& vm, OUTCOME::CLEANUP cleanup);

// Reasons shown to the client for those endings.
inline constexpr const char* DISK_FULL_REASON = "No space left in the slot directory.";
inline constexpr const char* VM_HUNG_REASON = "VM process hung, restarting later.";
inline constexpr const char* SLOT_UNWRITABLE_REASON =
    "The slot directory cannot be written, restarting later.";
inline constexpr const char* TOOL_UNAVAILABLE_REASON =
    "VirtualBox's VBoxManage cannot be started, restarting later.";
inline constexpr const char* TOOL_NOT_FOUND_REASON =
    "VirtualBox's VBoxManage is not found on PATH, restarting later.";
inline constexpr const char* TOOL_HUNG_REASON =
    "VirtualBox's VBoxManage does not answer, restarting later.";

#endif  // DRAVIK_TASK_REQUESTS_H_
