// The bounds of the logs the command runner appends to in the slot ("support/bounded_log.h"):
// a task that runs for weeks keeps each one's start and its most recent records.

#ifndef DRAVIK_VM_SLOT_LOG_BOUNDS_H_
#define DRAVIK_VM_SLOT_LOG_BOUNDS_H_

#include <cstddef>
#include <string_view>

#include "support/bounded_log.h"

// True when a record of "vbox_trace.txt" starts at the line start `pos`: a line in the form of
// the wrapper's message prefix, followed by the line "Command: ...".
bool trace_record_starts(std::string_view text, std::size_t pos);

// "vbox_trace.txt": the first megabyte holds the whole bring-up (the VM's creation is some tens
// of kilobytes) and the first hours after it; the last 2 to 4 MB hold days of a running task's
// calls (about 1.3 MB a day with a checkpoint a minute), so the calls before a failure are
// there to read. At most about 5 MB.
inline constexpr LOG_BOUND TRACE_LOG_BOUND = {1024 * 1024, 4 * 1024 * 1024, trace_record_starts};

// "vbox_replay.txt": one command line a record, about 0.45 MB a day with a checkpoint a
// minute: the first quarter megabyte holds the bring-up's commands, the last 0.5 to 1 MB a
// day or two of calls. At most about 1.25 MB.
inline constexpr LOG_BOUND REPLAY_LOG_BOUND = {256 * 1024, 1024 * 1024, nullptr};

#endif  // DRAVIK_VM_SLOT_LOG_BOUNDS_H_
