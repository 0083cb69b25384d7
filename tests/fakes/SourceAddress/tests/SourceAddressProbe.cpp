// Connects over TCP to the IPv4 address and port of its arguments, sends one byte and exits 0, or
// exits 2 when the connection fails: the preloaded library's subject in its test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

int main(int argc, char** argv) {
  if (argc != 3) {
    return 3;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    return 3;
  }
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return 2;
  }
  static_cast<void>(send(socket, "x", 1, MSG_NOSIGNAL));
  close(socket);
  return 0;
}
