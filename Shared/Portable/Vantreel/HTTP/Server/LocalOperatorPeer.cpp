/*
 * Accepts a loopback peer as the operator only when the lookup names its socket as another
 * process's; a remote peer, a peer of the relay itself and a failed lookup all end in false.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/LocalOperatorPeer.h"

#include <optional>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/LoopbackPeerUID.h"

namespace {

class KernelLookup : public OwnPeerLookup {
 public:
  bool IsOwnPeer(int socket) const override {
    const std::optional<LoopbackPeerSocket> peer = LoopbackPeer(socket);
    // The test for a missing peer comes first, since inode may be read only from a found one; its
    // true becomes a refusal in IsLocalOperatorPeer, which negates it.
    return !peer || IsSocketOfThisProcess(peer->inode);
  }
};

}  // namespace

const OwnPeerLookup& KernelOwnPeerLookup() noexcept {
  static const KernelLookup lookup;
  return lookup;
}

bool IsLocalOperatorPeer(const AcceptedSocket& connection, const OwnPeerLookup& ownPeers) {
  if (!connection.PeerAddress().IsLoopback()) {
    return false;
  }
  try {
    return !ownPeers.IsOwnPeer(connection.Socket());
  } catch (const SocketError&) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Unable to identify the local peer: "
                                << DescribeCurrentException().Text();
    }
    return false;
  }
}
