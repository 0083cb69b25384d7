#include "Relay/Mailbox/MailboxPlugIn.h"

#include <optional>

#include "Relay/Interfaces/ClientCertificateIdentity.h"
#include "Relay/Mailbox/Errors.h"
#include "Relay/Mailbox/MailboxRequest.h"
#include "Relay/Mailbox/MailboxResponse.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Relay/Notification/ReadNotificationBody.h"
#include "Relay/Volume/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"

namespace {

void LogDebug(UText<UTF8> line) {
  if (FoundationLog::IsEnabled(kDebugChannel)) {
    FoundationLog::Write(kDebugChannel, line);
  }
}

void SendEmpty(HTTPPlugInInterface& interface, std::int32_t status) {
  SendHTTPResponse(interface.ResponseReceiver(), HTTPResponse(status, UText<UTF8>()));
}

}  // namespace

MailboxPlugIn::MailboxPlugIn(MailboxState& state, JSONBodyBudget& bodies,
                             ClientCertificateIdentity& certificates)
    : HTTPPlugIn("mailbox-request", true),
      state_(state),
      bodies_(bodies),
      certificates_(certificates) {
  // A body that is not a mailbox request is the child's bad input; one that finds the JSON body
  // budget spent is refused as a busy server refuses. The rest keep the table's defaults: the
  // interface's failures (time-out, a client gone, the size limit) are expected ones.
  RegisterJSONBodyFailures(readingFailures_);
  readingFailures_.Register<UnknownMailboxRequestVersion>(FailureClass::kBadInput);
  // A request that would store a placeholder past the volume's margin is refused as a busy
  // server refuses; whatever else fails while the request is processed is the relay's own
  // failure: a critical line and an empty 500.
  processingFailures_.Register<VolumeMarginReached>(FailureClass::kBusy);
  processingFailures_.Register<std::exception>(FailureClass::kInternal);
}

void MailboxPlugIn::SendFailureAnswer(HTTPPlugInInterface& interface,
                                      const FailureAnswer& answer) {
  HTTPResponse response(answer.status, UText<UTF8>());
  answer.AddHeadersTo(response);
  SendHTTPResponse(interface.ResponseReceiver(), response);
}

bool MailboxPlugIn::IsBodyTooLarge(const HTTPRequestParameters& request) const {
  return IsJSONBodyTooLarge(request, kJSONRequestLimits);
}

HTTPResponse MailboxPlugIn::BodyTooLargeAnswer() const { return JSONBodyTooLargeAnswer(); }

void MailboxPlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  HTTPRequestParameters& parameters = interface->RequestParameters();
  if (parameters.Method() != UText<UTF8>("POST")) {
    SendEmpty(*interface, 405);
    return;
  }
  MailboxRequester requester = MailboxRequester::Any();
  AcceptedSocket& connection = parameters.Connection();
  if (connection.ClientCertificateState() == AcceptedSocket::kCertificateVerified) {
    requester = MailboxRequester::Verified(certificates_.CertificateComputerID(connection));
  }
  // Charged with the records the request is made of (kRecordBytes an object) while they live, to
  // the end of the answer; the tree goes with its statement.
  std::optional<JSONBodyShare> share;
  MailboxRequest request;
  const bool read =
      RunExchange(*interface, "Error reading mailbox request: ", readingFailures_, [&] {
        share.emplace(bodies_, interface->ClientAddress(),
                      &interface->RequestParameters().HoldEnd());
        request = MailboxRequest::FromJSON(
            ReadNotificationBody(*interface, kJSONRequestLimits, *share));
      });
  if (!read) {
    return;
  }
  MailboxResponse response;
  const bool processed =
      RunExchange(*interface, "Error processing mailbox request: ", processingFailures_, [&] {
    LogDebug("Start processing mailbox request.");
    response = state_.ProcessRequest(request, requester);
    LogDebug("End processing mailbox request.");
  });
  if (!processed) {
    return;
  }
  HTTPResponseReceiver& answer = interface->ResponseReceiver();
  answer.Status(200, "OK");
  DataReceiver& type = answer.Header("Content-Type");
  const UText<UTF8> octetStream("application/octet-stream");
  type.Begin();
  type.Write(octetStream.begin(), octetStream.end());
  type.End();
  answer.EndHeader();
  MailboxResponse::Write(answer.Body(), response);
  answer.End();
}
