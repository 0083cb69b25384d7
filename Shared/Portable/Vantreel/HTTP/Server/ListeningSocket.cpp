#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/BindAddressList.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/SocketAddress.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Service/ConsoleLines.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

constexpr std::int64_t kRetryMicroseconds = 30'000'000;

// OpenListeningSockets, with the line of each address that could not be opened in `failures`.
bool OpenListeningSockets(const HTTPServerConfiguration& configuration,
                          ListeningSocketList& sockets, std::vector<std::string>& failures) {
  for (const IPAddress& address : ParseBindAddressList(configuration.BindAddressList)) {
    try {
      if (IsLogEnabled(kDebugChannel)) {
        LogMessage(kDebugChannel) << "Opening socket with IP address: "
                                  << IPAddress::Format(address);
      }
      sockets.push_back(std::make_unique<ListeningSocket>(address, configuration));
    } catch (const std::exception&) {
      failures.push_back("Can't listen on address [" +
                         std::string(IPAddress::Format(address).Text().View()) +
                         "]: " + DescribeCurrentException().Text().StdString());
      if (IsLogEnabled(kCriticalChannel)) {
        LogMessage(kCriticalChannel) << UText<UTF8>(failures.back());
      }
    }
  }
  return !sockets.empty();
}

// "Listening on 127.0.0.1:52311 (HTTP and HTTPS)", "Listening on [::]:52311 (...)".
std::string ListeningLine(const ListeningSocket& socket,
                          const HTTPServerConfiguration& configuration) {
  const std::string address(IPAddress::Format(socket.Address()).Text().View());
  const char* const protocols = configuration.AllowSSLMixedMode ? "HTTP and HTTPS"
                                : configuration.UseSSLFlag      ? "HTTPS"
                                                                : "HTTP";
  return "Listening on " + (socket.Address().IsIPv6() ? "[" + address + "]" : address) + ":" +
         std::to_string(socket.Port()) + " (" + protocols + ")";
}

void Print(ConsoleLines* console, const std::string& line) {
  if (console != nullptr) {
    console->PrintLine(UText<UTF8>(line));
  }
}

}  // namespace

ListeningSocket::ListeningSocket(const IPAddress& address,
                                 const HTTPServerConfiguration& configuration)
    : address_(address), configuration_(configuration) {
  const bool dualStack = IsDualStack();
  const SocketAddress native(address, static_cast<std::uint16_t>(configuration.PortNumber),
                             dualStack);
  HandleHolder socket = CreateStreamSocket(native.Family(), SOCK_STREAM, IPPROTO_TCP);
  if (native.Family() == AF_INET6 && dualStack) {
    const bool ipv6Only = !address.IsZero() && !native.IsMapped();
    SetSocketOption(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, ipv6Only ? 1 : 0);
  }
  SetSocketOption(socket.Get(), SOL_SOCKET, SO_REUSEADDR, 1);
  // Each answer's last segment leaves at once, not after the client's delayed ACK.
  SetSocketOption(socket.Get(), IPPROTO_TCP, TCP_NODELAY, 1);
  SetNonBlocking(socket.Get());
  SocketBind(socket.Get(), native);
  SocketListen(socket.Get(), INT_MAX);
  socket_ = std::move(socket);
}

AcceptedSocket ListeningSocket::Accept(SSL_CTX* tlsContext) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  HandleHolder accepted(RetryOnInterrupt([&] {
    return ::accept4(socket_.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
  }));
  if (accepted.IsEmpty()) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return AcceptedSocket();
    }
    RaiseLastSocketError();
  }
  IPAddress address = IPAddress::FromSocketAddress(reinterpret_cast<const sockaddr&>(peer));
  address.UnmapIPv4();
  return AcceptedSocket(std::move(accepted), tlsContext, address, configuration_);
}

std::uint16_t ListeningSocket::Port() const {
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
  std::vector<std::string> failures;
  return OpenListeningSockets(configuration, sockets, failures);
}

bool StartHTTPServer(const HTTPServerConfiguration& configuration, const Event& stopEvent,
                     ListeningSocketList& sockets, ConsoleLines* console) {
  // The failures of the try before, which the console has seen.
  std::vector<std::string> shown;
  for (bool first = true;; first = false) {
    std::vector<std::string> failures;
    if (OpenListeningSockets(configuration, sockets, failures)) {
      for (const std::unique_ptr<ListeningSocket>& socket : sockets) {
        const std::string line = ListeningLine(*socket, configuration);
        LogLine(kCriticalChannel, UText<UTF8>(line));
        Print(console, line);
      }
      return true;
    }
    const std::string line = "Unable to start http server: socket may already be in use on port " +
                             std::to_string(configuration.PortNumber) + ", next retry in " +
                             std::to_string(kRetryMicroseconds / 1'000'000) + " seconds";
    LogLine(kCriticalChannel, UText<UTF8>(line));
    if (first || failures != shown) {
      for (const std::string& failure : failures) {
        Print(console, failure);
      }
      Print(console, line);
      shown = std::move(failures);
    }
    if (stopEvent.WaitUntil(CurrentClock().DeadlineAfter(kRetryMicroseconds))) {
      return false;
    }
  }
}
