/*
 * Holds the parts of a URL as optional texts and joins them on demand. Setters fill the parts from
 * single values, a parsed URL or an authority text, and ToText alone adds the separators and
 * decides which parts are written. An absent part differs from an empty one: an empty host still
 * writes "//" and an empty fragment "#". The path and query editors start from the current text
 * and get this builder to write their result back to.
 */
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLResolution.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

bool HasNonAsciiByte(UText<UTF8> text) {
  return std::any_of(text.begin(), text.end(),
                     [](char byte) { return NonAsciiCharacters().Contains(byte); });
}

UText<UTF8> TextOf(const std::optional<CopiedUString<UTF8>>& part) {
  return part ? part->Text() : UText<UTF8>();
}

}  // namespace

URLBuilder::URLBuilder(const URLInfo& url) { SetFromURLInfo(url); }

// Parts that the URL lacks are not cleared. On a builder already in use the old ones stay: after a
// URL with a query, one without it leaves the first query in place.
URLBuilder& URLBuilder::SetFromURLInfo(const URLInfo& url) {
  if (url.HasScheme()) {
    SetScheme(url.Scheme());
  }
  if (url.IsOpaque()) {
    SetOpaquePart(url.SchemeSpecificPart());
  } else {
    if (url.HasUserInfo()) {
      SetUserInfo(url.UserInfo());
    }
    if (url.HasAuthority()) {
      SetHost(url.Host());
    }
    // A malformed port raises here, after the scheme, user information and host have been stored.
    if (url.HasPort()) {
      SetPort(url.Port());
    }
    if (url.HasPath()) {
      SetPath(url.Path());
    }
    if (url.HasQuery()) {
      SetQuery(url.Query());
    }
  }
  if (url.HasFragment()) {
    SetFragment(url.Fragment());
  }
  return *this;
}

URLBuilder& URLBuilder::SetScheme(UText<UTF8> scheme) {
  scheme_ = CopiedUString<UTF8>(scheme);
  return *this;
}

URLBuilder& URLBuilder::SetOpaquePart(UText<UTF8> opaquePart) {
  opaquePart_ = CopiedUString<UTF8>(opaquePart);
  return *this;
}

URLBuilder& URLBuilder::SetUserInfo(UText<UTF8> userInfo) {
  userInfo_ = CopiedUString<UTF8>(userInfo);
  return *this;
}

URLBuilder& URLBuilder::SetHost(UText<UTF8> host) {
  // The search for ":" comes first and fails for an empty host, so the first byte is read only
  // when there is one. "::1" is stored as "[::1]", while "[::1]" stays as it is.
  const bool bareIPv6 =
      host.View().find(':') != std::string_view::npos && (host.IsEmpty() || *host.begin() != '[');
  host_ = bareIPv6 ? ConcatenateText(ConcatenateText("[", host), "]") : CopiedUString<UTF8>(host);
  return *this;
}

URLBuilder& URLBuilder::SetPort(std::int32_t port) {
  port_ = port;
  return *this;
}

URLBuilder& URLBuilder::SetPath(UText<UTF8> path) {
  path_ = CopiedUString<UTF8>(path);
  return *this;
}

URLBuilder& URLBuilder::SetPathText(UText<UTF8> path) {
  if (HasNonAsciiByte(path)) {
    throw URLPathNonAscii();
  }
  return SetPath(path);
}

URLBuilder& URLBuilder::SetQuery(UText<UTF8> query) {
  query_ = CopiedUString<UTF8>(query);
  return *this;
}

URLBuilder& URLBuilder::SetFragment(UText<UTF8> fragment) {
  fragment_ = CopiedUString<UTF8>(fragment);
  return *this;
}

