/*
 * Serves gather commands over HTTP: it reads the command from the routed path, checks who asks,
 * and puts site gathers into the gather state's queue. HandleRequest first hands anything that is
 * not one of its three commands to the shared dispatcher, then applies the access check, and then
 * calls one helper per command. The helpers take their parameters from the full URL's query, queue
 * without waiting for a gather to finish, and write an HTML reply. Exceptions from any of these
 * steps end in the failure table, which SendFailureAnswer turns into a plain-text reply.
 */
#include "Relay/GatherService/GatherMirror/RelayGatherMirrorNewPlugIn.h"

#include <optional>
#include <string>

#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/SiteGather/GatherOperatorReplies.h"
#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Relay/Interfaces/OperatorRequestCheck.h"
#include "Relay/SiteNames/URLToGatherIDMap.h"
#include "Shared/Portable/Vantreel/Data/HTMLEscaper.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPClientWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/Server/LocalOperatorPeer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/WriteHandlerResponseHead.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLQuery.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kLogPrefix = "VYDGatherMirrorNew: ";

// The query's value of the name (ignoring ASCII case), the last pair winning; empty when absent.
std::string QueryValue(UText<UTF8> url, UText<UTF8> name) {
  std::string value;
  const URLInfo info(url);
  if (!info.HasQuery()) {
    return value;
  }
  for (const URLQueryPair& pair : ParseURLQuery(info.Query())) {
    // The loop doesn't stop at a match, which is what lets a later pair win: "url=a&URL=b" gives
    // "b".
    if (TextEqualsIgnoringCase(pair.first.Text(), name)) {
      value = pair.second.Text().StdString();
    }
  }
  return value;
}

// Site URLs are put into HTML pages, so they pass through here before they are joined to the
// markup.
std::string Escaped(const std::string& text) {
  return HTMLEscape(UText<UTF8>(text)).Text().StdString();
}

void GatherAll(ClientWriter& writer, GatherState& state, URLToGatherIDMap& map) {
  std::string page =
      "<P><BIG><DIV ALIGN=CENTER>Gather Status Report</DIV></BIG><STYLE TYPE=\"text/css\"> "
      ".indented { padding-left: 20pt; padding-right: 20pt; } </STYLE><P><b>Triggering a gather "
      "of the latest version of all currently present sites...</b></P><DIV CLASS=\"indented\">";
  for (const auto& [url, siteID] : map.Snapshot()) {
    page += "<P><pre>Starting gather of site \"" + Escaped(url) +
            "\" (site id: " + std::to_string(siteID) + ")</pre></P>";
    // No version is expected here, so the request isn't tied to a number that the site would have
    // to reach.
    state.QueueSiteGatherRequest(UText<UTF8>(url), ExpectedSiteVersion::Absent(), 0, false);
    page += "<P><pre>\tAsked parent for latest version.</pre></P>";
  }
  page += "</DIV></P>";
  const std::string body = "<HTML><HEAD>\r\n</HEAD><BODY>\r\n<P>\r\n" + page +
                           "\r\n</BODY></HTML>\r\n";
  // The page is written directly rather than through WriteGatherMirrorNewReply, so the status
  // header with its "1,0" has to be given here.
  WriteTextHtmlResponse(writer, UText<UTF8>(body),
                        "STATUS: 200\r\nx-vyd-gather-mirror-status: 1,0\r\n", 200);
}

void GatherLatest(ClientWriter& writer, GatherState& state, UText<UTF8> requestURL) {
  const std::string url = QueryValue(requestURL, "url");
  // QueryValue gives an empty text both for a missing "url" and for one without a value, so this
  // one test covers both.
  if (url.empty()) {
    WriteGatherMirrorNewReply(writer, "Must provide a \"url\" parameter.", 200, 7, 0);
    return;
  }
  state.QueueSiteGatherRequest(UText<UTF8>(url), ExpectedSiteVersion::Absent(), 0, false);
  const std::string message = "Asked parent for latest version of site \"" + Escaped(url) + "\".";
  WriteGatherMirrorNewReply(writer, UText<UTF8>(message), 200, 1, 0);
}

