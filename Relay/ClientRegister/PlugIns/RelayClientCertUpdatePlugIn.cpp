#include "Relay/ClientRegister/PlugIns/RelayClientCertUpdatePlugIn.h"

#include "Relay/ClientRegister/PlugIns/ParentForwardingURL.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLEncodedData.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

RelayClientCertUpdatePlugIn::RelayClientCertUpdatePlugIn(ComputerPeerCheck peers,
                                                         HTTPRequester& parent)
    : ClientCertUpdatePlugIn(std::move(peers)), parent_(parent) {}

HTTPResponse RelayClientCertUpdatePlugIn::ForwardToParent(UText<UTF8> computerID) {
  const std::optional<CopiedUString<UTF8>> base = ParentForwardingURL("/update-client-certificate");
  if (!base.has_value()) {
    return MakeTextStatusResponse(503, "No parent relay is configured");
  }
  try {
    URLBuilder url{URLInfo(base->Text())};
    URLEncodedData query = url.EditQuery();
    AppendURLParameter(query, "computer-id", computerID);
    query.ApplyToURL();
    HTTPResponse answer;
    HTTPResponseMaker maker(answer);
    parent_.SendGetRequest(url.ToText().Text(), maker, HTTPHeaderMap(), nullptr, false,
                           HTTPRequestOptions());
    return MakeTextStatusResponse(answer.StatusCode(), answer.Body());
  } catch (const std::exception&) {
    // The exchange with the parent is the client's answer, whatever ended it.
    const CopiedUString<UTF8> message = ConcatenateText(
        "Unable to forward update-client-certificate: ", DescribeCurrentException().Text());
    LogLine(kDebugChannel, message.Text());
    return MakeTextStatusResponse(500, message.Text());
  }
}
