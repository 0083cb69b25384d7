// Relay notifications from the parent as JSON (ReadRelayNotificationJSON): a document fails only
// with the reader's documented errors, and a notification read is written without failing into a
// text that reads back as the same news.
#include <string>

#include "Relay/Notification/RelayNotificationJSON.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

namespace {

RelayNotification Read(UText<UTF8> json) {
  ConstDataReader reader(json);
  RelayNotification notification;
  ReadRelayNotificationJSON(ParseJSON(reader), notification);
  return notification;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
  const UText<UTF8> json(reinterpret_cast<const char*>(data),
                         reinterpret_cast<const char*>(data) + size);
  RelayNotification notification;
  const bool read =
      FuzzExpecting<InvalidJSON, NoJSONValue, DataOverflow, JSONTypeMismatch, NoSuchJSONValue,
                    NumeralTooLarge, NotANumeral, NotAnIPAddress, NotAnIPSubnet,
                    SubnetPrefixLengthTooLarge, NonCanonicalSubnetAddress, InvalidHexDigit,
                    OpenSSLBadHashValueAlgorithm>([&] { notification = Read(json); });
  if (!read) {
    return 0;
  }
  const CopiedUString<UTF8> written = RelayNotificationJSONText(notification);
  const RelayNotification again = Read(written);
  FUZZ_CHECK(again.actionSite == notification.actionSite);
  FUZZ_CHECK(again.mailboxes == notification.mailboxes);
  FUZZ_CHECK(again.indexedDownloads == notification.indexedDownloads);
  FUZZ_CHECK(again.dynamicDownloads.size() == notification.dynamicDownloads.size());
  FUZZ_CHECK(again.queries.size() == notification.queries.size());
  FUZZ_CHECK(again.forwarded.size() == notification.forwarded.size());
  // URL keys are ordered by bytes but fall together when equivalent, an order that a set of
  // several equivalent spellings need not keep; one key each must come back exactly.
  if (notification.localSites.size() <= 1 && notification.externalSites.size() <= 1) {
    FUZZ_CHECK(RelayNotificationJSONText(again).Text() == written.Text());
  }
  return 0;
}
