/*
 * Gates certificate renewal before anything goes to the parent. Each failed check sends its own
 * answer and returns, so ForwardToParent runs only for a GET whose computer ID parses and whose
 * connection passes the peer check.
 */
#include "Relay/ClientRegister/PlugIns/ClientCertUpdatePlugIn.h"

#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/CGIParameterMgr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

ClientCertUpdatePlugIn::ClientCertUpdatePlugIn(ComputerPeerCheck peers)
    : HTTPPlugIn("update-client-certificate", true), peers_(std::move(peers)) {}

void ClientCertUpdatePlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  HTTPRequestParameters& request = interface->RequestParameters();
  const CGIParameterMgr parameters{URLInfo(request.URL())};
  HTTPResponseReceiver& answer = interface->ResponseReceiver();
  if (!parameters.Contains("computer-id")) {
    SendHTTPResponse(answer, MakeTextStatusResponse(400, "\r\nError: no computer ID specified\r\n"));
    return;
  }
  if (request.Method() != UText<UTF8>("GET")) {
    SendHTTPResponse(answer, MakeTextStatusResponse(405, "Only GETs are allowed"));
    return;
  }
  const UText<UTF8> computerID = parameters.Get("computer-id");
  UInt64 number = 0;
  // On a relay that does not authenticate this is true without a look at the certificate, which
  // leaves the decision to the peer check.
  const bool verified = !peers_.authenticating || request.Connection().ClientCertificateState() ==
                                                      AcceptedSocket::kCertificateVerified;
  // The order matters: the peer check needs the number that ParseDecimal has just filled in.
  if (!verified || ParseDecimal<UInt64>(computerID, number) != NumeralStatus::kValid ||
      !peers_.IsPeerOfComputer(request.Connection(), number)) {
    SendHTTPResponse(answer, MakeTextStatusResponse(
                                 403, "Invalid existing certificate for update-client-certificate"));
    return;
  }
  // The parent gets the ID as the client wrote it, not the parsed number.
  SendHTTPResponse(answer, ForwardToParent(computerID));
}
