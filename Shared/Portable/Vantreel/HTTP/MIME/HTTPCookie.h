#pragma once
#include <cstdint>
#include <limits>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"

// One cookie: what a response sets with "Set-Cookie", or one name=value pair of a request's
// "Cookie" header (which carries no attributes). The version and max-age are kAbsent when not
// given; the expiry time is kept for callers but not written (Max-Age gives it). Threads: a value.
struct HTTPCookie {
  static constexpr std::uint64_t kAbsent = std::numeric_limits<std::uint64_t>::max();

  CopiedUString<UTF8> name;
  CopiedUString<UTF8> value;
  CopiedUString<UTF8> path;
  CopiedUString<UTF8> domain;
  CopiedUString<UTF8> comment;
  // "Strict", "Lax" or "None" for a response; empty: not written.
  CopiedUString<UTF8> sameSite;
  std::uint64_t version = kAbsent;
  std::uint64_t maxAge = kAbsent;  // seconds
  DateTime expires;
  bool secure = false;
  bool httpOnly = false;

  void SetValue(UText<UTF8> text) { value = text; }
  void SetMaxAge(std::uint64_t seconds) noexcept { maxAge = seconds; }
};

// Adds one "Set-Cookie" value for the cookie, nothing when its name is empty. The pieces follow
// each other without blanks, each ended by ";": name="value" (name= for an empty value), Path,
// Domain and Comment when not empty, Secure, HttpOnly, SameSite when not empty, Version when given, then with a max-age
// Max-Age and Expires, the current time plus the max-age as an HTTP date in GMT (a time past the
// year 9999 is written as its last second). Values are written as given. Raises the header map's
// size-limit failure.
void AddSetCookieHeader(HTTPHeaderMap& headers, const HTTPCookie& cookie);

// The cookies of the first "Cookie" value of a request (an empty value when there is none), in
// their order: every name=value pair, pairs parted by ";", a quoted value without its quotes. An
// empty header gives one cookie with an empty name and value. An unquoted value is cut at the
// fixed delimiters of header fields, so "a=1.5" keeps only "5" (cookies are written quoted).
// Raises InvalidMIMEData for a control byte.
std::vector<HTTPCookie> ParseRequestCookies(const HTTPHeaderMap& headers);
