#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The socket calls that the HTTP client, the TLS connections and the server share, each turning a
// failure into the socket failure class of its errno value (Errors.h). Threads: any thread; errno
// is per thread, so a raise reads the calling thread's last error.

// Raises the class for an errno value: EINTR and EINPROGRESS SocketBusyError, EMFILE
// SocketFileLimit, EADDRINUSE SocketAddrInUse, any other SocketError with the code.
[[noreturn]] void RaiseSocketError(std::uint32_t code);
// RaiseSocketError with the calling thread's errno.
[[noreturn]] void RaiseLastSocketError();

// One send(2) of the range with the flags and MSG_NOSIGNAL (a peer that is gone gives EPIPE, never
// a signal): advances the range's begin by the bytes sent and answers their count, which may be
// fewer than the range holds. A failure raises as RaiseLastSocketError.
std::size_t SocketSend(int socket, ConstByteRange& range, int flags);

// The address-family preference of the setting "IPCommunicationFamily": 1 for "Ipv6ThenIpv4", 3
// for "OnlyIpv4" (ASCII case ignored), 0 for an empty or any other text.
std::int32_t ParseIPCommunicationFamily(UText<UTF8> text);
