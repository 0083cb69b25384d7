// URL texts: the parser and every accessor, dot-segment removal, percent-decoding, the canonical
// path encoding, equivalence and resolution of a reference against a base. The input is the
// reference, a NUL byte and the base.
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLResolution.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "fuzz/FuzzSupport.h"

namespace {

UText<UTF8> TextOf(std::string_view bytes) {
  return UText<UTF8>(bytes.data(), bytes.data() + bytes.size());
}

// Every component the URL reports present can be read, and every absent one raises its failure.
void ReadEveryComponent(const URLInfo& url) {
  // The reader passes only when none of its accessors raises InvalidURLInfoUse, and that outcome
  // must equal the Has... answer, so a flag that disagrees with its accessor in either direction
  // trips the check.
  const auto expectPresent = [](bool present, auto read) {
    const bool readable = FuzzExpecting<InvalidURLInfoUse>(read);
    FUZZ_CHECK(readable == present);
  };
  // Without a scheme the first accessor already raises, so SchemeSpecificPart is reached only when
  // Scheme succeeded; the authority and host pair below works the same way.
  expectPresent(url.HasScheme(), [&] {
    url.Scheme();
    url.SchemeSpecificPart();
  });
  expectPresent(url.HasAuthority(), [&] {
    url.Authority();
    url.Host();
  });
  expectPresent(url.HasUserInfo(), [&] { url.UserInfo(); });
  expectPresent(url.HasPath(), [&] { url.Path(); });
  expectPresent(url.HasQuery(), [&] { url.Query(); });
  expectPresent(url.HasFragment(), [&] { url.Fragment(); });
  // A missing port and a malformed one are both ordinary outcomes here, so the result is not
  // compared with anything.
  FuzzExpecting<NoPortError, InvalidPortNumber>([&] { url.Port(); });
  url.IsOpaque();
  FUZZ_CHECK(URLInfosEqual(url, URLInfo(url)));
}

// No "." or ".." segment is left, and a second removal changes nothing.
void CheckDotSegmentsRemoved(UText<UTF8> path) {
  const CopiedUString<UTF8> removed = RemoveDotSegments(path);
  const std::string_view text = removed.Text().View();
  std::size_t start = 0;
  // The bound includes text.size() so that the segment after a final slash, or the single one of
  // an empty path, is looked at too. For "a/" the segments are "a" at 0 and an empty one at 2;
  // start then becomes 3 and the loop ends.
  while (start <= text.size()) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view segment = text.substr(start, slash - start);
    FUZZ_CHECK(segment != "." && segment != "..");
    start = slash + 1;
  }
  FUZZ_CHECK(RemoveDotSegments(removed) == removed.Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const UText<UTF8> referenceText = TextOf(input.TakeUntil('\0'));
  const UText<UTF8> baseText = TextOf(input.Rest());
  const URLInfo reference(referenceText);
  const URLInfo base(baseText);
  ReadEveryComponent(reference);
  ReadEveryComponent(base);

  // The whole reference serves as a path here, scheme and query included, so removal also meets
  // texts the parser would have split.
  CheckDotSegmentsRemoved(referenceText);
  if (reference.HasPath()) {
    CheckDotSegmentsRemoved(reference.Path());
    FUZZ_CHECK(PathsEquivalent(reference.Path(), reference.Path()));
  }

  const CopiedUString<UTF8> decoded = URLDecodeText(referenceText);
  const CopiedUString<UTF8> complete = URLDecodeTextComplete(referenceText);
  FUZZ_CHECK(decoded.Length() <= complete.Length() && complete.Length() <= referenceText.Length());
  // An empty class lets no byte through unescaped, so each becomes "%" and two digits: "a/" gives
  // 6 characters.
  const CopiedUString<UTF8> escaped = URLEncodeText(referenceText, CharacterClass());
  FUZZ_CHECK(escaped.Length() == 3 * referenceText.Length());
  FUZZ_CHECK(URLDecodeTextComplete(escaped) == referenceText);
  // The two encodings differ in which bytes they escape but stand for the same text, so the
  // comparison must see through the escapes.
  FUZZ_CHECK(URLEscapedTextsEqual(escaped, URLEncodeText(referenceText, URLUnreservedChars())));

  FuzzExpecting<InvalidPortNumber, URLEncodedDataNonAscii>(
      [&] { CanonicalURLPathEncoding(reference); });
  // The resolved text is parsed afresh, so its components must meet the same presence rules as the
  // inputs.
  FuzzExpecting<InvalidPortNumber, URLEncodedDataNonAscii>([&] {
    const CopiedUString<UTF8> target = ResolveURL(reference, base);
    ReadEveryComponent(URLInfo(target));
  });
  return 0;
}
