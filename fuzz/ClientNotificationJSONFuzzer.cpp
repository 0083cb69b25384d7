// Client notifications inside relay notifications, as JSON: a document that reads as a
// notification fails only with the reader's documented errors, is written without failing, and
// the text written reads back into a notification that is written the same again. The input is
// the JSON document.
#include <string>

#include "Relay/Notification/ClientNotificationJSON.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::string Written(const ClientNotification& notification) {
  UStringBuilder<UTF8> output;
  JSONWriter writer(output);
  writer.Begin();
  WriteClientNotificationJSON(writer, notification);
  writer.End();
  return output.Text().StdString();
}

ClientNotification Read(UText<UTF8> json) {
  ConstDataReader reader(json);
  ClientNotification notification;
  ReadClientNotificationJSON(ParseJSON(reader), notification);
  return notification;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> json(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  ClientNotification notification;
  const bool read =
      FuzzExpecting<InvalidJSON, NoJSONValue, DataOverflow, JSONTypeMismatch, NoSuchJSONValue,
                    NumeralTooLarge, NotANumeral, NotAnIPAddress, NotAnIPSubnet,
                    SubnetPrefixLengthTooLarge, NonCanonicalSubnetAddress>(
          [&] { notification = Read(json); });
  if (!read) {
    return 0;
  }
  const std::string written = Written(notification);
  FUZZ_CHECK(Written(Read(written)) == written);
  return 0;
}
