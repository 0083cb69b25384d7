// Preloaded into a relay of a test tree (LD_PRELOAD): every TCP connection over IPv4 to a loopback
// address from a socket not yet bound leaves from the address that VYD_TEST_SOURCE_ADDRESS names,
// so that the peer it reaches tells the relays of one machine apart by address. Without the
// variable, or for any other socket or destination, connect is the C library's. A bind that fails
// fails the connect with its errno (a test sees it rather than a connection from 127.0.0.1).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

namespace {

using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);

ConnectFunction RealConnect() {
  static const ConnectFunction real =
      reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "connect"));
  return real;
}

bool IsLoopbackDestination(const sockaddr* address, socklen_t length) {
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sockaddr_in)) ||
      address->sa_family != AF_INET) {
    return false;
  }
  const auto* destination = reinterpret_cast<const sockaddr_in*>(address);
  return (ntohl(destination->sin_addr.s_addr) >> 24) == 127;
}

bool IsUnboundStreamSocket(int socket) {
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
    return false;
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  return getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0 &&
         bound.sin_family == AF_INET && bound.sin_port == 0 &&
         bound.sin_addr.s_addr == htonl(INADDR_ANY);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int connect(int socket, const sockaddr* address,
                                                              socklen_t length) {
  const char* source = getenv("VYD_TEST_SOURCE_ADDRESS");
  if (source != nullptr && IsLoopbackDestination(address, length) &&
      IsUnboundStreamSocket(socket)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &from.sin_addr) != 1) {
      errno = EINVAL;
      return -1;
    }
    const int noPort = 1;  // the port is chosen at connect, per destination
    setsockopt(socket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      return -1;
    }
  }
  return RealConnect()(socket, address, length);
}
