// The control channel between VBoxManage and a VM process: a Unix stream socket in the
// machine folder (mode 0600, peers of another user refused). One request line per
// connection; the reply is "ok" or "error <hex code> <message>" on the first line, then data.
#ifndef STANDINS_VBOXSIM_CONTROL_H_
#define STANDINS_VBOXSIM_CONTROL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vboxsim {

struct ControlReply {
  bool ok = false;
  uint32_t code = 0;
  std::string message;  // error text
  std::string data;     // lines after the first
};

// Sends `request` and waits up to timeout_s for the whole reply. False when the VM process
// cannot be reached or does not answer in time.
bool ControlCall(const std::string& socket_path, std::string_view request, ControlReply* reply,
                 double timeout_s);

// Binds and listens on the socket (replacing a stale one). Returns the descriptor, or -1.
int ControlListen(const std::string& socket_path);

// Reads one request line from an accepted connection (bounded, with a time-out); false when
// the peer is not our user or sent nothing usable.
bool ControlReadRequest(int fd, std::string* request);
void ControlWriteReply(int fd, const ControlReply& reply);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_CONTROL_H_
