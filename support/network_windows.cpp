// Sockets on Windows (Winsock). The socket is a SOCKET handle; it is given back as an int,
// which holds every handle value Windows hands out. Winsock is started once, on first use,
// and never stopped (the process's end does that). The handle is made not inheritable, as
// close-on-exec is on POSIX.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "support/error_numbers.h"
#include "support/network.h"

namespace {

bool winsock_started() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

}  // namespace

int keldo_socket(int& fd, int family) {
  fd = -1;
  if (!winsock_started()) {
    fprintf(stderr, "socket: Winsock could not be started\n");
    return ERR_SOCKET;
  }
  SOCKET s = WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    fprintf(stderr, "socket: Winsock error %d\n", WSAGetLastError());
    return ERR_SOCKET;
  }
  fd = static_cast<int>(s);
  return 0;
}

int keldo_get_port(bool any_address, int& port) {
  int fd;
  int retval = keldo_socket(fd, AF_INET);
  if (retval) return retval;
  SOCKET s = static_cast<SOCKET>(fd);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(0);
  addr.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    closesocket(s);
    return ERR_BIND;
  }
  int addr_len = sizeof(addr);
  if (getsockname(s, reinterpret_cast<struct sockaddr*>(&addr), &addr_len) != 0) {
    closesocket(s);
    return ERR_BIND;
  }
  port = ntohs(addr.sin_port);
  closesocket(s);
  return 0;
}
