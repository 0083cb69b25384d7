#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

struct pollfd;
class SocketAddress;

// The socket calls of the relay (the HTTP client's TLS connections, the server, the UDP
// notifications), each turning a failure into the socket failure class of its errno value
// (Errors.h). Every socket is made close-on-exec and owned by a HandleHolder from the moment it
// exists; accepted ones are non-blocking as well. Calls interrupted by a signal are repeated.
// Readiness waits are one poll(2) through the process's clock (Time/Clock.h), so descriptors
// above 1023 work and tests decide when a time-out comes due; time-outs are microseconds.
// Threads: any thread; errno is per thread, so a raise reads the calling thread's last error.

// Raises the class for an errno value: EINTR and EINPROGRESS SocketBusyError, EMFILE and ENFILE
// SocketFileLimit, EADDRINUSE SocketAddrInUse, any other SocketError with the code.
[[noreturn]] void RaiseSocketError(std::uint32_t code);
// RaiseSocketError with the calling thread's errno.
[[noreturn]] void RaiseLastSocketError();
// The result of a socket call, unless it is -1: then RaiseLastSocketError.
int CheckSocketResult(int result);

// One send(2) of the range with the flags and MSG_NOSIGNAL (a peer that is gone gives EPIPE, never
// a signal): advances the range's begin by the bytes sent and answers their count, which may be
// fewer than the range holds, and is 0 when a non-blocking socket has no room now (EAGAIN). Any
// other failure raises as RaiseLastSocketError.
std::size_t SocketSend(int socket, ConstByteRange& range, int flags);
// One recv(2) into the room with the flags (MSG_PEEK leaves the bytes in the socket): advances the
// room's position by the bytes received and answers their count; 0 when a non-blocking socket has
// nothing now (EAGAIN) or the room is full. The peer's end of the stream raises
// SocketClosedError; any other failure raises as RaiseLastSocketError.
std::size_t SocketReceive(int socket, MutableByteRange& room, int flags);

// A socket of the family, type and protocol for the UDP socket, or an empty holder with errno set
// (never raises): ENETDOWN before the socket system has started, EAFNOSUPPORT when its census
// lacks the family, type and protocol (SocketSystem.h). With the dual-stack wish on a dual-stack
// system the socket is AF_INET6 with IPV6_V6ONLY 0 whatever the family asked. A positive time-out
// becomes the send and receive time-outs in whole milliseconds. Option failures are ignored.
HandleHolder CreateSocket(int family, std::int64_t timeoutMicroseconds, int type, int protocol,
                          bool dualStackWish) noexcept;
// socket(2), raising on failure.
HandleHolder CreateStreamSocket(int family, int type, int protocol);
// accept4(2), the new socket close-on-exec and non-blocking; the peer's address lands in `peer`.
HandleHolder SocketAccept(int listeningSocket, sockaddr_storage& peer);
void SocketBind(int socket, const SocketAddress& address);
void SocketListen(int socket, int backlog);
// setsockopt(2) of a 32-bit value.
void SetSocketOption(int socket, int level, int option, std::int32_t value);
// O_NONBLOCK on.
void SetNonBlocking(int socket);
// SO_LINGER on with a zero time-out: closing the socket then resets the connection and discards
// what was not sent. The relay's server closes gracefully and never sets it.
void SetLingerOption(int socket);
// The bytes that the peer of a connected TCP socket has acknowledged since the connection began
// (TCP_INFO's tcpi_bytes_acked): what it took of everything this side sent, the bytes written
// less what the socket still holds (SIOCOUTQ), over TLS the records as they went. A peer's kernel
// acknowledges what its receive buffer takes, and that buffer only drains as fast as the peer
// reads, so the count follows the peer's reading once its buffer is full. 0 before anything was
// sent; empty when the socket cannot tell (not TCP, closed, a kernel before 4.1). Never raises.
std::optional<std::uint64_t> SocketBytesAcknowledged(int socket) noexcept;
// The bytes written on a connected TCP socket that its peer has not acknowledged yet (SIOCOUTQ):
// those the socket still holds, sent or not. 0 once the peer took everything written; empty when
// the descriptor cannot tell (not a socket, closed). Never raises.
std::optional<std::uint64_t> SocketBytesUnacknowledged(int socket) noexcept;
// shutdown(2): `how` 0 the receiving side, 1 the sending side, any other both.
void SocketShutdown(int socket, int how);
// Closes the held socket (nothing for an empty holder), raising close's failure; the holder is
// empty afterwards either way.
void CloseSocket(HandleHolder& socket);
// Closes the held socket, ignoring every failure.
void CloseSocketQuietly(HandleHolder& socket) noexcept;

// Waits until one of the entries is ready or the time-out passes and answers the number of ready
// entries (0 at the time-out); a negative time-out waits without limit. Entries of socket -1 are
// never ready. With no socket at all, it sleeps for the time-out and answers 0 (at once for a
// negative one). A failing poll raises Windows::Error.
int SocketSelect(pollfd* entries, std::size_t count, std::int64_t timeoutMicroseconds);
// One wait on one socket: true when it is readable (or writable) within the time-out. An error or
// hang-up counts as both, so that the caller's read or write meets it. A socket of -1 is never
// ready: the wait then takes the whole time-out.
bool WaitReadable(int socket, std::int64_t timeoutMicroseconds);
bool WaitWritable(int socket, std::int64_t timeoutMicroseconds);

// The address-family preference of the setting "IPCommunicationFamily": 1 for "Ipv6ThenIpv4", 3
// for "OnlyIpv4" (ASCII case ignored), 0 for an empty or any other text.
std::int32_t ParseIPCommunicationFamily(UText<UTF8> text);
