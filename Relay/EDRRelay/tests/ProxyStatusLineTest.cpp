/*
 * Checks how one line of a proxy's answer to CONNECT is classed: tunnel established, refused,
 * challenge answered, or no status line at all. Each call gets the line, a mask of login methods
 * and a caller's flag that says whether the first attempt is still open. The function returns the
 * class and clears the flag on a 407, so the tests check both.
 */
#include "Relay/EDRRelay/ProxyStatusLine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr long kBasic = 1;
// Bits 1 and 8 make a mask of 9, so a method other than Basic is left to answer a challenge with.
constexpr long kNTLMAndBasic = 1 | 8;

TEST(ProxyStatusLineTest, OnlyTheStatusCodeDecides) {
  // "2000" must be refused, which a match on the leading "200" would get wrong, and a second space
  // before the code makes the line kOther.
  const struct {
    const char* line;
    ProxyStatus status;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n", ProxyStatus::kEstablished},
      {"HTTP/1.0 200\r\n", ProxyStatus::kEstablished},
      {"HTTP/1.1 200", ProxyStatus::kEstablished},
      {"HTTP/1.1 502 Bad Gateway\r\n", ProxyStatus::kRefused},
      {"HTTP/1.1 2000 Long\r\n", ProxyStatus::kRefused},
      {"HTTP/1.1 403\r\n", ProxyStatus::kRefused},
      {"HTTP/1.1  200 two spaces\r\n", ProxyStatus::kOther},
      {"HTTP/1.1\r\n", ProxyStatus::kOther},
      {"HTTP/1.1 \r\n", ProxyStatus::kOther},
      {"Proxy-Authenticate: Basic realm=\"x\"\r\n", ProxyStatus::kOther},
      {"X-Note: HTTP/1.1 200 OK\r\n", ProxyStatus::kOther},
      {"\r\n", ProxyStatus::kOther},
      {"", ProxyStatus::kOther},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.line);
    // Set anew for each line, so that one case cannot hide another's change.
    bool first = true;
    EXPECT_EQ(ReadProxyStatusLine(each.line, kNTLMAndBasic, first), each.status);
    EXPECT_TRUE(first);
  }
}

// A challenge is answered once, and never when the first CONNECT already carried Basic's
// credentials.
TEST(ProxyStatusLineTest, AChallengeIsAnsweredOnceUnlessBasicIsTheOnlyMethod) {
  const std::string challenge = "HTTP/1.1 407 Proxy Authentication Required\r\n";
  bool first = true;
  EXPECT_EQ(ReadProxyStatusLine(challenge, kNTLMAndBasic, first), ProxyStatus::kChallengeAnswered);
  EXPECT_FALSE(first);
  EXPECT_EQ(ReadProxyStatusLine(challenge, kNTLMAndBasic, first), ProxyStatus::kRefused);

  bool basicFirst = true;
  // With Basic alone the very first 407 is final, yet the flag is still cleared.
  EXPECT_EQ(ReadProxyStatusLine(challenge, kBasic, basicFirst), ProxyStatus::kRefused);
  EXPECT_FALSE(basicFirst);
}

}  // namespace
