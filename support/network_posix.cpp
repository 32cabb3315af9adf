// Sockets on POSIX.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/error_numbers.h"
#include "support/network.h"

int keldo_socket(int& fd, int family) {
  // Close-on-exec from the start, so no child process (the hypervisor's tools) inherits it.
  fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    return ERR_SOCKET;
  }
  return 0;
}

int keldo_get_port(bool any_address, int& port) {
  int fd;
  int retval = keldo_socket(fd, AF_INET);
  // Nothing is open yet after a failed keldo_socket, so nothing needs closing here.
  if (retval) return retval;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  // Port 0 makes bind pick a free port itself.
  addr.sin_port = htons(0);
  addr.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return ERR_BIND;
  }
  // bind leaves addr with port 0, so getsockname is what tells the port picked. Its failure also
  // counts as ERR_BIND and leaves the caller's port unchanged.
  socklen_t addr_len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &addr_len) != 0) {
    close(fd);
    return ERR_BIND;
  }
  port = ntohs(addr.sin_port);
  close(fd);
  return 0;
}
