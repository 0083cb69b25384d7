#include "Shared/Portable/Vantreel/HTTP/URLTexts.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLResolution.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

CopiedUString<UTF8> CopyURLText(UText<UTF8> text) {
  if (std::any_of(text.begin(), text.end(),
                  [](char byte) { return NonAsciiCharacters().Contains(byte); })) {
    throw URLNonAscii();
  }
  return CopiedUString<UTF8>(text);
}

bool URLTextsEqual(UText<UTF8> a, UText<UTF8> b) noexcept {
  return a == b || URLInfosEqual(URLInfo(a), URLInfo(b));
}

bool URLTextLess(UText<UTF8> a, UText<UTF8> b) noexcept {
  return !URLTextsEqual(a, b) && TextLess(a, b);
}

CopiedUString<UTF8> ResolveURLText(UText<UTF8> reference, UText<UTF8> base) {
  return ResolveURL(URLInfo(reference), URLInfo(base));
}

CopiedUString<UTF8> PathToURLText(UText<UTF8> text) {
  URLBuilder builder;
  builder.EditPath().Append(text).ApplyToURL();
  return builder.ToText();
}

CopiedUString<UTF8> UseHTTPSScheme(UText<UTF8> url, bool useHTTPS) {
  if (!useHTTPS) {
    return CopiedUString<UTF8>(url);
  }
  const URLInfo info(url);
  URLBuilder builder(info);
  // The parent answers TLS on the port it answered plain: an "http" URL without a port keeps 80.
  if (info.HasScheme() && info.HasAuthority() && !info.HasPort() &&
      TextEqualsIgnoringCase(info.Scheme(), "http")) {
    builder.SetPort(80);
  }
  return builder.SetScheme("https").ToText();
}
