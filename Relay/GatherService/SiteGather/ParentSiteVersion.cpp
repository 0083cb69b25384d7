/*
 * Asks the parent over HTTP which version of a site it or the root server holds, and takes the
 * answer from a reply header, not from the body. QueryParentSiteVersion builds the URL, sends the
 * GET and gives back the header's text; the two questions built on it differ in command and header
 * name and parse that text as a number. They part on failure: GetExpectedVersionOfParent raises,
 * while GetCurrentVersionFromRoot turns to the gather state.
 */
#include "Relay/GatherService/SiteGather/ParentSiteVersion.h"

#include "Relay/GatherService/GatherState/Errors.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kGatherMirrorPath = "/cgi-bin/qzenterprise/vydgathermirror.exe/";

// The reply header's value; ExceptionPL when absent or empty.
UText<UTF8> SiteVersionText(const HTTPHeaderMap& headers, UText<UTF8> headerName) {
  const UText<UTF8> value = headers.FindFirst(headerName);
  if (value.IsEmpty()) {
    throw ExceptionPL(UText<UTF8>("Parent response did not contain a site version"));
  }
  return value;
}

// Call it only from a catch block: the text comes from the exception being handled at that moment.
void LogFailure(UText<UTF8> operation) {
  const CopiedUString<UTF8> description = DescribeCurrentException();
  if (IsLogEnabled(kCriticalChannel)) {
    LogMessage(kCriticalChannel) << operation << " Error: " << description.Text();
  }
}

}  // namespace

void AppendSiteURLParameter(URLEncodedData& query, UText<UTF8> name, UText<UTF8> siteURL) {
  CopiedUString<UTF8> escaped;
  // `run` marks the start of the stretch not copied yet. For "a%20b" the loop appends "a" and
  // "%25" and moves `run` to "20b", which the append after the loop adds, giving "a%2520b".
  const char* run = siteURL.begin();
  for (const char* c = siteURL.begin(); c != siteURL.end(); ++c) {
    if (*c == '%') {
      escaped.AppendText(UText<UTF8>(run, c));
      escaped.AppendText("%25");
      run = c + 1;
    }
  }
  escaped.AppendText(UText<UTF8>(run, siteURL.end()));
  AppendURLParameter(query, name, escaped.Text());
}

CopiedUString<UTF8> QueryParentSiteVersion(UText<UTF8> siteURL, UText<UTF8> command,
                                           UText<UTF8> headerName, bool useCRC,
                                           HTTPRequester& requester) {
  const ParentRelayConfiguration parent;
  URLEncodedData query;
  AppendSiteURLParameter(query, "url", siteURL);
  AppendURLParameter(query, "useCRC", useCRC ? "1" : "0");
  const CopiedUString<UTF8> url =
      JoinText({parent.ParentServer(), kGatherMirrorPath, command, "?", query.Text()}, "");
  HTTPResponse response;
  HTTPResponseMaker maker(response);
  // A client's request for a site waits for the answer on a server thread.
  HTTPRequestOptions options;
  options.bounds.deadline = kClientWaitDeadline;
  // The reply's status is not looked at here; a refusal shows only by the missing header.
  requester.SendGetRequest(url.Text(), maker, HTTPHeaderMap(), nullptr, false, options);
  // The text is copied out because the response holding the headers ends with this method.
  return CopiedUString<UTF8>(SiteVersionText(response.Headers(), headerName));
}

std::uint32_t ReadSiteVersionHeader(const HTTPHeaderMap& headers, UText<UTF8> headerName) {
  return ParseUInt32(SiteVersionText(headers, headerName));
}

std::uint32_t GetExpectedVersionOfParent(UText<UTF8> siteURL, bool useCRC,
                                         HTTPRequester& requester) {
  try {
    return ParseUInt32(
        QueryParentSiteVersion(siteURL, "-siteversion", "x-vyd-siteversion", useCRC, requester)
            .Text());
  } catch (...) {
    LogFailure("GetExpectedVersionOfParent");
    // The cause survives only in the line logged just before.
    throw UnableToGetVersionFromParent();
  }
}

std::uint32_t GetCurrentVersionFromRoot(UText<UTF8> siteURL, bool useCRC, GatherState& gatherState,
                                        HTTPRequester& requester) {
  try {
    return ParseUInt32(QueryParentSiteVersion(siteURL, "-rootversion",
                                              "x-vyd-rootserver-siteversion", useCRC, requester)
                           .Text());
  } catch (...) {
    LogFailure("GetCurrentVersionFromRoot");
  }
  // This stands outside the try block, so a failure of the fallback itself reaches the caller.
  return useCRC ? gatherState.GetParentSiteVersionCRC(siteURL, false)
                : gatherState.GetParentSiteVersion(siteURL, false);
}
