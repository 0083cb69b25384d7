// "NotifyClient" and "NotifyAllClients" requests: a query either gives a notification or fails
// with the documented errors, and the older query the relay writes for it to a child relay reads
// back as a notification that is written the same again (push notifications, whose texts that
// query does not carry, and payloads holding "%", which the encoder passes as an escape already
// made, aside). The JSON form agrees with it where a JSON integer holds every ID. The input is the
// query.
#include <limits>

#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/ClientNotification.h"
#include "Relay/Notification/ClientNotificationJSON.h"
#include "Relay/Notification/Errors.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/CGIParameterMgr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

namespace {

ClientNotification FromQuery(UText<UTF8> query) {
  CGIParameterMgr parameters;
  parameters.Parse(query, UText<UTF8>());
  return ClientNotification::FromRequest(parameters);
}

bool FitsJSON(const ClientNotification& notification) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
  for (const std::uint64_t computerID : notification.path) {
    if (computerID > kLargest) {
      return false;
    }
  }
  return !notification.dest.has_value() || *notification.dest <= kLargest;
}

ClientNotification ThroughJSON(const ClientNotification& notification) {
  UStringBuilder<UTF8> output;
  JSONWriter writer(output);
  writer.Begin();
  WriteClientNotificationJSON(writer, notification);
  writer.End();
  ConstDataReader reader(output.Text());
  ClientNotification read;
  ReadClientNotificationJSON(ParseJSON(reader), read);
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> query(reinterpret_cast<const char*>(data),
                          reinterpret_cast<const char*>(data) + size);
  ClientNotification notification;
  const bool read =
      FuzzExpecting<InvalidParameterString, URLParameterNotFound, MoreThanOneURLValue,
                    UnknownClientCommand, NotANumeral, NumeralTooLarge, NotAnIPAddress,
                    NotAnIPSubnet, SubnetPrefixLengthTooLarge, NonCanonicalSubnetAddress>(
          [&] { notification = FromQuery(query); });
  if (!read || notification.message.command == ClientCommand::kPushNotification) {
    return 0;
  }
  if (notification.message.payload.has_value() &&
      notification.message.payload->Text().View().find('%') != std::string_view::npos) {
    return 0;
  }
  const CopiedUString<UTF8> legacy = notification.LegacyQuery();
  FUZZ_CHECK(FromQuery(legacy).LegacyQuery().Text() == legacy.Text());
  if (FitsJSON(notification)) {
    FUZZ_CHECK(ThroughJSON(notification).LegacyQuery().Text() == legacy.Text());
  }
  return 0;
}
