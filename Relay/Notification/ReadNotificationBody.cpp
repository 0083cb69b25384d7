/*
 * Turns a request body into a JSON tree while holding its text, its number of values and its
 * memory within bounds. The bytes run from the reader through an optional inflater, the size
 * limiter and the encoding labeller into the parser, whose events pass a charging receiver on
 * their way to the tree's maker. The limiter and the charging receiver draw on the same share, one
 * for text and one for values, and whatever stage raises ends the whole transfer. The remaining
 * functions give plug-ins the matching refusal of a request's head and the classes of the
 * failures.
 */
#include "Relay/Notification/ReadNotificationBody.h"

#include <algorithm>

#include "Relay/Notification/Errors.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/DataFilterer.h"
#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/FailureAnswerTable.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServerPlugIn.h"
#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Holds/UsefulWorkReader.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONParser.h"
#include "Shared/Portable/Vantreel/JSON/JSONValueMaker.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

// Passes the JSON text on: raises HTTPBodySizeLimitReached before passing the block that would take
// it over the limit, and NoJSONValue at the end of an empty text (which the parser would call
// InvalidJSON). Each block is charged to the share before it is passed.
class BodySizeLimiter : public DataReceiver {
 public:
  BodySizeLimiter(DataReceiver& next, std::uint64_t limitBytes, JSONBodyShare& share)
      : next_(next), limitBytes_(limitBytes), share_(share) {}

  void Begin() override {
    count_ = 0;
    next_.Begin();
  }
  void Write(const char* begin, const char* end) override {
    const auto bytes = static_cast<std::uint64_t>(end - begin);
    // Subtracting cannot wrap, as count_ never passes limitBytes_, while a sum might: with a limit
    // of 10 and 8 counted, a block of 2 passes and a block of 3 raises.
    if (bytes > limitBytes_ - count_) {
      throw HTTPBodySizeLimitReached();
    }
    count_ += bytes;
    share_.Charge(bytes);
    // An empty block is not growth, so a stream that yields no text cannot keep its share by
    // sending more input.
    if (bytes != 0) {
      share_.NoteGrowth();
    }
    next_.Write(begin, end);
  }
  void End() override {
    // Counts text after inflating, so a deflate stream that holds nothing ends here as well. A
    // body of white space alone has a count and goes on to the parser.
    if (count_ == 0) {
      throw NoJSONValue();
    }
    next_.End();
  }

 private:
  DataReceiver& next_;
  const std::uint64_t limitBytes_;
  JSONBodyShare& share_;
  std::uint64_t count_ = 0;
};

// Passes the parser's events on to the tree's maker, charging the share for each value and member
// name before it is made.
class ChargingReceiver : public JSONReceiver {
 public:
  ChargingReceiver(JSONReceiver& next, JSONBodyShare& share) : next_(next), share_(share) {}

  void BeginDocument() override { next_.BeginDocument(); }
  void EndDocument() override { next_.EndDocument(); }
  void BeginObject() override {
    // An object becomes one record at most, made of it as the tree is read.
    share_.Charge(JSONBodyBudget::kValueBytes + JSONBodyBudget::kRecordBytes);
    next_.BeginObject();
  }
  void EndObject() override { next_.EndObject(); }
  void BeginArray() override {
    Charge();
    next_.BeginArray();
  }
  void EndArray() override { next_.EndArray(); }
  // A member pays for its name and again for its value: {"a":1} costs three times kValueBytes
  // (object, name, integer) and kRecordBytes once.
  void BeginKey() override {
    Charge();
    next_.BeginKey();
  }
  void EndKey() override { next_.EndKey(); }
  void BeginString() override {
    Charge();
    next_.BeginString();
  }
  void EndString() override { next_.EndString(); }
  // Not charged here, as the limiter has already charged the bytes that the string's text came
  // from.
  void Text(UText<UTF8> piece) override { next_.Text(piece); }
  void Integer(Int64 value) override {
    Charge();
    next_.Integer(value);
  }
  void Float(double value) override {
    Charge();
    next_.Float(value);
  }
  void Bool(bool value) override {
    Charge();
    next_.Bool(value);
  }
  void Null() override {
    Charge();
    next_.Null();
  }

