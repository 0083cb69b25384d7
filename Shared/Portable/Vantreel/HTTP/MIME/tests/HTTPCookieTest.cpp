/*
 * Checks cookies in both directions: an HTTPCookie written as a Set-Cookie header, and the Cookie
 * header of a request read into name and value pairs. Expires is worked out from the current time,
 * so the writing test holds a fixed wall clock while it runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/HTTPCookie.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

// The wall clock reads 2024-06-05 10:00:00 UTC while the guard lives.
class FixedWallClock {
 private:
  // Microseconds since 1970. It is declared before installed_, which refers to it, and so outlives
  // it on destruction.
  FakeClock clock_{std::int64_t{1'717'581'600} * 1'000'000};
  const ScopedClock installed_{clock_};
};

HTTPCookie Cookie(const char* name, const char* value) {
  HTTPCookie cookie;
  cookie.name = name;
  cookie.SetValue(value);
  return cookie;
}

// One string for each header added, so a cookie that writes no header gives an empty vector.
std::vector<std::string> SetCookieValues(const HTTPCookie& cookie) {
  HTTPHeaderMap headers;
  AddSetCookieHeader(headers, cookie);
  std::vector<std::string> values;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    EXPECT_EQ(it.Name(), UText<UTF8>("Set-Cookie"));
    values.push_back(it.Value().StdString());
  }
  return values;
}

TEST(HTTPCookieTest, SetCookieWritesThePiecesInOrderWithAGMTExpiry) {
  const FixedWallClock clock;
  HTTPCookie session = Cookie("S", "v");
  session.SetMaxAge(600);
  session.secure = true;
  session.httpOnly = true;
  // Copied after the other fields are set, so the two expected strings differ in SameSite alone.
  HTTPCookie strict = session;
  strict.sameSite = "Strict";
  HTTPCookie attributes = Cookie("S", "v");
  attributes.path = "/";
  attributes.domain = "d";
  attributes.comment = "c";
  attributes.version = 1;
  // kAbsent itself means no Max-Age, so one less is the largest age that can be set. Max-Age is
  // written in full while Expires stops at the end of the year 9999.
  HTTPCookie forever = Cookie("S", "v");
  forever.SetMaxAge(HTTPCookie::kAbsent - 1);  // would overflow the clock

  const std::pair<HTTPCookie, std::vector<std::string>> cases[] = {
      {session, {R"(S="v";Secure;HttpOnly;Max-Age=600;Expires=Wed, 05 Jun 2024 10:10:00 GMT;)"}},
      {strict,
       {R"(S="v";Secure;HttpOnly;SameSite=Strict;Max-Age=600;Expires=Wed, 05 Jun 2024 10:10:00 GMT;)"}},
      {attributes, {R"(S="v";Path=/;Domain=d;Comment=c;Version=1;)"}},
      {Cookie("S", ""), {"S=;"}},
      {Cookie("", "v"), {}},
      {forever, {R"(S="v";Max-Age=18446744073709551614;Expires=Fri, 31 Dec 9999 23:59:59 GMT;)"}},
  };
  for (const auto& [cookie, values] : cases) {
    // The nameless cookie has no values, and front() on an empty vector is undefined.
    SCOPED_TRACE(values.empty() ? "no name" : values.front());
    EXPECT_EQ(SetCookieValues(cookie), values);
  }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Parse(const HTTPHeaderMap& headers) {
  Pairs pairs;
  for (const HTTPCookie& cookie : ParseRequestCookies(headers)) {
    pairs.emplace_back(cookie.name.Text().StdString(), cookie.value.Text().StdString());
    EXPECT_EQ(cookie.maxAge, HTTPCookie::kAbsent);
  }
  return pairs;
}

Pairs Parse(const char* cookieHeader) {
  HTTPHeaderMap headers;
  headers.Add("cookie", cookieHeader);
  return Parse(headers);
}

TEST(HTTPCookieTest, RequestCookiesAreTheNameValuePairsInOrder) {
  EXPECT_EQ(Parse(R"(a=1; b="x y")"), (Pairs{{"a", "1"}, {"b", "x y"}}));
  EXPECT_EQ(Parse("a=1;b;c=\"\""), (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}}));
  EXPECT_EQ(Parse("a=1.5"), (Pairs{{"a", "5"}}));  // unquoted, "." ends a token
  // An empty header, like a missing one, yields one cookie with an empty name, so callers cannot
  // take an empty list as the sign of no cookies.
  EXPECT_EQ(Parse(""), (Pairs{{"", ""}}));
  EXPECT_EQ(Parse(HTTPHeaderMap()), (Pairs{{"", ""}}));
  EXPECT_THROW(Parse("a=\x01"), InvalidMIMEData);
}

}  // namespace
