// A received HTTP response: the status line, the header block (read into a header map and through
// the response reader into a recorded response, and judged by the parent requester's HTTPS switch)
// and the body, recorded whole and again within a request's answer limit (whole within it, refused
// past it). The input is a byte that chooses the header size limit and the answer limit, the
// status line up to LF, the header lines up to a NUL byte, and the body.
#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/EmptyDataReader.h"
#include "Shared/Portable/Vantreel/HTTP/BoundedAnswer.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseMaker.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReader.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPStatusLine.h"
#include "Shared/Portable/Vantreel/HTTP/ParentAuthenticationSwitch.h"
#include "Shared/Portable/Vantreel/HTTP/ReadHTTPResponse.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

namespace {

UText<UTF8> TextOf(std::string_view bytes) {
  return UText<UTF8>(bytes.data(), bytes.data() + bytes.size());
}

class FuzzResponseReader : public HTTPResponseReader {
 public:
  FuzzResponseReader(std::int32_t code, UText<UTF8> reason, UText<UTF8> headers, UText<UTF8> body)
      : code_(code), reason_(reason), headers_(headers), body_(body) {}
  std::int32_t StatusCode() override { return code_; }
  UText<UTF8> StatusReason() override { return reason_; }
  UText<UTF8> HeaderText() override { return headers_; }
  DataReader& BodyReader() override { return body_; }

 private:
  std::int32_t code_;
  UText<UTF8> reason_;
  UText<UTF8> headers_;
  ConstDataReader body_;
};

// Both maps hold the same names with the same values in the same order.
bool SameHeaders(const HTTPHeaderMap& a, const HTTPHeaderMap& b) {
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    if (i.Name() != j.Name() || i.Value() != j.Value()) {
      return false;
    }
  }
  return i == a.end() && j == b.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t limit = input.TakeByte();
  SetHTTPHeaderSizeLimit(limit == 0 ? 0xFFFFFFFFu : limit * 16u);
  const UText<UTF8> statusLine = TextOf(input.TakeUntil('\n'));
  const UText<UTF8> headerText = TextOf(input.TakeUntil('\0'));
  const UText<UTF8> body = TextOf(input.Rest());

  std::uint32_t code = 0;
  FuzzExpecting<NoHTTPStatusCode, NotANumeral, NumeralTooLarge>(
      [&] { code = ParseHTTPStatusCode(statusLine); });
  const UText<UTF8> reason = ParseHTTPStatusReason(statusLine);
  FUZZ_CHECK(reason.IsEmpty() ||
             (statusLine.begin() <= reason.begin() && reason.end() <= statusLine.end()));

  // The header size limit raises a plain ExceptionPL.
  HTTPHeaderMap map;
  const bool mapRead =
      FuzzExpecting<ExceptionPL>([&] { map = HTTPHeaderMap::ReadFromMessage(headerText); });
  if (mapRead) {
    FuzzExpecting<NotANumeral, NumeralTooLarge>([&] { map.ContentLength(); });
    for (auto it = map.begin(); it != map.end(); ++it) {
      FUZZ_CHECK(map.Find(it.Name()) != map.end());
    }
  }

  HTTPResponse record;
  HTTPResponseMaker maker(record);
  FuzzResponseReader reader(static_cast<std::int32_t>(code), reason, headerText, body);
  const bool responseRead = FuzzExpecting<ExceptionPL>([&] { ReadHTTPResponse(reader, maker); });
  FUZZ_CHECK(responseRead == mapRead);
  if (responseRead) {
    FUZZ_CHECK(record.StatusCode() == static_cast<std::int32_t>(code));
    FUZZ_CHECK(record.Body() == body);
    FUZZ_CHECK(SameHeaders(record.Headers(), map));

    // Recorded again under a request's answer limit, as every requester applies it.
    const std::uint64_t bodyLimit = static_cast<std::uint64_t>(limit) * 64;
    HTTPResponse limited;
    HTTPResponseMaker recorded(limited);
    HTTPRequestOptions options;
    options.bounds.answerLimitBytes = bodyLimit;
    options.bounds.leastBytesPerSecond = 0;
    BoundedAnswer bounded("http://fuzz.example/", recorded, EmptyDataReader::Instance(), 0,
                          options);
    FuzzResponseReader again(static_cast<std::int32_t>(code), reason, headerText, body);
    const bool whole = FuzzExpecting<HTTPAnswerTooLarge>([&] { ReadHTTPResponse(again, bounded); });
    FUZZ_CHECK(whole == (body.Length() <= bodyLimit));
    FUZZ_CHECK(!whole || limited.Body() == body);

    // The switch moves to HTTPS only on a 403 that does not say "false" as the last value of the
    // authenticating header, and back only on an answer over a verified connection that does.
    const auto authenticating = map.Find(kAuthenticatingHeader);
    std::string last;
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (EqualIgnoringAsciiCase(it.Name(), kAuthenticatingHeader)) {
        last = it.Value().StdString();
      }
    }
    const bool saysFalse = authenticating != map.end() && last == "false";
    for (const bool startSwitched : {false, true}) {
      for (const bool verified : {false, true}) {
        ParentAuthenticationSwitch state(startSwitched);
        state.NoteAnswer("http://parent.example/x", static_cast<std::int32_t>(code), reason,
                         headerText, verified);
        const bool expected = verified ? startSwitched && !saysFalse
                                       : startSwitched || (code == 403 && !saysFalse);
        FUZZ_CHECK(state.IsSwitched() == expected);
      }
    }
  }
  return 0;
}
