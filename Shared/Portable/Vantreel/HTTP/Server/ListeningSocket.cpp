#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/BindAddressList.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/PortUse.h"
#include "Shared/Portable/Vantreel/Platform/SocketAddress.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Service/ConsoleLines.h"
#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

constexpr std::int64_t kRetryMicroseconds = 30'000'000;

// "127.0.0.1", "[::]".
std::string Shown(const IPAddress& address) {
  const std::string text(IPAddress::Format(address).Text().View());
  return address.IsIPv6() ? "[" + text + "]" : text;
}

// Why the server could not listen on an address, with the system's words and what to do, for the
// failure being handled: one sentence after "Can't listen on address [...]: ". `inUse` is set for a
// port that another socket holds, which the system's tables of sockets tell apart: a listener or a
// connection of another program, or connections closed lately that linger in TIME-WAIT.
std::string ListenAdvice(const IPAddress& address, std::uint32_t port, bool& inUse) {
  const std::string portText = std::to_string(port);
  std::uint32_t code = 0;
  try {
    throw;
  } catch (const SocketAddrInUse&) {
    code = EADDRINUSE;
  } catch (const SocketError& error) {
    code = error.Code();
  } catch (...) {
    // Not a socket call's: its description is all there is to say.
    return "the relay cannot listen on port " + portText + " (" +
           DescribeCurrentException().Text().StdString() + "): check " + kBindAddressListSetting +
           " and " + kPortNumberSetting + ".";
  }
  const std::string words = WindowsErrorText(code).Text().StdString();
  switch (code) {
    case EADDRINUSE:
      inUse = true;
      if (FindPortUse(address, static_cast<std::uint16_t>(port)) == PortUse::kLingering) {
        return "port " + portText + " is held by connections that closed lately and linger in " +
               "TIME-WAIT, which the system keeps up to a minute (" + words +
               "): they end by themselves, and the relay listens at its next try after.";
      }
      return "port " + portText + " is taken by another program (" + words +
             "): stop it, or give this relay another port in " + kPortNumberSetting + ".";
    case EADDRNOTAVAIL:
      return "it is not an address of this machine (" + words + "): correct " +
             kBindAddressListSetting + ", or empty it to listen on every address.";
    case EACCES:
    case EPERM:
      return "port " + portText + " is not open to this account (" + words +
             "): run the relay as root, or give it a port from 1024 up in " + kPortNumberSetting +
             ".";
    default:
      return "the relay cannot listen on port " + portText + " (" + words + "): check " +
             kBindAddressListSetting + " and " + kPortNumberSetting + ".";
  }
}

// One try to open the sockets: what went wrong (the address list's refused pieces, each its line
// and its advice, both logged on "critical" as the list is read; then one line for each address
// that could not be opened, not logged yet) and whether a port was taken.
struct OpenTry {
  std::vector<std::string> refusals;
  std::vector<std::string> failures;
  bool addressInUse = false;
  // The sentence of a list that names no address at all, which no later try can mend; not among
  // the failures, nor logged yet.
  std::string noAddress;

  bool operator==(const OpenTry&) const = default;
};

// OpenListeningSockets, with what went wrong in `failed`.
bool OpenListeningSockets(const HTTPServerConfiguration& configuration,
                          ListeningSocketList& sockets, OpenTry& failed) {
  std::vector<BindAddressRefusal> refusals;
  const std::vector<IPAddress> addresses =
      ParseBindAddressList(configuration.BindAddressList, &refusals);
  for (const BindAddressRefusal& refusal : refusals) {
    if (!refusal.advice.empty()) {
      failed.refusals.push_back(refusal.line);
      failed.refusals.push_back(refusal.advice);
    }
  }
  if (addresses.empty()) {
    failed.noAddress = std::string(kBindAddressListSetting) + " (\"" +
                       configuration.BindAddressList.Text().StdString() +
                       "\") names no address to listen on: correct it, or empty it to listen on "
                       "every address.";
  }
  for (const IPAddress& address : addresses) {
    try {
      if (IsLogEnabled(kDebugChannel)) {
        LogMessage(kDebugChannel) << "Opening socket with IP address: "
                                  << IPAddress::Format(address);
      }
      sockets.push_back(std::make_unique<ListeningSocket>(address, configuration));
    } catch (const std::exception&) {
      failed.failures.push_back(
          "Can't listen on address [" + std::string(IPAddress::Format(address).Text().View()) +
          "]: " + ListenAdvice(address, configuration.PortNumber, failed.addressInUse));
    }
  }
  return !sockets.empty();
}

