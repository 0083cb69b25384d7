/*
 * Takes news posted over HTTP and merges it into the incoming queue. A request passes the method
 * check, the sender check, the body reader and the JSON reader in that order. The queue is touched
 * only after the last of them, so a failure at an earlier step leaves it unchanged.
 */
#include "Relay/Notification/Incoming/IncomingNotificationPlugIn.h"

#include "Relay/Notification/JSONBodyBudget.h"
#include "Relay/Notification/ReadNotificationBody.h"
#include "Relay/Notification/RelayNotificationJSON.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"

IncomingNotificationPlugIn::IncomingNotificationPlugIn(
    IncomingNotificationQueue& queue, JSONBodyBudget& bodies,
    NotificationSenderCheck::HostResolver resolve, PeerAccountLookup* accounts)
    : HTTPPlugIn("notify", true),
      queue_(queue),
      bodies_(bodies),
      senders_(std::move(resolve), accounts) {
  // Registered once here, so HandleRequest lets the body failures propagate and needs no catch of
  // its own.
  RegisterJSONBodyFailures(FailureAnswers());
}

bool IncomingNotificationPlugIn::IsBodyTooLarge(const HTTPRequestParameters& request) const {
  return IsJSONBodyTooLarge(request, kJSONRequestLimits);
}

HTTPResponse IncomingNotificationPlugIn::BodyTooLargeAnswer() const {
  return JSONBodyTooLargeAnswer();
}

void IncomingNotificationPlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  if (interface->RequestParameters().Method() != UText<UTF8>("POST")) {
    SendHTTPResponse(interface->ResponseReceiver(), HTTPResponse(405, UText<UTF8>()));
    return;
  }
  // A refused sender has its answer from the check itself, so returning is all that is left; a
  // second answer must not follow.
  if (!senders_.AdmitSender(*interface)) {
    return;
  }
  // Charged with the records the notification is made of until they are queued.
  JSONBodyShare share(bodies_, interface->ClientAddress(),
                      &interface->RequestParameters().HoldEnd());
  // Declared outside the block so that it outlives the JSON value, whose reference is dropped
  // before the news is queued.
  RelayNotification notification;
  {
    SharingPtr<JSONValue> value = ReadNotificationBody(*interface, kJSONRequestLimits, share);
    if (!value) {
      SendHTTPResponse(interface->ResponseReceiver(), HTTPResponse(400, UText<UTF8>()));
      return;
    }
    ReadRelayNotificationJSON(value, notification);
  }
  queue_.AddRelayNotification(notification);
  SendHTTPResponse(interface->ResponseReceiver(), HTTPResponse(200, UText<UTF8>()));
}
