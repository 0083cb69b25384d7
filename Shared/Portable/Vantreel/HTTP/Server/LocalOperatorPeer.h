#pragma once
#include <functional>

class AcceptedSocket;

// Where no password guards them, the operator's pages and commands answer the relay's own machine.
// The machine is known by a loopback peer (127.0.0.1, ::1, IPAddress::IsLoopback), but a request
// the relay makes itself comes from there as well: a download of a URL that a child, a client or
// the parent named, such as "http://127.0.0.1:{the relay's port}/{an operator command}", or a
// tunnel it dialled to its own port. So a loopback peer whose socket is open in the relay's own
// process (LoopbackPeer, IsSocketOfThisProcess) is never the operator, and neither is one whose
// socket the kernel cannot name or that cannot be looked up (logged on "debug" as "Unable to
// identify the local peer: " and the text). Threads: any thread.
bool IsLocalOperatorPeer(const AcceptedSocket& connection);

// Whether the peer of the connection `socket` is a socket of this process, in place of the look
// through the kernel and /proc/self/fd, for tests whose own process plays the operator.
using OwnPeerTest = std::function<bool(int socket)>;
// Replaces the test and answers the one it replaced; an empty test restores the real one.
OwnPeerTest SetOwnPeerTestForTest(OwnPeerTest test);
