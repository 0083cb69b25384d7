#pragma once
#include <cstdint>
#include <optional>

// Who owns the far end of a loopback connection, in place of the kernel's answer (LoopbackPeer)
// and the look at this process's own sockets. The relay gives none; tests name the owner through
// one, as a test's own process plays the agent or another account.
// Ownership: borrowed; it outlives every check given it. Threads: request threads, any number.
class PeerAccountLookup {
 public:
  virtual ~PeerAccountLookup() = default;
  // The user ID that owns the peer of the connection `socket`, none when it has no owner that
  // could be the relay's client. May raise SocketError.
  virtual std::optional<std::uint32_t> PeerAccount(int socket) = 0;
};
