#pragma once
#include <cstdint>
#include <optional>

#include "Relay/Notification/ClientMessage.h"
#include "Relay/Notification/RelayPath.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class CGIParameterMgr;

// A client notification on its way through the relay tree: the one computer it is for (absent:
// every computer below the relay), the relays that forwarded it already, and the message. It is
// read from the query of a "NotifyClient" or "NotifyAllClients" request, from JSON inside a relay
// notification (ClientNotificationJSON.h) or made by the relay itself, and written as JSON or as
// the query of the older notification request. Copies are deep. Threads: a plain value.
struct ClientNotification {
  std::optional<std::uint64_t> dest;
  RelayPath path;
  ClientMessage message;

  ClientNotification() = default;
  // For every computer, with an empty path.
  explicit ClientNotification(ClientMessage message) : message(std::move(message)) {}

  // The notification of a request's query parameters: dest from "ComputerID" when "RequestType"
  // is "NotifyClient" (ASCII case ignored); the path from "RelayPath" when present; the command
  // from "Body" (ParseClientCommand). "GatherAction" and "GatherHash" with "Argument1MV" become 13
  // and 16 with that number as argument1; "WakeOnLanForward" takes "WOLSubnet" and "WOLPayload"
  // and no argument; other commands take argument1 from "Argument" when present; all but 20 take
  // argument2 from "Argument2" when present; "PushNotification" takes "PushNotifyType" and
  // "PushNotifyPayload", and their byte lengths as argument1 and argument2, whatever the arguments
  // said. Raises URLParameterNotFound for a missing "Body" (or "ComputerID", "WOLSubnet",
  // "WOLPayload", "PushNotifyType", "PushNotifyPayload" where needed), UnknownClientCommand for an
  // unknown name, the number and subnet parsers' failures for malformed values, and
  // MoreThanOneURLValue for a repeated parameter; nothing partial is returned.
  static ClientNotification FromRequest(const CGIParameterMgr& parameters);

  // The query of the older notification request to a child relay, pairs URL-encoded in this
  // order: "RequestType" ("NotifyClient" with a dest, else "NotifyAllClients"), "Body" (13 named
  // as 2 and 16 as 9), "ComputerID" (dest), "RelayPath" (when not empty), then for a present
  // argument1 "Argument" (for 13 and 16 "Argument=0" followed by "Argument1MV"), "Argument2",
  // "WOLSubnet" and "WOLPayload" as present. The push texts are not sent. Raises
  // UnknownClientCommand for a command without a name (23 included).
  CopiedUString<UTF8> LegacyQuery() const;
};

// The strict order of sets of notifications: by dest (present before absent, then numerically),
// then path (element by element, a proper prefix first), then ClientMessageLess.
struct ClientNotificationLess {
  bool operator()(const ClientNotification& a, const ClientNotification& b) const noexcept;
};