// "Listening on 127.0.0.1:52311 (HTTP and HTTPS)", "Listening on [::]:52311 (...)".
std::string ListeningLine(const ListeningSocket& socket,
                          const HTTPServerConfiguration& configuration) {
  const char* const protocols = configuration.AllowSSLMixedMode ? "HTTP and HTTPS"
                                : configuration.UseSSLFlag      ? "HTTPS"
                                                                : "HTTP";
  return "Listening on " + Shown(socket.Address()) + ":" + std::to_string(socket.Port()) + " (" +
         protocols + ")";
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

std::vector<ListeningEndpoint> ListeningEndpointsOf(const ListeningSocketList& sockets) {
  std::vector<ListeningEndpoint> endpoints;
  for (const std::unique_ptr<ListeningSocket>& socket : sockets) {
    endpoints.push_back({socket->Address(), socket->Port()});
  }
  return endpoints;
}

bool OpenListeningSockets(const HTTPServerConfiguration& configuration,
                          ListeningSocketList& sockets) {
  OpenTry failed;
  const bool opened = OpenListeningSockets(configuration, sockets, failed);
  for (const std::string& failure : failed.failures) {
    LogLine(kCriticalChannel, UText<UTF8>(failure));
  }
  if (!failed.noAddress.empty()) {
    LogLine(kCriticalChannel, UText<UTF8>(failed.noAddress));
  }
  return opened;
}

bool StartHTTPServer(const HTTPServerConfiguration& configuration, const Event& stopEvent,
                     ListeningSocketList& sockets, ConsoleLines* console) {
  // What the try before found wrong: a try that finds the same says nothing.
  std::optional<OpenTry> before;
  for (;;) {
    OpenTry failed;
    if (OpenListeningSockets(configuration, sockets, failed)) {
      // A partly usable address list: what was left out is said once.
      for (const std::string& refusal : failed.refusals) {
        Print(console, refusal);
      }
      for (const std::string& failure : failed.failures) {
        LogLine(kCriticalChannel, UText<UTF8>(failure));
        Print(console, failure);
      }
      for (const std::unique_ptr<ListeningSocket>& socket : sockets) {
        const std::string line = ListeningLine(*socket, configuration);
        LogLine(kCriticalChannel, UText<UTF8>(line));
        Print(console, line);
      }
      return true;
    }
    if (!failed.noAddress.empty()) {
      // The refused pieces of the list go to the console; the sentence is the failure's own, which
      // the caller reports where it reports the start's end.
      for (const std::string& refusal : failed.refusals) {
        Print(console, refusal);
      }
      throw NoAddressToListenOn(UText<UTF8>(failed.noAddress));
    }
    if (failed != before) {
      // One line for the try and the tries after it while they fail alike.
      std::string line = (failed.addressInUse
                              ? "Unable to start http server: socket may already be in use on port "
                              : "Unable to start http server on port ") +
                         std::to_string(configuration.PortNumber) + ", next retry in " +
                         std::to_string(kRetryMicroseconds / 1'000'000) +
                         " seconds and every " + std::to_string(kRetryMicroseconds / 1'000'000) +
                         " seconds until it listens.";
      for (const std::string& failure : failed.failures) {
        line += " " + failure;
      }
      for (const std::string& refusal : failed.refusals) {
        Print(console, refusal);
      }
      LogLine(kCriticalChannel, UText<UTF8>(line));
      Print(console, line);
      before = std::move(failed);
    }
    if (stopEvent.WaitUntil(CurrentClock().DeadlineAfter(kRetryMicroseconds))) {
      return false;
    }
  }
}