URLBuilder& URLBuilder::SetAuthority(UText<UTF8> authority) {
  const std::string_view text = authority.View();
  const std::size_t at = text.find('@');
  const std::string_view userInfo = at == std::string_view::npos ? "" : text.substr(0, at);
  // Checked before the resets below, so that a refusal leaves the builder unchanged.
  if (HasNonAsciiByte(userInfo)) {
    throw URLEncodedDataNonAscii();
  }
  userInfo_.reset();
  host_.reset();
  port_.reset();
  // For "@h" the user information is present but empty, and ToText writes the "@" again.
  if (at != std::string_view::npos) {
    SetUserInfo(userInfo);
  }
  const std::string_view rest = at == std::string_view::npos ? text : text.substr(at + 1);
  // Where the search for the port's ":" begins, past the colons of a bracketed address. For
  // "[::1]:80" it is 5, which gives host "[::1]" and port 80. Without a closing bracket it is the
  // whole length, so no separator is found and everything is the host.
  std::size_t hostEnd = 0;
  if (rest.size() > 1 && rest.front() == '[') {
    const std::size_t bracket = rest.find(']');
    hostEnd = bracket == std::string_view::npos ? rest.size() : bracket + 1;
  }
  const std::size_t separator = rest.find(':', hostEnd);
  SetHost(rest.substr(0, separator));
  UInt32 port = 0;
  if (separator != std::string_view::npos &&
      TryParseUInt32(rest.substr(separator + 1), port) == NumeralStatus::kValid) {
    // A port above 2147483647 is held as a negative number, and the cast in ToText turns it back:
    // 4294967295 is kept as -1.
    SetPort(static_cast<std::int32_t>(port));
  }
  return *this;
}

URLBuilder& URLBuilder::ClearPath() {
  path_.reset();
  return *this;
}

URLBuilder& URLBuilder::ClearQuery() {
  query_.reset();
  return *this;
}

URLBuilder& URLBuilder::ClearFragment() {
  fragment_.reset();
  return *this;
}

URLPathBuilder URLBuilder::EditPath() { return URLPathBuilder(*this, TextOf(path_)); }

URLEncodedData URLBuilder::EditQuery() { return URLEncodedData(*this, TextOf(query_)); }

CopiedUString<UTF8> URLBuilder::ToText() const {
  CopiedUString<UTF8> url;
  if (scheme_) {
    url.AppendText(*scheme_);
    url.AppendText(":");
  }
  if (opaquePart_) {
    url.AppendText(*opaquePart_);
  } else {
    if (host_) {
      url.AppendText("//");
      if (userInfo_) {
        url.AppendText(*userInfo_);
        url.AppendText("@");
      }
      url.AppendText(*host_);
      if (port_) {
        url.AppendText(":");
        url.AppendText(FormatDecimal<UInt32>(static_cast<UInt32>(*port_)));
      }
    }
    if (path_) {
      const std::string_view path = path_->Text().View();
      if (host_) {
        // A leading "/" is taken off before one is put on, so "a/../b" and "/a/../b" both end as
        // "/b". A path set to empty text gives "/", whereas an absent path writes nothing.
        url.AppendText(
            RemoveDotSegments(ConcatenateText("/", path.starts_with('/') ? path.substr(1) : path)));
      } else if (scheme_ || path.starts_with('/')) {
        // After a scheme or a leading "/" a ":" cannot be read as the end of a scheme, so the path
        // goes out as stored, dot segments included.
        url.AppendText(*path_);
      } else {
        const std::string_view first = path.substr(0, path.find('/'));
        if (first.find(':') != std::string_view::npos) {
          // The class holds "%", so escapes already present are kept, and later segments need no
          // change: "a%20:b/c:d" gives "a%20%3ab/c:d".
          url.AppendText(URLEncodeText(first, URLFirstSegmentChars()));
          url.AppendText(path.substr(first.size()));
        } else {
          url.AppendText(*path_);
        }
      }
    }
    if (query_ && !query_->IsEmpty()) {
      url.AppendText("?");
      url.AppendText(*query_);
    }
  }
  if (fragment_) {
    url.AppendText("#");
    url.AppendText(*fragment_);
  }
  return url;
}
