/*
 * Asks the parent to renew a client's certificate: ForwardToParentRelay supplies the target URL
 * and shapes the response, and the lambda adds the ComputerID and sends the request.
 */
#include "Relay/ClientRegister/PlugIns/RelayClientCertUpdatePlugIn.h"

#include "Relay/ClientRegister/PlugIns/ParentForwardingURL.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLEncodedData.h"

RelayClientCertUpdatePlugIn::RelayClientCertUpdatePlugIn(ComputerPeerCheck peers,
                                                         HTTPRequester& parent)
    : ClientCertUpdatePlugIn(std::move(peers)), parent_(parent) {}

HTTPResponse RelayClientCertUpdatePlugIn::ForwardToParent(UText<UTF8> computerID) {
  // Capturing by reference works because the lambda is called before ForwardToParentRelay returns,
  // while computerID still exists.
  return ForwardToParentRelay(
      "update-client-certificate", [&](UText<UTF8> base, HTTPResponseReceiver& answer) {
        URLBuilder url{URLInfo(base)};
        URLEncodedData query = url.EditQuery();
        AppendURLParameter(query, "computer-id", computerID);
        // The parameters are edited apart from the URL, so they have to be applied before ToText
        // builds the text to send.
        query.ApplyToURL();
        parent_.SendGetRequest(url.ToText().Text(), answer, HTTPHeaderMap(), nullptr, false,
                               ParentForwardingOptions());
      });
}
