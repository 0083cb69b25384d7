#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Shared/Portable/Vantreel/Holds/NetworksSaid.h"

namespace {

using Say = NetworksSaid::Say;

ClientAddressKey Key(const std::string& address) {
  return ClientAddressKey::Of(IPAddress::Parse(UText<UTF8>(address)));
}

// The allocation (/32) numbered n: 2001:n::/32, a site of it each time.
ClientAddressKey Allocation(int n, int site) {
  char text[64];
  std::snprintf(text, sizeof text, "2001:%x:%x::1", n, site);
  return Key(text);
}

// A crowd of ever new networks coming back cycle after cycle is said once: the first 256 each by
// name, one line for all the others, and nothing more however often they come back (a memory of
// the last ones said would say a forgotten one again at each cycle).
TEST(NetworksSaidTest, ACrowdOfNetworksIsSaidOnceWhateverComesBack) {
  NetworksSaid said;
  int named = 0;
  int others = 0;
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int n = 0; n < 1025; ++n) {
      switch (said.Hear(Allocation(n, cycle))) {
        case Say::kNetwork:
          ++named;
          EXPECT_LT(n, 256);
          break;
        case Say::kOthers:
          ++others;
          EXPECT_EQ(n, 256);
          break;
        case Say::kNothing:
          break;
      }
    }
  }
  EXPECT_EQ(named, 256);
  EXPECT_EQ(others, 1);
}

// Networks are the widest level: the addresses of a network are it; a network forgotten (its
// condition cleared) is said again, and the line for the others once the memory has room again.
TEST(NetworksSaidTest, AnAddressIsItsNetworkAndAForgottenNetworkIsSaidAgain) {
  NetworksSaid said;
  EXPECT_TRUE(said.IsEmpty());
  EXPECT_EQ(said.Hear(Key("192.0.2.1")), Say::kNetwork);
  EXPECT_EQ(said.Hear(Key("192.0.2.200")), Say::kNothing);
  EXPECT_EQ(said.Hear(Key("::ffff:192.0.2.9")), Say::kNothing);
  EXPECT_EQ(said.Hear(Key("192.0.3.1")), Say::kNetwork);
  said.Forget(Key("192.0.2.77"));
  EXPECT_EQ(said.Hear(Key("192.0.2.1")), Say::kNetwork);

  for (int n = 2; n < 256; ++n) {
    ASSERT_EQ(said.Hear(Key("10.0." + std::to_string(n) + ".1")), Say::kNetwork);
  }
  EXPECT_EQ(said.Hear(Key("10.1.0.1")), Say::kOthers);
  EXPECT_EQ(said.Hear(Key("10.1.1.1")), Say::kNothing);
  said.Forget(Key("192.0.3.1"));
  EXPECT_EQ(said.Hear(Key("10.1.1.1")), Say::kNetwork);
  EXPECT_EQ(said.Hear(Key("10.1.2.1")), Say::kOthers);
}

}  // namespace
