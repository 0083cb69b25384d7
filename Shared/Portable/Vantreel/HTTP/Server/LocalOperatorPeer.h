#pragma once

class AcceptedSocket;

// Tells whether the loopback peer of a connection is a socket of this very process: a request the
// relay made itself. Tests give one whose clients play other programs of the relay's machine.
class OwnPeerLookup {
 public:
  virtual ~OwnPeerLookup() = default;
  // Raises SocketError when the kernel cannot name the peer of the socket.
  virtual bool IsOwnPeer(int socket) const = 0;
};

// The kernel's answer (LoopbackPeer, IsSocketOfThisProcess): a peer that cannot be found counts as
// the process's own. One for the process; any thread.
const OwnPeerLookup& KernelOwnPeerLookup() noexcept;

// Where no password guards them, the operator's pages and commands answer the relay's own machine.
// The machine is known by a loopback peer (127.0.0.1, ::1, IPAddress::IsLoopback), but a request
// the relay makes itself comes from there as well: a download of a URL that a child, a client or
// the parent named, such as "http://127.0.0.1:{the relay's port}/{an operator command}", or a
// tunnel it dialled to its own port. So a loopback peer whose socket is open in the relay's own
// process (`ownPeers`) is never the operator, and neither is one whose socket the kernel cannot
// name or that cannot be looked up (logged on "debug" as "Unable to identify the local peer: " and
// the text). Threads: any thread.
bool IsLocalOperatorPeer(const AcceptedSocket& connection,
                         const OwnPeerLookup& ownPeers = KernelOwnPeerLookup());
