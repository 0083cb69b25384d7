/*
 * Wraps the Linux socket calls so that a failure becomes an exception chosen by its errno value,
 * except where the caller is meant to carry on: a would-block answer in sending or receiving is a
 * count of 0, CreateSocket leaves its reason in errno, and the two byte counters answer an empty
 * optional. Waiting goes through CurrentClock(), and an error seen while waiting for one socket
 * counts as readiness, which leaves the raising to the send or receive that follows.
 */
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"
#include "Shared/Portable/Vantreel/Platform/SocketAddress.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// One poll of one socket for the events; an error, a hang-up or a closed descriptor is ready too.
bool WaitForSocket(int socket, short events, std::int64_t timeoutMicroseconds) {
  pollfd entry{};
  entry.fd = socket;
  entry.events = events;
  Clock& clock = CurrentClock();
  // The wait stands before the test of the number, so that a socket of -1, which poll skips, still
  // uses up the time-out before the answer is false.
  if (clock.PollUntil(&entry, 1, clock.DeadlineAfter(timeoutMicroseconds)) <= 0 || socket < 0) {
    return false;
  }
  return (entry.revents & (events | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace

SocketError::SocketError(std::uint32_t code)
    : ExceptionPL(FormatText("Socket Error: {error}", Windows::Error(code).Message())),
      code_(code) {}

SocketAddrInUse::SocketAddrInUse() : NonDumpableExceptionPL(SystemErrorWords(EADDRINUSE)) {}

// EAGAIN has no case of its own and would end as a SocketError, which is why SocketSend and
// SocketReceive look for it before they raise.
void RaiseSocketError(std::uint32_t code) {
  switch (code) {
    case EINTR:
    case EINPROGRESS:
      throw SocketBusyError();
    case EMFILE:
    case ENFILE:
      throw SocketFileLimit();
    case EADDRINUSE:
      throw SocketAddrInUse();
    default:
      throw SocketError(code);
  }
}

// Call it directly after the failed call: anything run in between may overwrite errno and so
// change the class that is raised.
void RaiseLastSocketError() { RaiseSocketError(static_cast<std::uint32_t>(errno)); }

int CheckSocketResult(int result) {
  if (result == -1) {
    RaiseLastSocketError();
  }
  return result;
}

std::size_t SocketSend(int socket, ConstByteRange& range, int flags) {
  const ssize_t sent = RetryOnInterrupt(
      [&] { return ::send(socket, range.begin, range.Length(), flags | MSG_NOSIGNAL); });
  if (sent < 0) {
    if (IsWouldBlock(errno)) {
      return 0;
    }
    RaiseLastSocketError();
  }
  // A short send leaves the rest in the range: with 400 of 1000 bytes taken, the next call goes on
  // with the other 600.
  range.begin += sent;
  return static_cast<std::size_t>(sent);
}

std::size_t SocketReceive(int socket, MutableByteRange& room, int flags) {
  // recv with no room answers 0 on a stream, which the test below would take for the peer's end,
  // so a full room returns before the call.
  if (room.IsFull()) {
    return 0;
  }
  const ssize_t received =
      RetryOnInterrupt([&] { return ::recv(socket, room.position, room.Length(), flags); });
  if (received < 0) {
    if (IsWouldBlock(errno)) {
      return 0;
    }
    RaiseLastSocketError();
  }
  if (received == 0) {
    throw SocketClosedError();
  }
  room.position += received;
  return static_cast<std::size_t>(received);
}

HandleHolder CreateSocket(int family, std::int64_t timeoutMicroseconds, int type, int protocol,
                          bool dualStackWish) noexcept {
  const SocketSystem& system = SocketSystem::Instance();
  if (!system.IsStarted()) {
    errno = ENETDOWN;
    return HandleHolder();
  }
  if (system.ProtocolCount(family, protocol, type) == 0) {
    errno = EAFNOSUPPORT;
    return HandleHolder();
  }
  const bool dualStack = dualStackWish && system.IsDualStack();
  if (dualStack) {
    family = AF_INET6;
  }
  HandleHolder socket(::socket(family, type | SOCK_CLOEXEC, protocol));
  if (socket.IsEmpty()) {
    return socket;
  }
  // Option calls that fail may overwrite errno; the value is put back at the end so that their
  // ignored failures leave no trace for the caller.
  const int savedErrno = errno;
  if (timeoutMicroseconds > 0) {
    // 1,500,700 microseconds become 1500 milliseconds, so tv_sec is 1 and tv_usec 500000; the odd
    // 700 are dropped.
    const std::int64_t milliseconds = timeoutMicroseconds / 1000;
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
    timeout.tv_usec = static_cast<suseconds_t>(milliseconds % 1000 * 1000);
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // IPV6_V6ONLY can only be changed before the socket is bound, so it is turned off here, before
  // the caller gets the socket.
  if (dualStack) {
    const int off = 0;
    ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  errno = savedErrno;
  return socket;
}

HandleHolder CreateStreamSocket(int family, int type, int protocol) {
  HandleHolder socket(::socket(family, type | SOCK_CLOEXEC, protocol));
  if (socket.IsEmpty()) {
    RaiseLastSocketError();
  }
  return socket;
}

HandleHolder SocketAccept(int listeningSocket, sockaddr_storage& peer) {
  socklen_t length = sizeof peer;
  HandleHolder accepted(RetryOnInterrupt([&] {
    return ::accept4(listeningSocket, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
  }));
  // A non-blocking listener with no connection waiting ends here too: EAGAIN is raised as a
  // SocketError, not answered as an empty holder.
  if (accepted.IsEmpty()) {
    RaiseLastSocketError();
  }
  return accepted;
}

void SocketBind(int socket, const SocketAddress& address) {
  if (!address.IsValid()) {
    RaiseSocketError(EINVAL);
  }
  CheckSocketResult(::bind(socket, address.Address(), address.Length()));
}

void SocketListen(int socket, int backlog) { CheckSocketResult(::listen(socket, backlog)); }

void SetSocketOption(int socket, int level, int option, std::int32_t value) {
  const int native = value;
  CheckSocketResult(::setsockopt(socket, level, option, &native, sizeof native));
}

void SetNonBlocking(int socket) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
  const int flags = CheckSocketResult(::fcntl(socket, F_GETFL));
  CheckSocketResult(::fcntl(socket, F_SETFL, flags | O_NONBLOCK));
}

void SetLingerOption(int socket) {
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  CheckSocketResult(::setsockopt(socket, SOL_SOCKET, SO_LINGER, &option, sizeof option));
}

std::optional<std::uint64_t> SocketBytesAcknowledged(int socket) noexcept {
  tcp_info info{};
  socklen_t length = sizeof info;
  // The kernel puts the size it wrote in length. A shorter answer would leave the field at its
  // initial 0 and look like nothing acknowledged, so the length has to reach the field's end.
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

std::optional<std::uint64_t> SocketBytesUnacknowledged(int socket) noexcept {
  int held = 0;
  if (::ioctl(socket, SIOCOUTQ, &held) != 0 || held < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(held);
}

void SocketShutdown(int socket, int how) {
  const int native = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  CheckSocketResult(::shutdown(socket, native));
}

void CloseSocket(HandleHolder& socket) {
  if (const std::uint32_t error = socket.Close()) {
    RaiseSocketError(error);
  }
}

void CloseSocketQuietly(HandleHolder& socket) noexcept { socket.Reset(); }

int SocketSelect(pollfd* entries, std::size_t count, std::int64_t timeoutMicroseconds) {
  Clock& clock = CurrentClock();
  bool anySocket = false;
  // Looks only for one entry with a descriptor; poll skips the negative ones, so without any a
  // wait with no deadline would never end.
  for (std::size_t i = 0; i < count && !anySocket; ++i) {
    anySocket = entries[i].fd >= 0;
  }
  if (!anySocket) {
    clock.Sleep(timeoutMicroseconds);
    return 0;
  }
  const std::int64_t deadline =
      timeoutMicroseconds < 0 ? Clock::kNoDeadline : clock.DeadlineAfter(timeoutMicroseconds);
  return clock.PollUntil(entries, count, deadline);
}

bool WaitReadable(int socket, std::int64_t timeoutMicroseconds) {
  return WaitForSocket(socket, POLLIN, timeoutMicroseconds);
}

bool WaitWritable(int socket, std::int64_t timeoutMicroseconds) {
  return WaitForSocket(socket, POLLOUT, timeoutMicroseconds);
}

std::int32_t ParseIPCommunicationFamily(UText<UTF8> text) {
  if (TextEqualsIgnoringCase(text, "Ipv6ThenIpv4")) {
    return 1;
  }
  if (TextEqualsIgnoringCase(text, "OnlyIpv4")) {
    return 3;
  }
  // A misspelt setting is not reported; it gives the same 0 as an empty one.
  return 0;
}
