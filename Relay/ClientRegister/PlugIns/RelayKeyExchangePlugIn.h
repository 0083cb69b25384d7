#pragma once
#include "Relay/ClientRegister/PlugIns/KeyExchangePlugIn.h"

class HTTPRequester;

// The relay's key exchange: the admitted body goes up as a POST to the parent's "/key-exchange"
// (ParentForwardingURL), without extra headers, and the parent's status and body come back as text
// with the agent status header (its headers are not passed on). No parent URL: 503 "No parent
// relay is configured". A failure on the way (connection, time-out, stop): 500 "Unable to forward
// key-exchange: {message}", also logged on "debug".
// Ownership: borrows the parent requester, which outlives the registry.
class RelayKeyExchangePlugIn : public KeyExchangePlugIn {
 public:
  RelayKeyExchangePlugIn(bool authenticating, HTTPRequester& parent);

  HTTPResponse ForwardToParent(UText<UTF8> body) override;

 private:
  HTTPRequester& parent_;
};
