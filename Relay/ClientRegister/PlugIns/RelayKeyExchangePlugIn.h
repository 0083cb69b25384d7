#pragma once
#include "Relay/ClientRegister/PlugIns/KeyExchangePlugIn.h"

class HTTPRequester;

// The relay's key exchange: the admitted body goes up as a POST to the parent's "/key-exchange",
// without extra headers, answered as ForwardToParentRelay says (ParentForwardingURL.h).
// Ownership: borrows the parent requester, which outlives the registry.
class RelayKeyExchangePlugIn : public KeyExchangePlugIn {
 public:
  RelayKeyExchangePlugIn(bool authenticating, HTTPRequester& parent);

  HTTPResponse ForwardToParent(UText<UTF8> body) override;

 private:
  HTTPRequester& parent_;
};
