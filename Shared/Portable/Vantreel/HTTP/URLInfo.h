#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The one parser of URL texts: a view that records where each component of a URL text begins and
// ends. Parsing never fails and never decodes, lower-cases or validates; only Port reads a number.
// Components never include their delimiters; the scheme keeps its letter case and an IPv6 host its
// brackets. The URL is opaque when it has a scheme but neither "//" nor a path starting with "/"
// ("mailto:a?b": the "?" is part of the scheme-specific part, there is no query). A relative path
// such as "a/b" is a path without a scheme; "host:80" has the scheme "host".
// Ownership: the text is not copied; it must outlive the URLInfo and every range handed out.
// Copying a URLInfo parses the same text again. Threads: safe to read from several threads while
// the text is unchanged. Failures: each accessor of a missing component raises its
// InvalidURLInfoUse subclass (Errors.h).
class URLInfo {
 public:
  explicit URLInfo(UText<UTF8> text) noexcept;
  URLInfo(const URLInfo& other) noexcept : URLInfo(other.Text()) {}
  URLInfo& operator=(const URLInfo& other) noexcept;

  UText<UTF8> Text() const noexcept { return UText<UTF8>(begin_, end_); }

  bool HasScheme() const noexcept { return schemeColon_ != nullptr; }
  bool HasAuthority() const noexcept { return authorityStart_ != nullptr; }
  bool HasUserInfo() const noexcept { return userInfoEnd_ != nullptr; }
  // A port colon with a non-empty text after it ("http://h:/" has none).
  bool HasPort() const noexcept;
  // A path starting with "/"; none under an authority without one ("http://h"); otherwise a
  // non-empty text after the scheme's ":" (or from the start) up to the query or fragment.
  bool HasPath() const noexcept;
  bool HasQuery() const noexcept { return queryStart_ != nullptr; }
  bool HasFragment() const noexcept { return fragmentStart_ != nullptr; }
  bool IsOpaque() const noexcept;

  // Up to the first ":" (NoSchemeError).
  UText<UTF8> Scheme() const;
  // After the scheme's ":" up to the fragment (NoSchemeError).
  UText<UTF8> SchemeSpecificPart() const;
  // After "//" up to the path, query or fragment (NoAuthorityError).
  UText<UTF8> Authority() const;
  // Up to the last "@" of the authority (NoUserInfoError).
  UText<UTF8> UserInfo() const;
  // After the user information up to the port colon or the authority's end (NoHostError).
  UText<UTF8> Host() const;
  // The 32 bits of a decimal numeral up to 4294967295 (NoPortError, InvalidPortNumber).
  std::int32_t Port() const;
  // NoPathError; see HasPath.
  UText<UTF8> Path() const;
  // After "?" up to the fragment (NoQueryError).
  UText<UTF8> Query() const;
  // After the first "#" (NoFragmentError).
  UText<UTF8> Fragment() const;

 private:
  void Parse() noexcept;
  const char* PathEnd() const noexcept;
  const char* AuthorityEnd() const noexcept;
  // Where a path without a leading "/" starts: after the scheme's ":", or at the text's start.
  const char* PathStartOrAfterScheme() const noexcept;

  const char* begin_;
  const char* end_;
  const char* schemeColon_ = nullptr;
  const char* authorityStart_ = nullptr;  // the first "/" of "//"
  const char* userInfoEnd_ = nullptr;     // the "@"
  const char* portColon_ = nullptr;
  const char* pathStart_ = nullptr;  // the "/" that starts the path
  const char* queryStart_ = nullptr;
  const char* fragmentStart_ = nullptr;
};

// URL equivalence: schemes compared byte for byte, opaque URLs by their scheme-specific parts, then
// authority, path (PathsEquivalent), query and fragment, each present on both sides or on neither,
// texts compared with escapes decoded (URLEscapedTextsEqual). "http://h:80/" and "http://h/"
// differ, and so do "HTTP://a/" and "http://a/", and "/b/" and "/b".
bool URLInfosEqual(const URLInfo& a, const URLInfo& b) noexcept;
// Byte streams equal once each "%" and two hex digits is taken as the byte it encodes (%7e equals
// ~, but a does not equal A); a "%" that does not start such an escape is an ordinary byte.
bool URLEscapedTextsEqual(UText<UTF8> a, UText<UTF8> b) noexcept;
// Paths compared segment by segment (names with escapes decoded, parameters byte for byte); both
// or neither must start with "/", and a trailing "/" counts (an escaped "/" never equals one).
bool PathsEquivalent(UText<UTF8> a, UText<UTF8> b) noexcept;
