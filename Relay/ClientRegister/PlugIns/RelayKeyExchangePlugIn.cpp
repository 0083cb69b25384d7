#include "Relay/ClientRegister/PlugIns/RelayKeyExchangePlugIn.h"

#include "Relay/ClientRegister/PlugIns/ParentForwardingURL.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

RelayKeyExchangePlugIn::RelayKeyExchangePlugIn(bool authenticating, HTTPRequester& parent)
    : KeyExchangePlugIn(authenticating), parent_(parent) {}

HTTPResponse RelayKeyExchangePlugIn::ForwardToParent(UText<UTF8> body) {
  const std::optional<CopiedUString<UTF8>> url = ParentForwardingURL("/key-exchange");
  if (!url.has_value()) {
    return MakeTextStatusResponse(503, "No parent relay is configured");
  }
  try {
    HTTPResponse answer;
    HTTPResponseMaker maker(answer);
    parent_.SendPostRequest(url->Text(), body, maker, HTTPHeaderMap(), nullptr);
    return MakeTextStatusResponse(answer.StatusCode(), answer.Body());
  } catch (const std::exception&) {
    // The exchange with the parent is the client's answer, whatever ended it.
    const CopiedUString<UTF8> message =
        ConcatenateText("Unable to forward key-exchange: ", DescribeCurrentException().Text());
    LogLine(kDebugChannel, message.Text());
    return MakeTextStatusResponse(500, message.Text());
  }
}
