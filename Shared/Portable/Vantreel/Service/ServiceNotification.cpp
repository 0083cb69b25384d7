/*
 * Sends state messages to the service manager and detects whether one started the process, both
 * from environment variables read on each call. Each notification opens its own datagram socket,
 * so calls share no descriptor.
 */
#include "Shared/Portable/Vantreel/Service/ServiceNotification.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

bool NotifyServiceManager(UText<UTF8> state) noexcept {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName == nullptr || *socketName == '\0') {
    return true;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socketName);
  // Equality is refused too, which leaves room for a path's terminating zero.
  if (length >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, socketName, length);
  if (socketName[0] == '@') {
    address.sun_path[0] = '\0';
  }
  // A path counts its terminating zero, an abstract name does not, as the zero would become part
  // of the name: "/run/n" adds 7 to the offset, "@abc" adds 4.
  const socklen_t addressLength =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (socketName[0] != '@'));
  const HandleHolder descriptor(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (descriptor.IsEmpty()) {
    return false;
  }
  const ssize_t sent = RetryOnInterrupt([&] {
    return sendto(descriptor.Get(), state.begin(), state.Length(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), addressLength);
  });
  return sent == static_cast<ssize_t>(state.Length());
}

bool IsStartedByServiceManager() noexcept {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName != nullptr && *socketName != '\0') {
    return true;
  }
  const char* invocation = std::getenv("INVOCATION_ID");
  return invocation != nullptr && *invocation != '\0' && ::getppid() == 1;
}
