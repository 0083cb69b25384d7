#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"

class ClientCertificateIdentity;
class JSONBodyBudget;
class MailboxState;

// The "mailbox-request" path: a child relay POSTs a mailbox request as JSON (deflated when its
// "Content-Encoding" says "deflate" in any case) and gets the binary mailbox response of the
// mailbox state. Answers: 405 to any method but "POST" (case matters); 400 to a body that is no
// mailbox request: no JSON value, not (deflated) JSON, more values than kJSONRequestLimits allows
// among it, a number of more than 128 characters, another shape than MailboxRequest reads, or
// "version" not 1 (RegisterJSONBodyFailures); 503 when the JSON bodies being read hold the whole of
// the budget shared with them, or its client address's share of it (JSONBodyBudget.h); both with
// the request's error line "Error reading mailbox request: " and the failure's description. 503
// too to a request whose placeholder rows would leave less than the volume's margin free
// (VolumeMarginReached). 500 to a request the mailbox state cannot answer otherwise (a database
// failure), logged on "critical" as "Error processing mailbox request: " and the failure's
// description; otherwise 200 with
// "Content-Type: application/octet-stream" and the response, framed by the server. Error answers
// carry an empty body and no agent status. A body declared longer than 1 MiB is answered 413 with
// the size limit's text (JSONBodyTooLargeAnswer) from the head, before any byte of it is read. A
// body over 1 MiB of text, a time-out or a client gone get the 400 of a client's failure as far as
// the client takes it; the connection then closes. Over a connection whose client certificate was
// verified, the request asks as the ComputerID the certificate names (MailboxRequester), so that a
// child relay gets only the mailboxes of computers registered through it. Ownership: borrows the
// mailbox state, the body budget and the certificate identity, which outlive the registry. Threads:
// request threads, any number; the plug-in keeps no state of its own.
class MailboxPlugIn : public HTTPPlugIn {
 public:
  // `certificates` names the computer of a verified client certificate.
  MailboxPlugIn(MailboxState& state, JSONBodyBudget& bodies,
                ClientCertificateIdentity& certificates);

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // A body longer than a JSON request takes (IsJSONBodyTooLarge): JSONBodyTooLargeAnswer.
  bool IsBodyTooLarge(const HTTPRequestParameters& request) const override;
  HTTPResponse BodyTooLargeAnswer() const override;

 protected:
  // An empty answer of the status.
  void SendFailureAnswer(HTTPPlugInInterface& interface, const FailureAnswer& answer) override;

 private:
  MailboxState& state_;
  JSONBodyBudget& bodies_;
  // The answers to a request whose body cannot be read as a mailbox request, and to one that fails
  // while it is processed.
  FailureAnswerTable readingFailures_;
  FailureAnswerTable processingFailures_;
  ClientCertificateIdentity& certificates_;
};
