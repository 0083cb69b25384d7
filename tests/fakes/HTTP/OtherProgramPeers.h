#pragma once
#include <atomic>

#include "Shared/Portable/Vantreel/HTTP/Server/LocalOperatorPeer.h"

// The look-up of loopback peers for tests whose own process sends the requests: its clients play
// other programs of the relay's machine (never a socket of the relay itself), until the test asks
// for the kernel's answer (useKernel), under which they are the process's own sockets again.
// Threads: read on request threads while the test sets it.
class OtherProgramPeers : public OwnPeerLookup {
 public:
  bool IsOwnPeer(int socket) const override {
    return useKernel.load() && KernelOwnPeerLookup().IsOwnPeer(socket);
  }

  std::atomic<bool> useKernel{false};
};
