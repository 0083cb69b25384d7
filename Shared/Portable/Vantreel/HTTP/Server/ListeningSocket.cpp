#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <exception>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/BindAddressList.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/SocketAddress.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

constexpr std::int64_t kRetryMicroseconds = 30'000'000;

}  // namespace

ListeningSocket::ListeningSocket(const IPAddress& address,
                                 const HTTPServerConfiguration& configuration)
    : configuration_(configuration) {
  const bool dualStack = IsDualStack();
  const SocketAddress native(address, static_cast<std::uint16_t>(configuration.PortNumber),
                             dualStack);
  HandleHolder socket = CreateStreamSocket(native.Family(), SOCK_STREAM, IPPROTO_TCP);
  if (native.Family() == AF_INET6 && dualStack) {
    const bool ipv6Only = !address.IsZero() && !native.IsMapped();
    SetSocketOption(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, ipv6Only ? 1 : 0);
  }
  SetSocketOption(socket.Get(), SOL_SOCKET, SO_REUSEADDR, 1);
  SetNonBlocking(socket.Get());
  SocketBind(socket.Get(), native);
  SocketListen(socket.Get(), INT_MAX);
  socket_ = std::move(socket);
}

AcceptedSocket ListeningSocket::Accept(SSL_CTX* tlsContext) {
  sockaddr_storage peer{};
  HandleHolder accepted = SocketAccept(socket_.Get(), peer);
  IPAddress address = IPAddress::FromSocketAddress(reinterpret_cast<const sockaddr&>(peer));
  address.UnmapIPv4();
  return AcceptedSocket(std::move(accepted), tlsContext, address, configuration_);
}

std::uint16_t ListeningSocket::PortForTest() const {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  CheckSocketResult(::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&bound), &length));
  const in_port_t port = bound.ss_family == AF_INET6
                             ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                             : reinterpret_cast<const sockaddr_in&>(bound).sin_port;
  return ntohs(port);
}

bool OpenListeningSockets(const HTTPServerConfiguration& configuration,
                          ListeningSocketList& sockets) {
  for (const IPAddress& address : ParseBindAddressList(configuration.BindAddressList)) {
    try {
      if (IsLogEnabled(kDebugChannel)) {
        LogMessage(kDebugChannel) << "Opening socket with IP address: "
                                  << IPAddress::Format(address);
      }
      sockets.push_back(std::make_unique<ListeningSocket>(address, configuration));
    } catch (const std::exception&) {
      if (IsLogEnabled(kCriticalChannel)) {
        LogMessage(kCriticalChannel) << "Can't listen on address [" << IPAddress::Format(address)
                                     << "]: " << DescribeCurrentException();
      }
    }
  }
  return !sockets.empty();
}

bool StartHTTPServer(const HTTPServerConfiguration& configuration, const Event& stopEvent,
                     ListeningSocketList& sockets) {
  for (;;) {
    if (OpenListeningSockets(configuration, sockets)) {
      return true;
    }
    if (IsLogEnabled(kCriticalChannel)) {
      LogMessage(kCriticalChannel)
          << "Unable to start http server: socket may already be in use on port "
          << configuration.PortNumber << ", next retry in " << kRetryMicroseconds / 1'000'000
          << " seconds";
    }
    if (stopEvent.WaitUntil(CurrentClock().DeadlineAfter(kRetryMicroseconds))) {
      return false;
    }
  }
}
