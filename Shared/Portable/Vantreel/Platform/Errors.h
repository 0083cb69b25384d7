#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the platform layer. A failing system call raises Windows::Error
// (Exceptions/WindowsError.h) with its errno: a child process that cannot be started (2 for a
// missing program), a library that cannot be loaded (ELIBACC, 79), a registry key that cannot be
// opened (2 when missing), and data protection: EBADMSG (74) for a protected blob that is damaged,
// of another version, protected with other entropy or under another machine key, and for a
// machine key file of the wrong length.

namespace Windows {
// A registry string value holds no bytes at all (its message is the class name).
class RegistryValueIsEmpty : public DebuggableException {};
// A registry value read as a string is of another type than REG_SZ (its message is the class name).
class WrongRegistryType : public DebuggableException {};
}  // namespace Windows

// A loaded library could not be released (dlclose failed).
class FreeLibraryFailed : public DebuggableException {};

// The socket failures (SocketCalls.h chooses the class from the errno value). Their messages are
// the class names, except SocketError's.

// A socket call failed with an errno value that has no class of its own: "Socket Error: " and the
// system's words for the code ("Socket Error: Connection reset by peer (errno 104)").
class SocketError : public ExceptionPL {
 public:
  explicit SocketError(std::uint32_t code);
  std::uint32_t Code() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};
// A socket call was interrupted (EINTR) or is still in progress (EINPROGRESS).
class SocketBusyError : public DebuggableException {};
// The process or the system has no descriptor left for a socket (EMFILE, ENFILE).
class SocketFileLimit : public DebuggableException {};
// The address to bind is in use (EADDRINUSE); expected while another process holds the port. Its
// message is the system's words for EADDRINUSE.
class SocketAddrInUse : public NonDumpableExceptionPL {
 public:
  SocketAddrInUse();
};
// The peer closed the connection (a TLS session ended by the peer, a plain connection at its end:
// SocketReceive at the end of the stream).
class SocketClosedError : public DebuggableException {};
