// Messages the client writes into the shared-memory block: any 1024 bytes in a channel
// (terminated or not), then the heartbeat reader and the process-control reader on what the
// channel hands out. Control actions stay off, so quit and abort only set flags.

#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "runtime/app_ipc.h"
#include "runtime/keldo_api.h"
#include "runtime/keldo_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SHARED_MEM shm;
  static APP_CLIENT_SHM handle;
  handle.shm = &shm;
  app_client_shm = &handle;
  keldo_rt::state.options.act_on_control = 0;
  keldo_rt::state.options.manage_descendants = 0;

  // Raw channel bytes, as a faulty or hostile peer could leave them.
  memset(&shm.heartbeat, 0, sizeof(shm.heartbeat));
  memcpy(shm.heartbeat.buf, data, size < MSG_CHANNEL_SIZE ? size : MSG_CHANNEL_SIZE);
  shm.heartbeat.buf[0] = 1;
  keldo_rt::handle_heartbeat_msg();
  if (shm.heartbeat.has_msg()) abort();

  memset(&shm.process_control, 0, sizeof(shm.process_control));
  memcpy(shm.process_control.buf, data, size < MSG_CHANNEL_SIZE ? size : MSG_CHANNEL_SIZE);
  shm.process_control.buf[0] = 1;
  char msg[MSG_CHANNEL_SIZE];
  if (shm.process_control.get_msg(msg)) {
    if (strlen(msg) > MSG_CHANNEL_MAX_TEXT) abort();
    keldo_rt::handle_process_control_msg(msg);
  }
  return 0;
}
