/*
 * Splits a URL text by one forward scan that stores pointers to its delimiters, and compares URLs
 * built on that split. Accessors cut their ranges from those marks on demand and throw when the
 * mark they need is missing, so callers ask the matching Has method first. The comparison
 * functions do so throughout, which matters because URLInfosEqual is noexcept. Escapes are decoded
 * only while comparing, byte by byte and without building a decoded text.
 */
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"

#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathComponentIterator.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

URLInfo::URLInfo(UText<UTF8> text) noexcept : begin_(text.begin()), end_(text.end()) {
  if (text.IsEmpty()) {
    end_ = begin_;
  }
  Parse();
}

URLInfo& URLInfo::operator=(const URLInfo& other) noexcept {
  begin_ = other.begin_;
  end_ = other.end_;
  // The marks are pointers into the text, so they are found again for the newly assigned range.
  Parse();
  return *this;
}

void URLInfo::Parse() noexcept {
  // Assignment parses an object that already has marks; any left over would point into the old
  // text.
  schemeColon_ = authorityStart_ = userInfoEnd_ = portColon_ = nullptr;
  pathStart_ = queryStart_ = fragmentStart_ = nullptr;
  const char* openBracket = nullptr;
  const char* closeBracket = nullptr;
  for (const char* p = begin_; p < end_; ++p) {
    // True between "//" and the start of the path; a query does not end it, so the "@" case checks
    // for that separately.
    const bool inAuthority = authorityStart_ != nullptr && pathStart_ == nullptr;
    switch (*p) {
      case '#':
        fragmentStart_ = p;
        // The first "#" ends the scan, so delimiters inside the fragment never move a mark.
        return;
      case '/':
        if (queryStart_ != nullptr) {
          break;
        }
        if (p == begin_ || (schemeColon_ != nullptr && p == schemeColon_ + 1)) {
          pathStart_ = p;
        } else if (authorityStart_ == nullptr) {
          if (pathStart_ != nullptr && p == pathStart_ + 1) {
            authorityStart_ = pathStart_;
            pathStart_ = nullptr;
          }
        } else if (pathStart_ == nullptr) {
          pathStart_ = p;
        }
        break;
      case ':':
        if (pathStart_ != nullptr || queryStart_ != nullptr) {
          break;
        }
        if (authorityStart_ != nullptr) {
          // Colons between the brackets belong to the address: in "//[::1]:80" only the last one
          // becomes portColon_.
          if (openBracket == nullptr || closeBracket != nullptr) {
            portColon_ = p;
          }
        } else if (schemeColon_ == nullptr) {
          schemeColon_ = p;
        }
        break;
      case '?':
        // IsOpaque is asked in the middle of the scan and judges by the marks set so far, which is
        // enough because a path or authority start would stand before the "?".
        if (queryStart_ == nullptr && !IsOpaque()) {
          queryStart_ = p;
        }
        break;
      case '@':
        if (inAuthority && queryStart_ == nullptr) {
          userInfoEnd_ = p;
          // A colon seen before the "@" separated parts of the user information: in "//u:p@h:80"
          // the first is forgotten here and the second becomes the port colon.
          portColon_ = nullptr;
        }
        break;
      case '[':
        if (inAuthority && openBracket == nullptr) {
          openBracket = p;
        }
        break;
      case ']':
        if (openBracket != nullptr) {
          closeBracket = p;
        }
        break;
      default:
        break;
    }
  }
}

bool URLInfo::IsOpaque() const noexcept {
  return schemeColon_ != nullptr && authorityStart_ == nullptr && pathStart_ == nullptr;
}

const char* URLInfo::PathEnd() const noexcept {
  if (queryStart_ != nullptr) {
    return queryStart_;
  }
  return fragmentStart_ != nullptr ? fragmentStart_ : end_;
}

const char* URLInfo::AuthorityEnd() const noexcept {
  return pathStart_ != nullptr ? pathStart_ : PathEnd();
}

const char* URLInfo::PathStartOrAfterScheme() const noexcept {
  return schemeColon_ != nullptr ? schemeColon_ + 1 : begin_;
}

bool URLInfo::HasPort() const noexcept {
  // Host still stops at a colon without digits, so "//h:" has the host "h" and no port.
  return portColon_ != nullptr && portColon_ + 1 < AuthorityEnd();
}

bool URLInfo::HasPath() const noexcept {
  if (pathStart_ != nullptr) {
    return true;
  }
  if (authorityStart_ != nullptr) {
    return false;
  }
  // With neither mark set, the path is whatever lies between scheme and query: "a/b" in full, "a"
  // in "mailto:a", nothing in "mailto:".
  return PathStartOrAfterScheme() < PathEnd();
}

UText<UTF8> URLInfo::Scheme() const {
  if (!HasScheme()) {
    throw NoSchemeError();
  }
  return UText<UTF8>(begin_, schemeColon_);
}

UText<UTF8> URLInfo::SchemeSpecificPart() const {
  if (!HasScheme()) {
    throw NoSchemeError();
  }
  return UText<UTF8>(schemeColon_ + 1, fragmentStart_ != nullptr ? fragmentStart_ : end_);
}

UText<UTF8> URLInfo::Authority() const {
  if (!HasAuthority()) {
    throw NoAuthorityError();
  }
  return UText<UTF8>(authorityStart_ + 2, AuthorityEnd());
}

