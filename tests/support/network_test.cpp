#include "support/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/error_numbers.h"

namespace {

// Whether a fresh socket can bind the port on the address (and listen on it).
bool can_bind(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, address, &addr.sin_addr);
  bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 &&
            listen(fd, 1) == 0;
  close(fd);
  return ok;
}

TEST(Network, GetPortGivesAFreePortAndHoldsNothing) {
  for (bool any : {false, true}) {
    int port = 0;
    ASSERT_EQ(keldo_get_port(any, port), 0);
    EXPECT_GT(port, 0);
    EXPECT_LT(port, 65536);
    // The socket is closed: the port can be taken at once, on every address.
    EXPECT_TRUE(can_bind("127.0.0.1", port)) << port;
    EXPECT_TRUE(can_bind("0.0.0.0", port)) << port;
  }
}

TEST(Network, SocketIsCloseOnExecAndReportsFailure) {
  int fd = -1;
  ASSERT_EQ(keldo_socket(fd, AF_INET), 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  testing::internal::CaptureStderr();
  EXPECT_EQ(keldo_socket(fd, 12345), ERR_SOCKET);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("socket: ", 0), 0u);
}

}  // namespace
