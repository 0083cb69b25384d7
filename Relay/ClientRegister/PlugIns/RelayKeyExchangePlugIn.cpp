/*
 * Passes a key-exchange body on to the parent through ForwardToParentRelay, with a lambda that
 * makes the POST.
 */
#include "Relay/ClientRegister/PlugIns/RelayKeyExchangePlugIn.h"

#include "Relay/ClientRegister/PlugIns/ParentForwardingURL.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"

RelayKeyExchangePlugIn::RelayKeyExchangePlugIn(bool authenticating, HTTPRequester& parent)
    : KeyExchangePlugIn(authenticating), parent_(parent) {}

HTTPResponse RelayKeyExchangePlugIn::ForwardToParent(UText<UTF8> body) {
  // The name is fixed, so a body admitted at "manual-key-exchange" goes to the parent's
  // "/key-exchange" as well.
  return ForwardToParentRelay("key-exchange", [&](UText<UTF8> url, HTTPResponseReceiver& answer) {
    parent_.SendPostRequest(url, body, answer, HTTPHeaderMap(), nullptr, ParentForwardingOptions());
  });
}
