#pragma once
#include "Relay/ClientRegister/PlugIns/ClientCertUpdatePlugIn.h"

class HTTPRequester;

// The relay's certificate renewal: a GET of the parent's "/update-client-certificate" with the one
// query parameter "computer-id", URL-encoded, and no extra headers, answered as
// ForwardToParentRelay says (ParentForwardingURL.h).
// Ownership: borrows the parent requester, which outlives the registry.
class RelayClientCertUpdatePlugIn : public ClientCertUpdatePlugIn {
 public:
  RelayClientCertUpdatePlugIn(ComputerPeerCheck peers, HTTPRequester& parent);

  HTTPResponse ForwardToParent(UText<UTF8> computerID) override;

 private:
  HTTPRequester& parent_;
};
