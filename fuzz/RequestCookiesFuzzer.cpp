// The cookies of a request's "Cookie" header (the diagnostics pages' sessions). Whatever the bytes:
// the cookie receiver driven in blocks of any size gives what ParseRequestCookies gives (or the
// same failure); every value read gives at least one cookie, none with attributes; and the cookies
// written back as quoted pairs read back as the same names and values. The input is a byte (block
// size) and the header value.
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/HTTPCookie.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/HTTPCookieReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"
#include "fuzz/FuzzStreams.h"

namespace {

std::string Describe(const std::vector<HTTPCookie>& cookies) {
  std::string text;
  for (const HTTPCookie& cookie : cookies) {
    FUZZ_CHECK(cookie.path.IsEmpty() && cookie.domain.IsEmpty() && cookie.comment.IsEmpty());
    FUZZ_CHECK(cookie.version == HTTPCookie::kAbsent && cookie.maxAge == HTTPCookie::kAbsent);
    FUZZ_CHECK(!cookie.secure && !cookie.httpOnly);
    text += std::to_string(cookie.name.Text().Length()) + ":" + cookie.name.Text().StdString() +
            "=" + std::to_string(cookie.value.Text().Length()) + ":" +
            cookie.value.Text().StdString() + ";";
  }
  return text;
}

// Parses the value as the Cookie header of a request; "failed" for the documented failure.
std::string ParseHeader(std::string_view value) {
  HTTPHeaderMap headers;
  headers.Add("Cookie", FuzzText(value));
  std::string text = "failed";
  FuzzExpecting<InvalidMIMEData>([&] {
    const std::vector<HTTPCookie> cookies = ParseRequestCookies(headers);
    FUZZ_CHECK(!cookies.empty());
    text = Describe(cookies);
  });
  return text;
}

void AppendQuoted(std::string& text, UText<UTF8> bytes) {
  text += '"';
  for (const char byte : bytes.View()) {
    if (byte == '"' || byte == '\\') {
      text += '\\';
    }
    text += byte;
  }
  text += '"';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t block = input.TakeByte() % 16 + 1;
  const std::string_view value = input.Rest();

  const std::string parsed = ParseHeader(value);

  std::vector<HTTPCookie> cookies;
  std::string inBlocks = "failed";
  FuzzExpecting<InvalidMIMEData>([&] {
    HTTPCookieReceiver receiver(cookies);
    StructuredFieldMaker maker(receiver);
    WriteInBlocks(maker, value, block);
    inBlocks = Describe(cookies);
  });
  FUZZ_CHECK(inBlocks == parsed);

  if (parsed != "failed") {
    std::string written;
    for (const HTTPCookie& cookie : cookies) {
      if (!written.empty()) {
        written += "; ";
      }
      AppendQuoted(written, cookie.name.Text());
      written += '=';
      AppendQuoted(written, cookie.value.Text());
    }
    FUZZ_CHECK(ParseHeader(written) == parsed);
  }
  return 0;
}
