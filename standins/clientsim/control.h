// The control channel of a running "clientsim run": a Unix stream socket "clientsim.sock" in the
// slot, so that "clientsim status|suspend|resume|quit|abort SLOT" from another terminal reaches
// the client that runs the slot's task.
//
// The socket file is readable and writable by its owner only, and the server answers only peers
// of its own user (SO_PEERCRED). One connection carries one request line ("suspend\n") and gets
// one reply back ("ok ...\n" or "error ...\n", or a status document for "status"), then closes.
#pragma once

#include <string>

constexpr const char* kControlSocketName = "clientsim.sock";

class CONTROL_SERVER {
 public:
  CONTROL_SERVER() = default;
  ~CONTROL_SERVER();
  CONTROL_SERVER(const CONTROL_SERVER&) = delete;
  CONTROL_SERVER& operator=(const CONTROL_SERVER&) = delete;

  // Locks the slot (an flock on its directory, held until close()) and listens on its socket.
  // A slot another clientsim holds, even one still starting, is refused: -1 and error say so.
  // A socket file left by a client that is gone is replaced.
  int open(const std::string& slot, std::string& error);
  // The listening descriptor (for poll), or -1.
  int fd() const { return fd_; }
  // Takes one waiting connection, if any, and reads its request line (waiting at most a second
  // for it). True with request filled and the connection kept for reply().
  bool accept_request(std::string& request);
  // Sends the reply to the connection accept_request took, and closes it.
  void reply(const std::string& text);
  // Stops listening and removes the socket file.
  void close();

 private:
  int fd_ = -1;
  int conn_ = -1;
  int lock_fd_ = -1;  // the slot directory, flocked
  std::string path_;
};

// Sends request to the client running the slot and puts its reply into reply. 0; -1 when no
// clientsim runs the slot (no socket, or nobody answers), with error saying why.
int control_request(const std::string& slot, const std::string& request, std::string& reply,
                    std::string& error, double timeout_s = 5);
