// Bodies POSTed to "notify" (ReadNotificationBody, then ReadRelayNotificationJSON and the incoming
// queue): a body fails only with the documented errors; a deflated body that reads gives the same
// news as its inflated text read plainly under the same limit; and news merged into the queue
// twice is the same news. The first byte picks deflating (bit 0) and the limits (text and values).
#include <string>

#include "Relay/Notification/IncomingNotificationQueue.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Relay/Notification/ReadNotificationBody.h"
#include "Relay/Notification/RelayNotificationJSON.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Room for the largest body alone: a share is never refused here.
JSONBodyBudget& Bodies() {
  static JSONBodyBudget* const budget = new JSONBodyBudget(JSONBodyBudget::kRelayCapacityBytes, 0);
  return *budget;
}

constexpr JSONBodyLimits kLimits[] = {{1, 1}, {16, 4}, {256, 32}, {4096, 512}, kJSONRequestLimits};

// The news of a body, or nothing when it fails as documented.
std::optional<RelayNotification> Read(std::string_view body, bool deflated,
                                      const JSONBodyLimits& limit) {
  std::optional<RelayNotification> news;
  FuzzExpecting<NoJSONValue, InvalidJSON, DataOverflow, ZlibError, HTTPBodySizeLimitReached,
                JSONTypeMismatch, NoSuchJSONValue, NumeralTooLarge, NotANumeral, NotAnIPAddress,
                NotAnIPSubnet, SubnetPrefixLengthTooLarge, NonCanonicalSubnetAddress,
                InvalidHexDigit, OpenSSLBadHashValueAlgorithm>([&] {
    ConstDataReader reader{UText<UTF8>(body.data(), body.data() + body.size())};
    RelayNotification read;
    JSONBodyShare share(Bodies(), IPAddress());
    ReadRelayNotificationJSON(ReadNotificationBody(reader, deflated, limit, share), read);
    news = std::move(read);
  });
  // Every share is given back, whatever became of its body.
  FUZZ_CHECK(Bodies().HeldBytes() == 0);
  return news;
}

std::string Text(const RelayNotification& news) {
  return RelayNotificationJSONText(news).Text().StdString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (InitializeOpenSSL(false), true);
  (void)started;
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  const bool deflated = (choice & 1) != 0;
  const JSONBodyLimits& limit = kLimits[(choice >> 1) % std::size(kLimits)];
  const std::string_view body = input.Rest();
  const std::optional<RelayNotification> news = Read(body, deflated, limit);
  if (!news.has_value()) {
    return 0;
  }
  if (deflated) {
    ZlibDecompressor inflater;
    const std::string inflated =
        FilterToString(UText<UTF8>(body.data(), body.data() + body.size()), inflater);
    FUZZ_CHECK(inflated.size() <= limit.textBytes);
    const std::optional<RelayNotification> plain = Read(inflated, false, limit);
    FUZZ_CHECK(plain.has_value());
    FUZZ_CHECK(Text(*plain) == Text(*news));
  } else {
    FUZZ_CHECK(body.size() <= limit.textBytes);
  }
  IncomingNotificationQueue queue;
  queue.AddRelayNotification(*news);
  queue.AddRelayNotification(*news);
  const std::unique_ptr<RelayNotification> taken = queue.TakePending();
  FUZZ_CHECK(taken != nullptr);
  FUZZ_CHECK(Text(*taken) == Text(*news));
  return 0;
}