UText<UTF8> URLInfo::UserInfo() const {
  if (!HasUserInfo()) {
    throw NoUserInfoError();
  }
  return UText<UTF8>(authorityStart_ + 2, userInfoEnd_);
}

UText<UTF8> URLInfo::Host() const {
  if (!HasAuthority()) {
    throw NoHostError();
  }
  const char* start = userInfoEnd_ != nullptr ? userInfoEnd_ + 1 : authorityStart_ + 2;
  return UText<UTF8>(start, portColon_ != nullptr ? portColon_ : AuthorityEnd());
}

std::int32_t URLInfo::Port() const {
  if (!HasPort()) {
    throw NoPortError();
  }
  UInt32 port = 0;
  if (TryParseUInt32(UText<UTF8>(portColon_ + 1, AuthorityEnd()), port) != NumeralStatus::kValid) {
    throw InvalidPortNumber();
  }
  // The cast keeps the 32 bits, so 4294967295 comes back as -1; values above 65535 are not
  // refused.
  return static_cast<std::int32_t>(port);
}

UText<UTF8> URLInfo::Path() const {
  if (!HasPath()) {
    throw NoPathError();
  }
  return UText<UTF8>(pathStart_ != nullptr ? pathStart_ : PathStartOrAfterScheme(), PathEnd());
}

UText<UTF8> URLInfo::Query() const {
  if (!HasQuery()) {
    throw NoQueryError();
  }
  return UText<UTF8>(queryStart_ + 1, fragmentStart_ != nullptr ? fragmentStart_ : end_);
}

UText<UTF8> URLInfo::Fragment() const {
  if (!HasFragment()) {
    throw NoFragmentError();
  }
  return UText<UTF8>(fragmentStart_ + 1, end_);
}

namespace {

// The next byte of an escape-decoded stream: "%" and two hex digits inside the text are one byte.
unsigned NextDecodedByte(const char*& p, const char* end) noexcept {
  // The length test comes first so that p[1] and p[2] stay inside the text. "%7e" gives 7 * 16 +
  // 14 = 126.
  if (*p == '%' && end - p >= 3 && HexDigitCharacters().Contains(p[1]) &&
      HexDigitCharacters().Contains(p[2])) {
    const unsigned byte = HexDigitValue(p[1]) * 16 + HexDigitValue(p[2]);
    p += 3;
    return byte;
  }
  // The cast keeps bytes of 0x80 and above in 128 to 255, where they can match their escaped form.
  return static_cast<unsigned char>(*p++);
}

// Both present and equal with escapes decoded, or both absent.
bool SameOptional(bool hasA, bool hasB, UText<UTF8> (URLInfo::*part)() const, const URLInfo& a,
                  const URLInfo& b) {
  if (hasA != hasB) {
    return false;
  }
  // The accessor is called only when both sides have the part, since it throws otherwise.
  return !hasA || URLEscapedTextsEqual((a.*part)(), (b.*part)());
}

}  // namespace

bool URLEscapedTextsEqual(UText<UTF8> a, UText<UTF8> b) noexcept {
  const char* pa = a.begin();
  const char* pb = b.begin();
  while (pa < a.end() && pb < b.end()) {
    if (NextDecodedByte(pa, a.end()) != NextDecodedByte(pb, b.end())) {
      return false;
    }
  }
  // The texts may differ in length and still match, so equality means that both ran out together.
  return !(pa < a.end()) && !(pb < b.end());
}

bool PathsEquivalent(UText<UTF8> a, UText<UTF8> b) noexcept {
  if (a == b) {
    return true;
  }
  if (a.IsEmpty() || b.IsEmpty()) {
    return false;
  }
  // The iterator skips a leading "/", so without this test "/a" and "a" would compare equal.
  if ((*a.begin() == '/') != (*b.begin() == '/')) {
    return false;
  }
  URLPathComponentIterator first = URLPathComponentIterator::FromFirst(a);
  URLPathComponentIterator second = URLPathComponentIterator::FromFirst(b);
  for (; !first.IsAtEnd(); first.Next(), second.Next()) {
    if (second.IsAtEnd() || !URLPathComponentsEqual(first.Current(), second.Current())) {
      return false;
    }
  }
  // Segments left over on the second side count as a difference: "/b/" has an empty one that "/b"
  // lacks.
  return second.IsAtEnd();
}

bool URLInfosEqual(const URLInfo& a, const URLInfo& b) noexcept {
  if (a.HasScheme() != b.HasScheme() || (a.HasScheme() && a.Scheme() != b.Scheme())) {
    return false;
  }
  if (a.IsOpaque() != b.IsOpaque()) {
    return false;
  }
  if (a.IsOpaque()) {
    return URLEscapedTextsEqual(a.SchemeSpecificPart(), b.SchemeSpecificPart());
  }
  if (!SameOptional(a.HasAuthority(), b.HasAuthority(), &URLInfo::Authority, a, b)) {
    return false;
  }
  if (a.HasPath() != b.HasPath() || (a.HasPath() && !PathsEquivalent(a.Path(), b.Path()))) {
    return false;
  }
  return SameOptional(a.HasQuery(), b.HasQuery(), &URLInfo::Query, a, b) &&
         SameOptional(a.HasFragment(), b.HasFragment(), &URLInfo::Fragment, a, b);
}
