/*
 * Writes a cookie as one Set-Cookie value and reads a request's Cookie value into a list. Writing
 * gathers the pieces in a local string and touches the headers only at the end, so a failure on
 * the way adds nothing. Reading is a chain: the reader's text passes through the remover to the
 * maker, which cuts it into tokens for the receiver, and that fills the list.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/HTTPCookie.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Data/TextEncodingDataRemover.h"
#include "Shared/Portable/Vantreel/Data/TransferText.h"
#include "Shared/Portable/Vantreel/Data/UStringReader.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/HTTPCookieReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "Shared/Portable/Vantreel/Values/NumberText.h"

namespace {

// 9999-12-31 23:59:59 UTC, the last second an HTTP date can show.
constexpr std::uint64_t kLastHTTPDateSecond = 253'402'300'799;

void Append(CopiedUString<UTF8>& text, UText<UTF8> piece) { text.AppendText(piece); }

}  // namespace

void AddSetCookieHeader(HTTPHeaderMap& headers, const HTTPCookie& cookie) {
  if (cookie.name.IsEmpty()) {
    return;
  }
  CopiedUString<UTF8> text;
  if (cookie.value.IsEmpty()) {
    Append(text, FormatText("{n}=;", cookie.name));
  } else {
    Append(text, FormatText("{n}=\"{v}\";", cookie.name, cookie.value));
  }
  const struct {
    const char* name;
    const CopiedUString<UTF8>& value;
  } kTexts[] = {{"Path", cookie.path}, {"Domain", cookie.domain}, {"Comment", cookie.comment}};
  for (const auto& attribute : kTexts) {
    if (!attribute.value.IsEmpty()) {
      Append(text, FormatText("{n}={v};", attribute.name, attribute.value));
    }
  }
  if (cookie.secure) {
    Append(text, FormatText("{n};", "Secure"));
  }
  if (cookie.httpOnly) {
    Append(text, FormatText("{n};", "HttpOnly"));
  }
  if (!cookie.sameSite.IsEmpty()) {
    Append(text, FormatText("{n}={v};", "SameSite", cookie.sameSite.Text()));
  }
  if (cookie.version != HTTPCookie::kAbsent) {
    Append(text, FormatText("{n}={u};", "Version", NumberText(cookie.version).Text()));
  }
  // Absence is marked by kAbsent, not 0, so a max-age of 0 is still written, with an expiry at the
  // current second.
  if (cookie.maxAge != HTTPCookie::kAbsent) {
    Append(text, FormatText("{n}={u};", "Max-Age", NumberText(cookie.maxAge).Text()));
    const Time current = CurrentTime();
    // A clock before 1970 counts as second 0 and one past the year 9999 as the last second, so the
    // subtraction below cannot wrap.
    const std::uint64_t now =
        current < 0 ? 0
                    : std::min(static_cast<std::uint64_t>(current / kMicrosecondsPerSecond),
                               kLastHTTPDateSecond);
    // Adding first could wrap for a huge max-age. With now at 1'000, a max-age of 3'600 gives
    // 4'600, while 253'402'300'000 exceeds the 253'402'299'799 seconds left and gives the last
    // second.
    const std::uint64_t expiry =
        cookie.maxAge > kLastHTTPDateSecond - now ? kLastHTTPDateSecond : now + cookie.maxAge;
    const ConstData<29> date = FormatHTTPDate(static_cast<Time>(expiry) * kMicrosecondsPerSecond);
    // An empty date drops only Expires; Max-Age is already in the text.
    if (date.Length() != 0) {
      Append(text, FormatText("{n}={v};", "Expires", date.Text()));
    }
  }
  headers.Add("Set-Cookie", text);
}

std::vector<HTTPCookie> ParseRequestCookies(const HTTPHeaderMap& headers) {
  std::vector<HTTPCookie> cookies;
  // Built from the sink back to the source, since each stage is given the one it feeds.
  HTTPCookieReceiver receiver(cookies);
  StructuredFieldMaker maker(receiver);
  TextEncodingDataRemover<UTF8> remover(maker);
  UStringReader<UTF8> reader(headers.FindFirst("Cookie"));
  TransferText(reader, remover);
  return cookies;
}
