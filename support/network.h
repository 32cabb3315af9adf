// Sockets: a close-on-exec stream socket, and a free TCP port. Any thread.

#ifndef SUPPORT_NETWORK_H_
#define SUPPORT_NETWORK_H_

// fd := a new stream socket of the family (AF_INET, ...), close-on-exec. 0; on failure prints
// the system's error after "socket" to standard error and returns -153 (ERR_SOCKET).
int keldo_socket(int& fd, int family);

// port := a TCP port that is free at this moment, chosen by the system for a socket bound to
// 0.0.0.0 when any_address, else to 127.0.0.1 only. The socket is closed before returning,
// so the port is not reserved. 0, -153 (ERR_SOCKET) or -180 (ERR_BIND).
int keldo_get_port(bool any_address, int& port);

#endif  // SUPPORT_NETWORK_H_
