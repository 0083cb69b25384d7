#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ClientAddressKey KeyOf(const char* text) { return ClientAddressKey::Of(IPAddress(UText<UTF8>(text))); }

std::string TextOf(const char* text) { return KeyOf(text).Text().Text().StdString(); }

// One host counts once: a mapped address is its IPv4 one, and every address of a /64 is the same
// key whatever its zone; anything that differs in the first 64 bits is another key.
TEST(ClientAddressKeyTest, GroupsAddressesAsOneHostHoldsThem) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case kCases[] = {
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"fe80::1%2", "fe80::2%3", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false},
      // An IPv4 address and an IPv6 one whose bytes look alike stay apart.
      {"0.0.0.1", "::1", false},
      {"::", "0.0.0.0", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(KeyOf(c.a) == KeyOf(c.b), c.same);
  }
}

TEST(ClientAddressKeyTest, TextNamesTheGroup) {
  EXPECT_EQ(TextOf("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(TextOf("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(TextOf("2001:db8:1:2:3:4:5:6%eth0"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientAddressKey::Of(IPAddress()), ClientAddressKey());
}

}  // namespace