void GatherVersion(ClientWriter& writer, GatherState& state, UText<UTF8> requestURL) {
  const std::string url = QueryValue(requestURL, "url");
  const std::string version = QueryValue(requestURL, "version");
  // A missing "useCRC" reads as an empty text and falls back to 0, thus false; "useCRC=1" gives
  // true.
  const bool useCRC = ParseUInt32OrDefault(UText<UTF8>(QueryValue(requestURL, "useCRC")), 0) != 0;
  if (url.empty()) {
    WriteGatherMirrorNewReply(writer, "Must provide a \"url\" parameter.", 200, 7, 0);
    return;
  }
  if (version.empty()) {
    WriteGatherMirrorNewReply(writer, "Must provide a \"version\" parameter.", 200, 7, 0);
    return;
  }
  // Parsed before the request is queued: a text that is refused leaves by exception to the failure
  // table, and nothing has been queued by then.
  const std::uint32_t number = ParseUInt32(UText<UTF8>(version));
  // The same number means different things in the two forms, so the flag must choose the kind of
  // version along with the value.
  state.QueueSiteGatherRequest(
      UText<UTF8>(url),
      useCRC ? ExpectedSiteVersion::CRC(number) : ExpectedSiteVersion::Integral(number), 0, false);
  // The version is digits only here (ParseUInt32 took it); the URL is the requester's text.
  const std::string message = "Requested version " + version + " of site \"" + Escaped(url) + "\".";
  WriteGatherMirrorNewReply(writer, UText<UTF8>(message), 200, 1, 0);
}

}  // namespace

RelayGatherMirrorNewPlugIn::RelayGatherMirrorNewPlugIn(URLToGatherIDMap& map,
                                                       GatherState& gatherState,
                                                       OperatorRequestCheck& operators,
                                                       const OwnPeerLookup& ownPeers)
    : HTTPPlugIn("cgi-bin/qzenterprise/VYDGatherMirrorNew.exe", true),
      map_(map),
      gatherState_(gatherState),
      operators_(operators),
      ownPeers_(ownPeers) {
  AddPath("VYDGatherMirrorNew");
  // Whatever fails is the plain "Unhandled Exception", its description in the request's error
  // line.
  commandFailures_.Register<std::exception>(FailureClass::kInternal, "Unhandled Exception");
  // Sends the log line of such failures to the debug channel.
  commandFailures_.SetChannel(FailureClass::kInternal, kDebugChannel);
}

void RelayGatherMirrorNewPlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  HTTPClientWriter writer(*interface);
  RunStoppableExchange(*interface, kLogPrefix, commandFailures_, [&] {
    const UText<UTF8> url = interface->RequestParameters().URL();
    const UText<UTF8> path = interface->RequestParameters().RoutedPath();
    // The command comes from the routed path, while the parameters further down are read from the
    // full URL, which carries the query.
    const CopiedUString<UTF8> command = URLFileName(path);
    const auto is = [&command](UText<UTF8> name) {
      return TextEqualsIgnoringCase(command.Text(), name);
    };
    // This test comes before the access check, so status and version requests are answered without
    // operator rights.
    if (!is("-gatherall") && !is("-gatherlatest") && !is("-gatherversion")) {
      DispatchGatherMirrorNewCommand(path, writer, gatherState_, map_);
      return;
    }
    // The operator check is consulted only when the peer is not the local operator, since the
    // second operand is skipped otherwise.
    if (!IsLocalOperatorPeer(interface->RequestParameters().Connection(), ownPeers_) &&
        !operators_.IsOperatorRequest(interface->RequestParameters())) {
      WriteTextPlainResponse(writer, "Operator access required.", 403);
      return;
    }
    if (is("-gatherall")) {
      GatherAll(writer, gatherState_, map_);
    } else if (is("-gatherlatest")) {
      GatherLatest(writer, gatherState_, url);
    } else {
      // Only "-gatherversion" can arrive here, because the test at the top let just three commands
      // through.
      GatherVersion(writer, gatherState_, url);
    }
  });
}

void RelayGatherMirrorNewPlugIn::SendFailureAnswer(HTTPPlugInInterface& interface,
                                                   const FailureAnswer& answer) {
  // A failure arrives here outside HandleRequest's lambda, so the answer gets a writer of its own
  // on the same interface.
  HTTPClientWriter writer(interface);
  WriteTextPlainResponseWithHead(writer, answer.text.Text(), answer.HeadLines().Text(),
                                 answer.status);
}
