#pragma once
#include <memory>

#include "Relay/ClientRegister/PlugIns/ComputerPeerCheck.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"

// The path "update-client-certificate": a client renews its certificate with a GET whose query
// names its ComputerID in "computer-id", and the parent answers (ForwardToParent, the
// subclass's). The plug-in checks, in this order: the parameter ("\r\nError: no computer ID
// specified\r\n", 400, also for other methods), the method ("Only GETs are allowed", 405), then
// the client: on an authenticating relay only a verified certificate, and on any relay only a peer
// of the computer (ComputerPeerCheck; a "computer-id" that is not a decimal number included) may
// renew it; others get 403 "Invalid existing certificate for update-client-certificate". Answers
// are text with the agent status header. A malformed query or a repeated "computer-id" ends the
// request through the plug-in base.
// Ownership: keeps the check's references, which outlive the registry. Threads: request threads.
class ClientCertUpdatePlugIn : public HTTPPlugIn {
 public:
  explicit ClientCertUpdatePlugIn(ComputerPeerCheck peers);

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // Clients without a verified certificate reach the plug-in, which decides.
  bool RequiresAuthentication() const override { return false; }

  // The parent's answer for the ComputerID text, as the client's answer.
  virtual HTTPResponse ForwardToParent(UText<UTF8> computerID) = 0;

 private:
  ComputerPeerCheck peers_;
};
