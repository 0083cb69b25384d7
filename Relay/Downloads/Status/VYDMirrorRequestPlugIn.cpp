/*
 * Answers requests for the download status page, the XML report, a retry and the version.
 * HandleRequest runs HandleMirrorRequest inside a guarded exchange, which finds the command,
 * checks that the caller is an operator and then gathers the state or starts the retry. A refused
 * retry is thrown as MirrorDownloadError and answered on the spot as a configuration message.
 * Other failures leave HandleMirrorRequest and are matched against the failures registered in the
 * constructor.
 */
#include "Relay/Downloads/Status/VYDMirrorRequestPlugIn.h"

#include <string>
#include <vector>

#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/Settings/DownloadSettingsProvider.h"
#include "Relay/Downloads/Status/DownloadReport.h"
#include "Relay/Downloads/Status/DownloadStatusPage.h"
#include "Relay/Downloads/Status/Errors.h"
#include "Relay/Downloads/Status/MirrorRequestURL.h"
#include "Relay/Downloads/Manager/DownloadAvailability.h"
#include "Relay/Interfaces/OperatorRequestCheck.h"
#include "Shared/Portable/Vantreel/Data/HTMLEscaper.h"
#include "Shared/Portable/Vantreel/Data/WriteHeaderField.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/Server/LocalOperatorPeer.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kLogComponent = "VYDMirrorRequest: ";
constexpr UText<UTF8> kErrorPrefix = "Error:\n";
// These codes travel in the "x-vyd-download-mirror-status" header. Configuration messages have
// HTTP status 200 even for a refusal, so a client has to look at the code to tell success from
// failure.
constexpr std::int32_t kAnsweredCode = 1;
constexpr std::int32_t kInvalidCommandCode = 9;
constexpr std::int32_t kWrongMethodCode = 11;

}  // namespace

void WriteConfigurationMessage(HTTPPlugInInterface& interface, UText<UTF8> message,
                               std::int32_t code) {
  // The message is escaped here, so callers pass plain text; escaping it beforehand would show the
  // entities on the page.
  const std::string body = "<HTML><HEAD>\r\n<TITLE>Configuration message</TITLE>\r\n"
                           "</HEAD><BODY>\r\n<P>\r\n" +
                           HTMLEscape(message).Text().StdString() + "\r\n</BODY></HTML>\r\n";
  HTTPResponse response(200, UText<UTF8>(body));
  response.AddHeader("Content-Type", "text/html");
  response.AddHeader("x-vyd-download-mirror-status", FormatDecimal(code).Text());
  SendHTTPResponse(interface.ResponseReceiver(), response);
}

VYDMirrorRequestPlugIn::VYDMirrorRequestPlugIn(DownloadSettingsProvider& settings,
                                               DownloadCache& cache,
                                               ServiceDownloadManager& manager,
                                               OperatorRequestCheck& operators,
                                               const OwnPeerLookup& ownPeers)
    : HTTPPlugIn("VYDMirrorRequest", true),
      settings_(settings),
      cache_(cache),
      manager_(manager),
      operators_(operators),
      ownPeers_(ownPeers) {
  AddPath("cgi-bin/qzenterprise/VYDMirrorRequest.exe");
  ReadThreadLimit(1);
  // Every failure of a request is told to the client, and written, as "Error:" and its
  // description.
  requestFailures_.RegisterDescribed<std::exception>(FailureClass::kInternal, kErrorPrefix);
}

void VYDMirrorRequestPlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  // The lambda borrows the local interface pointer, so it must have finished before this method
  // returns and the interface is destroyed.
  RunStoppableExchange(*interface, kLogComponent, requestFailures_,
                       [&] { HandleMirrorRequest(*interface); });
}

void VYDMirrorRequestPlugIn::LogExchangeFailure(HTTPPlugInInterface& interface,
                                                UText<UTF8> component, const FailureAnswer&,
                                                UText<UTF8> description) {
  interface.LogRequestError(component, ConcatenateText(kErrorPrefix, description).Text());
}

