#include "Relay/Mailbox/MailboxPlugIn.h"

#include "Relay/Mailbox/MailboxRequest.h"
#include "Relay/Mailbox/MailboxResponse.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Notification/ReadNotificationBody.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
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

// The JSON of the body, or null when it yields none or is not (deflated) JSON.
SharingPtr<JSONValue> ReadBody(HTTPPlugInInterface& interface) {
  try {
    return ReadNotificationBody(interface, kJSONRequestLimits);
  } catch (const NoJSONValue&) {
  } catch (const InvalidJSON&) {
  } catch (const ZlibError&) {
  } catch (const DataOverflow&) {
  }
  return SharingPtr<JSONValue>();
}

}  // namespace

MailboxPlugIn::MailboxPlugIn(MailboxState& state,
                             CertificateComputerIDFunction certificateComputerID)
    : HTTPPlugIn("mailbox-request", true),
      state_(state),
      certificateComputerID_(std::move(certificateComputerID)) {
  // Whatever fails while the request is processed is the relay's own failure: a critical line and
  // an empty 500.
  processingFailures_.Register<std::exception>(FailureClass::kInternal);
}

void MailboxPlugIn::SendFailureAnswer(HTTPPlugInInterface& interface,
                                      const FailureAnswer& answer) {
  SendEmpty(interface, answer.status);
}

void MailboxPlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  HTTPRequestParameters& parameters = interface->RequestParameters();
  if (parameters.Method() != UText<UTF8>("POST")) {
    SendEmpty(*interface, 405);
    return;
  }
  MailboxRequester requester = MailboxRequester::Any();
  AcceptedSocket& connection = parameters.Connection();
  if (connection.ClientCertificateState() == AcceptedSocket::kCertificateVerified) {
    requester = MailboxRequester::Verified(
        certificateComputerID_ ? certificateComputerID_(connection) : std::nullopt);
  }
  SharingPtr<JSONValue> body = ReadBody(*interface);
  if (!body) {
    SendEmpty(*interface, 400);
    return;
  }
  MailboxResponse response;
  const bool processed =
      RunExchange(*interface, "Error processing mailbox request: ", processingFailures_, [&] {
    LogDebug("Start processing mailbox request.");
    const MailboxRequest request = MailboxRequest::FromJSON(body);
    body = SharingPtr<JSONValue>();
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
