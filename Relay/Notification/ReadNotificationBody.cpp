#include "Relay/Notification/ReadNotificationBody.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Data/DataFilterer.h"
#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONParser.h"
#include "Shared/Portable/Vantreel/JSON/JSONValueMaker.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

// Passes the JSON text on: raises HTTPBodySizeLimitReached before passing the block that would take
// it over the limit, and NoJSONValue at the end of an empty text (which the parser would call
// InvalidJSON).
class BodySizeLimiter : public DataReceiver {
 public:
  BodySizeLimiter(DataReceiver& next, std::uint64_t limitBytes)
      : next_(next), limitBytes_(limitBytes) {}

  void Begin() override {
    count_ = 0;
    next_.Begin();
  }
  void Write(const char* begin, const char* end) override {
    const auto bytes = static_cast<std::uint64_t>(end - begin);
    if (bytes > limitBytes_ - count_) {
      throw HTTPBodySizeLimitReached();
    }
    count_ += bytes;
    next_.Write(begin, end);
  }
  void End() override {
    if (count_ == 0) {
      throw NoJSONValue();
    }
    next_.End();
  }

 private:
  DataReceiver& next_;
  const std::uint64_t limitBytes_;
  std::uint64_t count_ = 0;
};

}  // namespace

bool IsDeflateEncoding(UText<UTF8> contentEncoding) noexcept {
  return EqualIgnoringAsciiCase(contentEncoding, "deflate");
}

SharingPtr<JSONValue> ReadNotificationBody(DataReader& body, bool deflated,
                                           const JSONBodyLimits& limits) {
  JSONValueMaker maker;
  JSONParser parser;
  parser.SetReceiver(maker).SetValueLimit(limits.values);
  TextEncodingDataLabeller<UTF8> labeller(parser);
  BodySizeLimiter limiter(labeller, limits.textBytes);
  if (deflated) {
    ZlibDecompressor inflater;
    DataFilterer filterer(limiter, inflater);
    TransferData(body, filterer);
  } else {
    TransferData(body, limiter);
  }
  return maker.Result();
}

SharingPtr<JSONValue> ReadNotificationBody(HTTPPlugInInterface& interface,
                                           const JSONBodyLimits& limits) {
  const JSONBodyLimits bounded{std::min(limits.textBytes, GetHTTPServerBodySizeLimit()),
                               limits.values};
  if (interface.BodyBytesLeft() > bounded.textBytes) {
    throw HTTPBodySizeLimitReached();
  }
  const bool deflated =
      IsDeflateEncoding(interface.RequestParameters().Headers().FindFirst("Content-Encoding"));
  return ReadNotificationBody(interface, deflated, bounded);
}
