/*
 * Probes the parent relay and the content host with one GET each and packs the outcome into a bit
 * mask that the options store. TestParentConnectivity chooses the URLs and sets the bits, and
 * RequestConnectivity does a single probe and turns any failure in it into false. The parent comes
 * first, but its result does not decide whether the content host is tried, nor does it affect the
 * returned value.
 */
#include "Relay/GatherService/GatherMirror/ConnectivityTest.h"

#include <string>

#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/SystemAndClientCATrust.h"

bool RequestConnectivity(UText<UTF8> url, HTTPRequester& requester, ConnectivityPeer peer,
                         Interruptor* interruptor) {
  try {
    HTTPResponse response;
    HTTPResponseMaker maker(response);
    HTTPRequestOptions options;
    options.bounds.deadline = kConnectivityTestDeadline;
    if (interruptor != nullptr) {
      options.interruptor = interruptor;
    }
    // For the parent the option keeps its default, which leaves the judgement to the requester.
    if (peer == ConnectivityPeer::kContentHost) {
      options.verifyFunction = &VerifyWithSystemAndClientCA;
    }
    requester.SendGetRequest(url, maker, HTTPHeaderMap(), interruptor, false, options);
    std::string line = "ConnectionRequest to " + url.StdString() + ". Response Headers are \r\n";
    for (HTTPHeaderMap::ValueIterator it = response.Headers().begin();
         it != response.Headers().end(); ++it) {
      // Headers with an empty value are left out of the log line.
      if (!it.Value().View().empty()) {
        line += it.Name().StdString() + " : " + it.Value().StdString() + "\r\n";
      }
    }
    LogLine(kDebugChannel, UText<UTF8>(line));
    // Any other status, such as 204, counts as not connected although the peer answered.
    return response.StatusCode() == 200;
  } catch (const std::exception&) {
    const std::string line =
        "Exception testing connectivity: " + DescribeCurrentException().Text().StdString();
    LogLine(kDebugChannel, UText<UTF8>(line));
    // A stop ends here too, so the caller cannot tell an interrupted probe from an unreachable
    // peer.
    return false;
  }
}

bool TestParentConnectivity(GatherOptionsManager& options, HTTPRequester& requester,
                            Interruptor* interruptor) {
  std::uint32_t result = 0;
  if (options.GetCheckParentFlag()) {
    CopiedUString<UTF8> parent = options.GetParentRelayURL();
    if (parent.Text().View().empty()) {
      parent = options.GetDownloadMirrorURL();
    }
    std::string url = parent.Text().StdString();
    if (url.empty()) {
      // The test was asked for but there is no URL to try, so bits 2 and 4 stay clear.
      result = 1;
    } else {
      if (!url.ends_with('/') && !url.ends_with('\\')) {
        url += '/';
      }
      url += "ConnectivityTest";
      result =
          RequestConnectivity(UText<UTF8>(url), requester, ConnectivityPeer::kParent, interruptor)
              ? 7
              : 3;
    }
  }
  if (options.GetCheckInternetFlag()) {
    const CopiedUString<UTF8> contentHost = options.GetContentHostTestURL();
    // Set before the probe, so that a failed or skipped one still shows as made: after a parent
    // result of 7 the mask is 15, and 31 once the content host answers.
    result |= 8;
    if (!contentHost.Text().View().empty() &&
        RequestConnectivity(contentHost.Text(), requester, ConnectivityPeer::kContentHost,
                            interruptor)) {
      result |= 16;
    }
  }
  try {
    options.SetConnectivityTestResult(result);
  } catch (const std::exception&) {
    // The result is only shown; the next test stores it again.
  }
  // With the content host's check switched off this is false, whatever the parent answered.
  return (result & 16) != 0;
}