void VYDMirrorRequestPlugIn::SendFailureAnswer(HTTPPlugInInterface& interface,
                                               const FailureAnswer& answer) {
  // Once the head is out, a second response would land in the middle of the first one's body. The
  // client is then left with the cut answer, and the failure shows in the log alone.
  if (!interface.ResponseStarted()) {
    HTTPResponse response = MakeTextResponse(answer.status, answer.text.Text());
    answer.AddHeadersTo(response);
    SendHTTPResponse(interface.ResponseReceiver(), response);
  }
}

void VYDMirrorRequestPlugIn::HandleMirrorRequest(HTTPPlugInInterface& interface) {
  HTTPRequestParameters& request = interface.RequestParameters();
  const MirrorCommand command = FindMirrorCommand(request.RoutedPath());
  // This answer and the version are fixed texts sent before the operator check. Anything that
  // reads the download state or starts a retry has to stay below that check.
  if (command == MirrorCommand::kInvalid) {
    WriteConfigurationMessage(interface, "invalid command", kInvalidCommandCode);
    return;
  }
  if (command == MirrorCommand::kVersion) {
    WriteConfigurationMessage(interface, "VYDMirrorRequest version 9.7.3.12", kAnsweredCode);
    return;
  }
  // Either proof is enough, and the operator check is not asked when the connection already counts
  // as a local operator. A caller with neither gets a 403 page, whatever the remaining command.
  if (!IsLocalOperatorPeer(request.Connection(), ownPeers_) &&
      !operators_.IsOperatorRequest(request)) {
    SendHTTPResponse(interface.ResponseReceiver(), MakeErrorPageResponse(403));
    return;
  }
  try {
    switch (command) {
      case MirrorCommand::kRetry: {
        // Only a retry looks at the method, because it changes something; the comparison is exact,
        // so "get" is refused too. The throw ends in the handler below.
        if (request.Method().View() != "GET") {
          throw MirrorDownloadError("Incorrect submit method.", kWrongMethodCode);
        }
        // Parsed before the manager is called, so a missing or bad ID starts nothing. The query
        // comes from the full URL, whereas the command came from the routed path.
        const std::uint32_t actionID = ParseRetryActionID(request.URL());
        // Both outcomes carry the same code, so just the text tells a started retry from an action
        // without failed downloads.
        WriteConfigurationMessage(interface,
                                  RetryFailedActionDownloads(actionID, settings_, manager_)
                                      ? "Request retry started."
                                      : "That download has not failed.",
                                  kAnsweredCode);
        return;
      }
      case MirrorCommand::kTextReport:
      case MirrorCommand::kCompressedTextReport:
        WriteDownloadReport(interface, command == MirrorCommand::kCompressedTextReport, settings_,
                            cache_);
        return;
      // Of the present commands just the status page arrives here, as the invalid one and the
      // version returned above. A new command without its own case would show the status page as
      // well.
      default: {
        std::vector<ActionDownloadStatus> actions;
        {
          // As in the report, the state is gone before the answer starts, so a failure to read it
          // can still be answered properly.
          DownloadState state(settings_.GetDownloadStateDatabasePath());
          actions = CollectActionDownloadStatuses(settings_, cache_, state);
        }
        HTTPResponseReceiver& answer = interface.ResponseReceiver();
        answer.Status(200, "OK");
        WriteHeaderField(answer, "Content-Type", "text/html");
        // The temporary base lives until this whole call has ended, which keeps the text taken
        // from it valid while the page is written.
        WriteDownloadStatusPageBody(answer.Body(), std::move(actions),
                                    MirrorRetryBase(request.RoutedPath()).Text());
        answer.End();
        return;
      }
    }
  } catch (const MirrorDownloadError& error) {
    // The retry branch throws before it has sent anything, so a full answer can still go out here.
    // The client is answered first, and the log entry follows.
    WriteConfigurationMessage(interface, error.Message(), error.Code());
    interface.LogRequestError(kLogComponent, error.Message());
  }
}
