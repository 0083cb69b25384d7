#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"

#include <sys/socket.h>

#include <cerrno>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

SocketError::SocketError(std::uint32_t code)
    : ExceptionPL(FormatText("Socket Error: {error}", Windows::Error(code).Message())),
      code_(code) {}

void RaiseSocketError(std::uint32_t code) {
  switch (code) {
    case EINTR:
    case EINPROGRESS:
      throw SocketBusyError();
    case EMFILE:
      throw SocketFileLimit();
    case EADDRINUSE:
      throw SocketAddrInUse();
    default:
      throw SocketError(code);
  }
}

void RaiseLastSocketError() { RaiseSocketError(static_cast<std::uint32_t>(errno)); }

std::size_t SocketSend(int socket, ConstByteRange& range, int flags) {
  const ssize_t sent = ::send(socket, range.begin, range.Length(), flags | MSG_NOSIGNAL);
  if (sent < 0) {
    RaiseLastSocketError();
  }
  range.begin += sent;
  return static_cast<std::size_t>(sent);
}

std::int32_t ParseIPCommunicationFamily(UText<UTF8> text) {
  if (TextEqualsIgnoringCase(text, "Ipv6ThenIpv4")) {
    return 1;
  }
  if (TextEqualsIgnoringCase(text, "OnlyIpv4")) {
    return 3;
  }
  return 0;
}
