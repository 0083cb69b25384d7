/*
 * Turns a client's request into one request to the parent relay, and the parent's reply or failure
 * into the client's response. ForwardToParentRelay builds the URL from the setting, lets the
 * caller's sender fill a local response and derives the final status and body from it. Nothing is
 * kept between calls, as the parent URL is looked up for each request.
 */
#include "Relay/ClientRegister/PlugIns/ParentForwardingURL.h"

#include <exception>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

std::optional<CopiedUString<UTF8>> ParentForwardingURL(UText<UTF8> path) {
  const ConfigurationString parent(kClientSettings, "Dazovevari Ruruvo", "ClientRegister",
                                   "ParentRelayURL", "");
  if (parent.Value().IsEmpty()) {
    return std::nullopt;
  }
  URLBuilder url{URLInfo(parent.Value())};
  url.SetPath(path).ClearQuery().ClearFragment();
  return url.ToText();
}

HTTPRequestOptions ParentForwardingOptions() {
  HTTPRequestOptions options;
  options.bounds.deadline = kClientWaitDeadline;
  options.bounds.deadlineBodyBytesPerSecond = kLeastBytesPerSecond;
  return options;
}

std::int32_t ForwardedParentStatus(std::int32_t parentStatus) noexcept {
  constexpr std::int32_t kOK = 200;
  constexpr std::int32_t kLeastFailure = 400;
  constexpr std::int32_t kBadGateway = 502;
  // For example, 200, 403 and 503 come back unchanged, while 204 and 302 become 502.
  return parentStatus == kOK || parentStatus >= kLeastFailure ? parentStatus : kBadGateway;
}

CopiedUString<UTF8> ForwardedParentBody(UText<UTF8> name, std::int32_t parentStatus,
                                        UText<UTF8> body) {
  // An unchanged status marks an answer that may be passed on. This includes a 502 the parent sent
  // itself, whose body is therefore kept.
  if (ForwardedParentStatus(parentStatus) == parentStatus) {
    return CopiedUString<UTF8>(body);
  }
  return JoinText({"The parent answered ", std::to_string(parentStatus), " to ", name,
                   ", which is no answer to pass on"},
                  "");
}

HTTPResponse ForwardToParentRelay(UText<UTF8> name, const ParentRequestSender& send) {
  // This stands outside the try block, so a malformed port is raised to the caller and does not
  // become the 500 below.
  const std::optional<CopiedUString<UTF8>> url =
      ParentForwardingURL(ConcatenateText("/", name).Text());
  if (!url.has_value()) {
    return MakeTextStatusResponse(503, kNoParentRelayText);
  }
  try {
    HTTPResponse answer;
    HTTPResponseMaker maker(answer);
    // The maker refers to the local answer, which is read right after this call. A sender
    // therefore has to finish the exchange before it returns and must not keep the receiver.
    send(url->Text(), maker);
    return MakeTextStatusResponse(
        ForwardedParentStatus(answer.StatusCode()),
        ForwardedParentBody(name, answer.StatusCode(), answer.Body()).Text());
  } catch (const ParentURLNamesThisRelay&) {
    // A parent that is this relay is none; the requester's policy has said so in the log.
    return MakeTextStatusResponse(503, kNoParentRelayText);
  } catch (const std::exception&) {
    // The exchange with the parent is the client's answer, whatever ended it.
    const CopiedUString<UTF8> message = ConcatenateText(
        ConcatenateText(ConcatenateText("Unable to forward ", name), ": "),
        DescribeCurrentException().Text());
    LogLine(kDebugChannel, message.Text());
    return MakeTextStatusResponse(500, message.Text());
  }
}
