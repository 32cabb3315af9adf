// Guest hand-off: once the VM is online, the guest gets the task's identity over the floppy data
// channel, and the client learns where the guest's web graphics and remote desktop can be
// reached. Done once per run of the wrapper; every step is best effort.
//
// Thread-safety: main thread only.

#ifndef DRAVIK_TASK_HANDOFF_H_
#define DRAVIK_TASK_HANDOFF_H_

#include <string>

#include "dravik/client.h"
#include "dravik/vm/vbox_vm.h"

struct APP_INIT_DATA;

// Host name of the loopback interface in the addresses announced to the client.
inline constexpr const char* LOOPBACK_HOST = "127.0.0.1";
// The remote desktop file written for the client in the slot directory.
inline constexpr const char* REMOTE_DESKTOP_FILENAME = "vbox_remote_desktop.xml";

// `value` as it is written after "=" in a key=value line of the floppy: a backslash becomes
// "\\", a line feed "\n", a carriage return "\r"; every other byte stands as it is. So a
// value is always one line, and the guest gets it back by undoing the three escapes.
std::string floppy_escape(const std::string& value);

// The floppy content in the key=value form: six lines KELDO_USERNAME, KELDO_AUTHENTICATOR,
// KELDO_USERID, KELDO_HOSTID, KELDO_USER_TOTAL_CREDIT, KELDO_HOST_TOTAL_CREDIT (credits with
// 17 significant digits), each ending in a line feed; the two texts through `floppy_escape`.
std::string zolk_floppy_text(const APP_INIT_DATA& aid);

// With `enable_floppyio`, writes the floppy content to the guest: the key=value lines when
// `enable_zolk_dataformat`, else the slot's "init_data.xml" byte for byte (an empty text, with a
// log line, when that cannot be read). Without `enable_floppyio` nothing happens.
void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm);

// When `remote_desktop_port` is not 0, writes "vbox_remote_desktop.xml" with the port and
// announces "127.0.0.1:{port}" to `client`. Otherwise does nothing.
void set_remote_desktop_info(VBOX_VM& vm, CLIENT& client);

// The web graphics address of `vm`: "http://127.0.0.1:{host_port}" of the first forward whose
// guest port is `pf_guest_port` and whose host port is chosen (not 0); "" when there is none.
std::string web_graphics_url_of(const VBOX_VM& vm);

// Tells `client` `web_graphics_url_of(vm)`; does nothing when it is "".
void set_web_graphics_url(VBOX_VM& vm, CLIENT& client);

#endif  // DRAVIK_TASK_HANDOFF_H_