 private:
  void Charge() { share_.Charge(JSONBodyBudget::kValueBytes); }

  JSONReceiver& next_;
  JSONBodyShare& share_;
};

}  // namespace

void RegisterJSONBodyFailures(FailureAnswerTable& failures) {
  failures.Register<NoJSONValue>(FailureClass::kBadInput);
  failures.Register<InvalidJSON>(FailureClass::kBadInput);
  failures.Register<ZlibError>(FailureClass::kBadInput);
  failures.Register<DataOverflow>(FailureClass::kBadInput);
  failures.Register<JSONTypeMismatch>(FailureClass::kBadInput);
  failures.Register<NoSuchJSONValue>(FailureClass::kBadInput);
  failures.Register<NumeralTooLarge>(FailureClass::kBadInput);
  // These two depend on the budget and on the pace of the transfer rather than on what the body
  // says, so the same body may be taken later.
  failures.Register<JSONBodyBudgetSpent>(FailureClass::kBusy);
  failures.Register<HoldEnded>(FailureClass::kBusy);
}

bool IsDeflateEncoding(UText<UTF8> contentEncoding) noexcept {
  return EqualIgnoringAsciiCase(contentEncoding, "deflate");
}

// The stages are built from the last to the first, since each takes a reference to the one it
// feeds; the maker therefore outlives all that write to it.
SharingPtr<JSONValue> ReadNotificationBody(DataReader& body, bool deflated,
                                           const JSONBodyLimits& limits, JSONBodyShare& share) {
  JSONValueMaker maker;
  ChargingReceiver charging(maker, share);
  JSONParser parser;
  parser.SetReceiver(charging).SetValueLimit(limits.values);
  TextEncodingDataLabeller<UTF8> labeller(parser);
  // Stands behind the inflater and so counts inflated text: a deflated body of 10 KiB that would
  // grow to 2 MiB is stopped at a limit of 1 MiB.
  BodySizeLimiter limiter(labeller, limits.textBytes, share);
  // A body that keeps coming while its text does not grow ends with its share.
  UsefulWorkReader working(body, [&share] { return share.IsEnded(); });
  if (deflated) {
    ZlibDecompressor inflater;
    DataFilterer filterer(limiter, inflater);
    TransferData(working, filterer);
  } else {
    TransferData(working, limiter);
  }
  // Reached only when the transfer ended without an exception, so a tree built in part is never
  // handed out.
  return maker.Result();
}

SharingPtr<JSONValue> ReadNotificationBody(HTTPPlugInInterface& interface,
                                           const JSONBodyLimits& limits, JSONBodyShare& share) {
  interface.RefuseBodyOver(limits.textBytes);
  // RefuseBodyOver deals with the body as sent; this bounds the text it inflates to. With limits
  // of 1 MiB here and 256 KiB in the interface the text may reach 256 KiB, while the bound on
  // values stays as given.
  const JSONBodyLimits bounded{std::min(limits.textBytes, interface.BodyLimit()), limits.values};
  // Any other encoding, "gzip" for one, leaves the body to be parsed just as it was sent.
  const bool deflated =
      IsDeflateEncoding(interface.RequestParameters().Headers().FindFirst("Content-Encoding"));
  return ReadNotificationBody(interface, deflated, bounded, share);
}

// Looks at the declared length alone. A short deflated body with a long text passes here and is
// stopped by the limiter while it is read.
bool IsJSONBodyTooLarge(const HTTPRequestParameters& request, const JSONBodyLimits& limits) {
  return ServerPlugIn::IsBodyOverServerLimit(request) ||
         request.DeclaredBodyBytes() > limits.textBytes;
}

HTTPResponse JSONBodyTooLargeAnswer() {
  // Takes the text from the exception itself, so that a refusal at the head and one during reading
  // cannot drift apart.
  return MakeTextResponse(413, HTTPBodySizeLimitReached().Message());
}
