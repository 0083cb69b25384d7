/*
 * Translates notifications between request parameters and the in-memory form, and orders them for
 * sets. The query names only the plain gather commands, so the many-version commands 13 and 16
 * travel as 2 and 9 with an extra parameter; FromRequest and LegacyQuery apply this mapping in
 * opposite directions and have to change together. The order looks at the addressee and the path
 * first and leaves the message to CompareClientMessages.
 */
#include "Relay/Notification/ClientNotification.h"

#include <algorithm>

#include "Relay/ClientRegister/RegistrationKeywords.h"
#include "Relay/Notification/ClientCommands.h"
#include "Shared/Portable/Vantreel/HTTP/Server/CGIParameterMgr.h"
#include "Shared/Portable/Vantreel/HTTP/URLEncodedData.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

void AppendNumber(URLEncodedData& query, UText<UTF8> name, std::uint64_t number) {
  // The formatted number is a temporary that lives until the end of this statement, so its text
  // must be used within the same call.
  AppendURLParameter(query, name, FormatDecimal<UInt64>(number).Text());
}

}  // namespace

ClientNotification ClientNotification::FromRequest(const CGIParameterMgr& parameters) {
  ClientNotification notification;
  // With another request type dest stays absent, which addresses every computer, and a
  // "ComputerID" in the query is not read.
  if (TextEqualsIgnoringCase(parameters.GetOr(kRequestTypeParameter), kNotifyClientRequest)) {
    notification.dest = ParseUInt64(parameters.Get(kComputerIDParameter));
  }
  if (parameters.Contains(kRelayPathParameter)) {
    notification.path = ParseRelayPath(parameters.Get(kRelayPathParameter));
  }
  ClientMessage& message = notification.message;
  message.command = ParseClientCommand(parameters.Get(kBodyParameter));
  const bool many = parameters.Contains(kArgument1MVParameter);
  if (message.command == ClientCommand::kWakeOnLanForward) {
    message.subnet.emplace(parameters.Get(kWOLSubnetParameter));
    message.payload.emplace(parameters.Get(kWOLPayloadParameter));
    // Returns before the argument parameters are looked at, so they are ignored for this command.
    return notification;
  }
  // Tested before "Argument", because LegacyQuery sends both. "Body=GatherHash", "Argument=0",
  // "Argument1MV=77", "Argument2=5" becomes command 16 with argument1 77 and argument2 5; the 0 is
  // passed over. For other commands "Argument1MV" has no effect.
  if (many && message.command == ClientCommand::kGatherAction) {
    message.command = ClientCommand::kGatherActionMV;
    message.argument1 = parameters.GetNumber(kArgument1MVParameter);
  } else if (many && message.command == ClientCommand::kGatherHash) {
    message.command = ClientCommand::kGatherHashMV;
    message.argument1 = parameters.GetNumber(kArgument1MVParameter);
  } else if (parameters.Contains(kArgumentParameter)) {
    message.argument1 = parameters.GetNumber(kArgumentParameter);
  }
  if (parameters.Contains(kArgument2Parameter)) {
    message.argument2 = parameters.GetNumber(kArgument2Parameter);
  }
  if (message.command == ClientCommand::kPushNotification) {
    message.pushNotifyType.emplace(parameters.Get(kPushNotifyTypeParameter));
    message.pushNotifyPayload.emplace(parameters.Get(kPushNotifyPayloadParameter));
    // Overwrites numbers read above, which have still been parsed, so a malformed "Argument" fails
    // a push notification too.
    message.argument1 = static_cast<std::uint32_t>(message.pushNotifyType->Length());
    message.argument2 = static_cast<std::uint32_t>(message.pushNotifyPayload->Length());
  }
  return notification;
}

CopiedUString<UTF8> ClientNotification::LegacyQuery() const {
  const std::int32_t command = message.command;
  const bool many =
      command == ClientCommand::kGatherActionMV || command == ClientCommand::kGatherHashMV;
  // Undoes the promotion made in FromRequest, since the body must carry a name that the reader
  // turns back into 13 or 16 on seeing "Argument1MV".
  const std::int32_t named = command == ClientCommand::kGatherActionMV
                                 ? ClientCommand::kGatherAction
                             : command == ClientCommand::kGatherHashMV ? ClientCommand::kGatherHash
                                                                       : command;
  URLEncodedData query;
  AppendURLParameter(query, kRequestTypeParameter,
                     dest.has_value() ? kNotifyClientRequest : kNotifyAllClientsRequest);
  // Raises for a command without a name, before any text is returned.
  AppendURLParameter(query, kBodyParameter, ClientCommandName(named));
  if (dest.has_value()) {
    AppendNumber(query, kComputerIDParameter, *dest);
  }
  if (!path.empty()) {
    AppendURLParameter(query, kRelayPathParameter, FormatRelayPath(path));
  }
  if (message.argument1.has_value()) {
    if (many) {
      AppendURLParameter(query, kArgumentParameter, "0");
      AppendNumber(query, kArgument1MVParameter, *message.argument1);
    } else {
      AppendNumber(query, kArgumentParameter, *message.argument1);
    }
  }
  if (message.argument2.has_value()) {
    AppendNumber(query, kArgument2Parameter, *message.argument2);
  }
  if (message.subnet.has_value()) {
    AppendURLParameter(query, kWOLSubnetParameter, IPSubnet::Format(*message.subnet).Text());
  }
  if (message.payload.has_value()) {
    AppendURLParameter(query, kWOLPayloadParameter, *message.payload);
  }
  // The query object is local, so its text is copied out before it goes away.
  return CopiedUString<UTF8>(query.Text());
}

bool ClientNotificationLess::operator()(const ClientNotification& a,
                                        const ClientNotification& b) const noexcept {
  if (a.dest != b.dest) {
    // Written by hand because the built-in order of std::optional puts an absent value first, the
    // reverse of what is wanted here.
    if (a.dest.has_value() != b.dest.has_value()) {
      return a.dest.has_value();
    }
    // The two differ but agree on being present, so both hold a number.
    return *a.dest < *b.dest;
  }
  if (a.path != b.path) {
    // {12} sorts before {12, 34}, and {12, 34} before {13}.
    return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end());
  }
  return CompareClientMessages(a.message, b.message) < 0;
}
