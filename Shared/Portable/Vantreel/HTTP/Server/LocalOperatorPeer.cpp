#include "Shared/Portable/Vantreel/HTTP/Server/LocalOperatorPeer.h"

#include <mutex>
#include <optional>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/LoopbackPeerUID.h"

namespace {

std::mutex testLock;
OwnPeerTest& Test() {
  static OwnPeerTest test;
  return test;
}

// Whether the peer of `socket` is this process's own socket; unknown counts as our own.
bool IsOwnPeer(int socket) {
  const std::optional<LoopbackPeerSocket> peer = LoopbackPeer(socket);
  return !peer || IsSocketOfThisProcess(peer->inode);
}

}  // namespace

bool IsLocalOperatorPeer(const AcceptedSocket& connection) {
  if (!connection.PeerAddress().IsLoopback()) {
    return false;
  }
  OwnPeerTest test;
  {
    const std::lock_guard<std::mutex> hold(testLock);
    test = Test();
  }
  try {
    return test ? !test(connection.Socket()) : !IsOwnPeer(connection.Socket());
  } catch (const SocketError&) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Unable to identify the local peer: "
                                << DescribeCurrentException().Text();
    }
    return false;
  }
}

OwnPeerTest SetOwnPeerTestForTest(OwnPeerTest test) {
  const std::lock_guard<std::mutex> hold(testLock);
  OwnPeerTest replaced = std::move(Test());
  Test() = std::move(test);
  return replaced;
}
