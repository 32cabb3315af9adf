// The slot's copies of VirtualBox's logs (the VM log, the service log), kept up to date
// incrementally: what each copy holds is recorded in the VM's run state (`LOG_COPY`,
// "dravik/vm/vm_run_state.h"), and every file step goes through the host.
//
// Thread-safety: main thread only (the records are the VM's run state).

#ifndef DRAVIK_VM_VBOX_LOG_COPY_H_
#define DRAVIK_VM_VBOX_LOG_COPY_H_

#include <string>

#include "dravik/host.h"
#include "dravik/vm/vm_run_state.h"

namespace vbox {

// Brings `copy` up to date with `source`, recording in `copies` what it holds. When `source`
// is the same file as at the last refresh (same `KELDO_FILE_ID`), has not shrunk, its bytes
// at the end of what was copied are unchanged, and `copy` is still exactly what was written,
// only the bytes `source` gained are appended; otherwise `source` is copied whole (with its
// permission bits). Either way `copy` ends byte-identical to a whole copy. Both files stay
// open between calls; a source that neither grew nor changed its time costs no read.
// The copy is opened, written and renamed through `host`. A write that fails leaves no
// half-written copy: an appended piece is cut off again, and a whole copy is made beside the
// old one and renamed over it only once complete, so the copy stays as it was.
// 0; -161 when `source` does not exist; -108 when either file cannot be opened or examined;
// -104 or -105 on read or write errors (`*write_error`, when given, gets the errno of a
// failed creation, write or rename of the copy, else 0).
int refresh_log_copy(LOG_COPIES& copies, const std::string& source, const std::string& copy,
                     HOST& host, int* write_error = nullptr);
// The last LOG_TAIL_BYTES bytes of `copy` (fewer if it is shorter) as of the last successful
// refresh_log_copy, or null when the last refresh failed or there was none.
const std::string* log_copy_tail(const LOG_COPIES& copies, const std::string& copy);
// VM state-change lines ("Changing the VM state from '...") among all bytes put into `copy`
// (a whole copy adds all of its lines again); -1 when the last refresh failed or there was
// none. A count that grew means new state lines.
long log_copy_state_lines(const LOG_COPIES& copies, const std::string& copy);

}  // namespace vbox

#endif  // DRAVIK_VM_VBOX_LOG_COPY_H_
