#pragma once
#include <memory>

#include "Relay/Notification/IncomingNotificationQueue.h"
#include "Relay/Notification/NotificationSenderCheck.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"

class JSONBodyBudget;

// The "notify" path: the parent POSTs a relay notification as JSON (deflated when its
// "Content-Encoding" says "deflate"), and the plug-in merges it into the incoming queue, whose task
// acts on it. Answers, none with an agent status: 405 with an empty body to any method but "POST";
// 403 (NotificationSenderCheck) to a sender that is not the parent or in "AllowedSenders", before
// its body is read; 400 when the body yields no value; 200 with an empty body once the news is
// queued; 413 with the size limit's text (JSONBodyTooLargeAnswer), from the head before any byte
// of the body is read, to a body declared longer than 1 MiB (IsJSONBodyTooLarge). A body that is
// empty, not JSON (a number of more than 128 characters among it), badly deflated, over the limits
// of kJSONRequestLimits (1 MiB of text, a value per 8 bytes) or not a relay notification
// (ReadNotificationBody, ReadRelayNotificationJSON) is the sender's bad input
// (RegisterJSONBodyFailures): the plug-in base answers 400 as far as the client takes it, writes
// its "debug" line and closes the connection; nothing is queued. A body that finds the JSON body
// budget shared with the other plug-ins spent, or its address's share of it held
// (JSONBodyBudget.h), gets 503 from the plug-in base.
// A relay that authenticates lets any verified computer through to it (the parent is not
// registered here); the sender check decides.
// Ownership: borrows the queue, the body budget and the peer accounts (none: the kernel's answer),
// which outlive the registry. Threads: request threads, any number.
class IncomingNotificationPlugIn : public HTTPPlugIn {
 public:
  IncomingNotificationPlugIn(IncomingNotificationQueue& queue, JSONBodyBudget& bodies,
                             NotificationSenderCheck::HostResolver resolve =
                                 &NotificationSenderCheck::ResolveHostAddresses,
                             PeerAccountLookup* accounts = nullptr);

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;
  bool RequiresRegisteredComputer() const override { return false; }
  // A body longer than a JSON request takes (IsJSONBodyTooLarge): JSONBodyTooLargeAnswer.
  bool IsBodyTooLarge(const HTTPRequestParameters& request) const override;
  HTTPResponse BodyTooLargeAnswer() const override;

 private:
  IncomingNotificationQueue& queue_;
  JSONBodyBudget& bodies_;
  NotificationSenderCheck senders_;
};
