/*
 * Screens a request through early returns that each send their own answer, so one answer goes out
 * per request and the subclass's LookUpQuery runs only once every check has passed.
 */
#include "Relay/ReportUpload/Intake/FastQuestionPlugIn.h"

#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/CGIParameterMgr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"

namespace {

constexpr UText<UTF8> kQueryIDParameter = "query-id";

}  // namespace

FastQuestionPlugIn::FastQuestionPlugIn(bool authenticating)
    : HTTPPlugIn("retrieve-query-content", true), authenticating_(authenticating) {}

void FastQuestionPlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  HTTPRequestParameters& request = interface->RequestParameters();
  HTTPResponseReceiver& answer = interface->ResponseReceiver();
  const CGIParameterMgr parameters{URLInfo(request.URL())};
  // Contains is asked first, so Find runs only for a parameter that is there; the empty check is
  // what makes front() below valid.
  if (!parameters.Contains(kQueryIDParameter) ||
      parameters.Find(kQueryIDParameter).Values().empty()) {
    SendHTTPResponse(answer, MakeTextStatusResponse(400, "\r\nError: no question ID specified\r\n"));
    return;
  }
  if (request.Method() != UText<UTF8>("GET")) {
    SendHTTPResponse(answer, MakeTextStatusResponse(405, "Only GETs are allowed"));
    return;
  }
  // Without authenticating_ the certificate state is not looked at.
  if (authenticating_ &&
      request.Connection().ClientCertificateState() != AcceptedSocket::kCertificateVerified) {
    SendHTTPResponse(answer, MakeTextStatusResponse(
                                 403, "Invalid existing certificate for retrieve-query-content"));
    return;
  }
  // A repeated parameter counts once: with query-id=7&query-id=9, 7 is looked up.
  SendHTTPResponse(answer,
                   LookUpQuery(parameters.Find(kQueryIDParameter).Values().front().Text()));
}
