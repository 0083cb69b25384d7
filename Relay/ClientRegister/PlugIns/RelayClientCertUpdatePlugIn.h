#pragma once
#include "Relay/ClientRegister/PlugIns/ClientCertUpdatePlugIn.h"

class HTTPRequester;

// The relay's certificate renewal: a GET of the parent's "/update-client-certificate"
// (ParentForwardingURL) with the one query parameter "computer-id", URL-encoded, and no extra
// headers; the parent's status and body come back as text with the agent status header (its
// headers are not passed on). No parent URL: 503 "No parent relay is configured". A failure on the
// way: 500 "Unable to forward update-client-certificate: {message}", also logged on "debug".
// Ownership: borrows the parent requester, which outlives the registry.
class RelayClientCertUpdatePlugIn : public ClientCertUpdatePlugIn {
 public:
  RelayClientCertUpdatePlugIn(ComputerPeerCheck peers, HTTPRequester& parent);

  HTTPResponse ForwardToParent(UText<UTF8> computerID) override;

 private:
  HTTPRequester& parent_;
};
