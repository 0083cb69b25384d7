#pragma once
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/HTTP/URLEncodedData.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathBuilder.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A URL composed part by part: scheme, opaque part, user information, host, port, path, query and
// fragment, each absent until set, each kept without its separators. Setters store the text as
// given (no escaping, no check) except SetPathText and SetAuthority; escaping belongs to
// URLPathBuilder, URLEncodedData and URLEncodeText. Every URL the relay sends is composed here.
// Ownership: owns copies of its parts; copying a builder copies them. Threads: a plain value.
class URLBuilder {
 public:
  URLBuilder() = default;
  // Every present component of the URL (SetFromURLInfo).
  explicit URLBuilder(const URLInfo& url);

  // The scheme; for an opaque URL the opaque part, else user information, host, port (a malformed
  // one raises InvalidPortNumber), path and query as present; then the fragment.
  URLBuilder& SetFromURLInfo(const URLInfo& url);

  URLBuilder& SetScheme(UText<UTF8> scheme);
  // The scheme-specific part of an opaque URL; when present, ToText writes neither authority,
  // path nor query.
  URLBuilder& SetOpaquePart(UText<UTF8> opaquePart);
  URLBuilder& SetUserInfo(UText<UTF8> userInfo);
  // A host that holds ":" and does not start with "[" is an IPv6 literal and is stored in
  // brackets.
  URLBuilder& SetHost(UText<UTF8> host);
  URLBuilder& SetPort(std::int32_t port);
  URLBuilder& SetPath(UText<UTF8> path);
  // The path, refusing a byte of 0x80 or above (URLPathNonAscii, nothing changed).
  URLBuilder& SetPathText(UText<UTF8> path);
  URLBuilder& SetQuery(UText<UTF8> query);
  URLBuilder& SetFragment(UText<UTF8> fragment);
  // Clears user information, host and port and sets them from "user@host:port": the user
  // information before the first "@" (a byte of 0x80 or above raises URLEncodedDataNonAscii), the
  // host up to the first ":" (after a bracketed "[...]" host), the port only when it is a decimal
  // number up to 4294967295 (anything else is ignored).
  URLBuilder& SetAuthority(UText<UTF8> authority);

  URLBuilder& ClearPath();
  URLBuilder& ClearQuery();
  URLBuilder& ClearFragment();

  // Editors bound to this builder, starting from the current path or query (empty when absent);
  // the builder changes only when their ApplyToURL is called. The builder must outlive them.
  URLPathBuilder EditPath();
  URLEncodedData EditQuery();

  // "scheme:" then either the opaque part, or "//userinfo@host:port" (nothing of it without a
  // host), the path and "?query" (an empty query writes nothing); then "#fragment" when a fragment
  // is present, even empty. A path under a host starts with exactly one "/" and has its dot
  // segments removed; a relative path without scheme or host whose first segment holds ":" has
  // those ":" escaped ("a:b/c" gives "a%3ab/c").
  CopiedUString<UTF8> ToText() const;

 private:
  std::optional<CopiedUString<UTF8>> scheme_;
  std::optional<CopiedUString<UTF8>> opaquePart_;
  std::optional<CopiedUString<UTF8>> userInfo_;
  std::optional<CopiedUString<UTF8>> host_;
  std::optional<std::int32_t> port_;
  std::optional<CopiedUString<UTF8>> path_;
  std::optional<CopiedUString<UTF8>> query_;
  std::optional<CopiedUString<UTF8>> fragment_;
};
