#pragma once
#include "Shared/Portable/Vantreel/HTTP/Server/ServerPlugIn.h"

// A plug-in that answers from what it finds at once (a file to send, a short refusal) on the pump
// thread, through the senders, and starts no thread. Its failures are answered by its
// FailureAnswerTable: a failure that one of the plug-in's own rows takes gets the error page of
// the row's status (MakeErrorPageResponse), nothing logged; any other passes to the server, which
// closes the connection without an answer.
// Ownership: as ServerPlugIn. Threads: the pump only.
class PumpPlugIn : public ServerPlugIn {
 public:
  using ServerPlugIn::ServerPlugIn;

  // Answer, within the failure handling above.
  void HandleConnection(const SharingPtr<HTTPRequestParameters>& request,
                        ResponseSenderSet& senders, const std::atomic<bool>& stopped,
                        const HTTPServerConfiguration& configuration,
                        ThreadGroup& threads) final;

 protected:
  // Answers the request through the senders, on the pump thread; must not block. Raises what it
  // cannot answer.
  virtual void Answer(const SharingPtr<HTTPRequestParameters>& request,
                      ResponseSenderSet& senders,
                      const HTTPServerConfiguration& configuration) = 0;
};
