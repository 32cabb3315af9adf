/*
 * Builds the text the guest reads from its floppy image and tells the client at which loopback
 * addresses the VM can be reached. set_floppy_image chooses the text, opens a channel if the VM
 * has none and writes through it. The functions that inform the client take their ports from
 * `vm.state`, so these must be settled before the calls. Failures are logged or noted on the VM,
 * not returned.
 */
#include "dravik/task/handoff.h"

#include <cstdio>
#include <memory>

#include "dravik/log.h"
#include "dravik/vm/floppyio.h"
#include "runtime/app_ipc.h"
#include "runtime/keldo_api.h"
#include "support/filesys.h"
#include "support/util.h"

std::string floppy_escape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  // One pass over the input, so a backslash added here is not escaped again. A backslash followed
  // by the letter n becomes two backslashes and n, which stays distinct from an escaped line feed.
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string zolk_floppy_text(const APP_INIT_DATA& aid) {
  // Holds only the number lines, whose length is bounded; the two texts of unknown length are
  // appended to `text` directly.
  char line[512];
  std::string text;
  text += "KELDO_USERNAME=";
  text += floppy_escape(aid.user_name);
  text += "\n";
  text += "KELDO_AUTHENTICATOR=";
  text += floppy_escape(aid.authenticator);
  text += "\n";
  snprintf(line, sizeof(line), "KELDO_USERID=%d\n", aid.userid);
  text += line;
  snprintf(line, sizeof(line), "KELDO_HOSTID=%d\n", aid.hostid);
  text += line;
  snprintf(line, sizeof(line), "KELDO_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
  text += line;
  snprintf(line, sizeof(line), "KELDO_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
  text += line;
  return text;
}

void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm) {
  if (!vm.options().enable_floppyio) return;
  std::string text;
  if (vm.options().enable_zolk_dataformat) {
    text = zolk_floppy_text(aid);
  } else if (read_file_string(INIT_DATA_FILE, text, 0, false)) {
    dravik_log("can't write init_data.xml to floppy abstration device\n");
    // Drops whatever was read before the failure; the empty text is still written below.
    text.clear();
  }
  // After a restart the VM was not created by this process, which then has no channel yet:
  // open the VM's image, so the guest gets its data on every start.
  if (!vm.state.floppy_channel) vm.open_floppy_channel(false);
  // The null test must come first, since the other two use the channel. A nonzero result of
  // write_floppy counts as failure.
  if (!vm.state.floppy_channel || !vm.state.floppy_channel->ready() || vm.write_floppy(text)) {
    dravik_log("could not write the init data to the floppy image '%s'\n",
               vm.options().floppy_image_filename.c_str());
  }
}

std::string web_graphics_url_of(const VBOX_VM& vm) {
  for (const PORT_FORWARD& pf : vm.state.forwarded_ports) {
    // A rule whose host port is still to be chosen is not reachable yet.
    if (pf.guest_port == vm.options().pf_guest_port && pf.host_port != 0) {
      return "http://" + std::string(LOOPBACK_HOST) + ":" + std::to_string(pf.host_port);
    }
  }
  return "";
}

void set_web_graphics_url(VBOX_VM& vm, CLIENT& client) {
  std::string url = web_graphics_url_of(vm);
  if (url.empty()) return;
  client.announce_web_graphics_url(url);
}

void set_remote_desktop_info(VBOX_VM& vm, CLIENT& client) {
  if (vm.state.remote_desktop_port == 0) return;
  std::string text = "<remote_desktop>\n  <host_port>" +
                     std::to_string(vm.state.remote_desktop_port) +
                     "</host_port>\n</remote_desktop>\n";
  // A failed write does not end the function: the address is announced all the same.
  vm.note_write_failure(REMOTE_DESKTOP_FILENAME,
                        vm.os().replace_file(REMOTE_DESKTOP_FILENAME, text));
  client.announce_remote_desktop_addr(std::string(LOOPBACK_HOST) + ":" +
                                      std::to_string(vm.state.remote_desktop_port));
}
