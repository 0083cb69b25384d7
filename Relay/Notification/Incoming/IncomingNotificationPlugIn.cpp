#include "Relay/Notification/Incoming/IncomingNotificationPlugIn.h"

#include "Relay/Notification/ReadNotificationBody.h"
#include "Relay/Notification/RelayNotificationJSON.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"

IncomingNotificationPlugIn::IncomingNotificationPlugIn(
    IncomingNotificationQueue& queue, NotificationSenderCheck::HostResolver resolve,
    PeerAccountLookup* accounts)
    : HTTPPlugIn("notify", true), queue_(queue), senders_(std::move(resolve), accounts) {}

void IncomingNotificationPlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  if (interface->RequestParameters().Method() != UText<UTF8>("POST")) {
    SendHTTPResponse(interface->ResponseReceiver(), HTTPResponse(405, UText<UTF8>()));
    return;
  }
  if (!senders_.AdmitSender(*interface)) {
    return;
  }
  SharingPtr<JSONValue> value = ReadNotificationBody(*interface, kJSONRequestLimits);
  if (!value) {
    SendHTTPResponse(interface->ResponseReceiver(), HTTPResponse(400, UText<UTF8>()));
    return;
  }
  RelayNotification notification;
  ReadRelayNotificationJSON(value, notification);
  value = SharingPtr<JSONValue>();
  queue_.AddRelayNotification(notification);
  SendHTTPResponse(interface->ResponseReceiver(), HTTPResponse(200, UText<UTF8>()));
}
