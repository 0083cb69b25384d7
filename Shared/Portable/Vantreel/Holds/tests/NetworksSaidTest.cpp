#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Shared/Portable/Vantreel/Holds/NetworksSaid.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

using Say = NetworksSaid::Say;

constexpr std::int64_t kMinute = 60'000'000;

ClientAddressKey Key(const std::string& address) {
  return ClientAddressKey::Of(IPAddress::Parse(UText<UTF8>(address)));
}

// The allocation (/32) numbered n: 2001:n::/32, a site of it each time.
ClientAddressKey Allocation(int n, int site) {
  char text[64];
  std::snprintf(text, sizeof text, "2001:%x:%x::1", n, site);
  return Key(text);
}

struct NetworksSaidTest : ::testing::Test {
  FakeClock clock;
  const ScopedClock installed{clock};
  NetworksSaid said;
  int named = 0;
  int others = 0;

  Say Hear(const ClientAddressKey& network) {
    const Say say = said.Hear(network);
    named += say == Say::kNetwork ? 1 : 0;
    others += say == Say::kOthers ? 1 : 0;
    return say;
  }
};

// A crowd of ever new networks coming back again and again is said once while it lasts: the first
// 256 each by name, one line for all the others, nothing more however often they come back.
TEST_F(NetworksSaidTest, ACrowdOfNetworksIsSaidOnceWhileItLasts) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int n = 0; n < 1025; ++n) {
      const Say say = Hear(Allocation(n, cycle));
      EXPECT_EQ(say == Say::kNetwork, cycle == 0 && n < 256) << n;
      EXPECT_EQ(say == Say::kOthers, cycle == 0 && n == 256) << n;
    }
    clock.Advance(kMinute);
  }
  EXPECT_EQ(named, 256);
  EXPECT_EQ(others, 1);
}

// The memory renews: a later attacker, not named while the crowd fills the memory, is named once a
// network of the crowd has been quiet for the spell; a network heard all along is named again once
// an hour passed since it was named; one that comes back after a quiet spell is named again at
// once. Over three hours of a crowd of ever new networks each heard once, the lines stay bounded:
// the memory's networks and a line for the others in each quiet spell and hour.
TEST_F(NetworksSaidTest, ANetworkIsNamedAgainAfterAQuietSpellOrAnHour) {
  for (int n = 0; n < 256; ++n) {
    ASSERT_EQ(Hear(Allocation(n, 0)), Say::kNetwork);
  }
  const ClientAddressKey attacker = Key("192.0.2.7");
  EXPECT_EQ(Hear(attacker), Say::kOthers);
  // Every network but the first is heard each minute; the first goes quiet.
  for (std::int64_t minute = 1; minute < NetworksSaid::kQuietSpell / kMinute; ++minute) {
    clock.Advance(kMinute);
    for (int n = 1; n < 256; ++n) {
      ASSERT_EQ(Hear(Allocation(n, 0)), Say::kNothing) << n;
    }
    ASSERT_EQ(Hear(attacker), Say::kNothing);
  }
  clock.Advance(kMinute);
  EXPECT_EQ(Hear(attacker), Say::kNetwork);
  EXPECT_EQ(Hear(attacker), Say::kNothing);
  EXPECT_EQ(Hear(Allocation(0, 0)), Say::kNothing);
  // A quiet spell of the attacker itself: named again when it comes back.
  clock.Advance(NetworksSaid::kQuietSpell);
  EXPECT_EQ(Hear(attacker), Say::kNetwork);
  // An hour after it was named, heard every minute since: named again, once.
  for (std::int64_t minute = 0; minute < NetworksSaid::kRenewal / kMinute; ++minute) {
    clock.Advance(kMinute);
    const Say say = Hear(attacker);
    ASSERT_EQ(say == Say::kNetwork, minute + 1 == NetworksSaid::kRenewal / kMinute) << minute;
  }

  NetworksSaid crowd;
  int lines = 0;
  constexpr int kMinutes = 3 * 60;
  for (int minute = 0; minute < kMinutes; ++minute) {
    for (int n = 0; n < 100; ++n) {
      lines += crowd.Hear(Allocation(minute * 100 + n, 1)) != Say::kNothing ? 1 : 0;
    }
    clock.Advance(kMinute);
  }
  constexpr int kSpells = kMinutes * kMinute / NetworksSaid::kQuietSpell;
  constexpr int kHours = kMinutes * kMinute / NetworksSaid::kRenewal;
  EXPECT_LE(lines, (kSpells + 1) * static_cast<int>(NetworksSaid::kNetworksNamed) + kHours + 1);
  EXPECT_GT(lines, static_cast<int>(NetworksSaid::kNetworksNamed) + 1);
}

// Networks are the widest level: the addresses of a network are it; a network forgotten (its
// condition cleared) is said again, and the line for the others once the memory had room again.
TEST_F(NetworksSaidTest, AnAddressIsItsNetworkAndAForgottenNetworkIsSaidAgain) {
  EXPECT_TRUE(said.IsEmpty());
  EXPECT_EQ(Hear(Key("192.0.2.1")), Say::kNetwork);
  EXPECT_EQ(Hear(Key("192.0.2.200")), Say::kNothing);
  EXPECT_EQ(Hear(Key("::ffff:192.0.2.9")), Say::kNothing);
  EXPECT_EQ(Hear(Key("192.0.3.1")), Say::kNetwork);
  said.Forget(Key("192.0.2.77"));
  EXPECT_EQ(Hear(Key("192.0.2.1")), Say::kNetwork);

  for (int n = 2; n < 256; ++n) {
    ASSERT_EQ(Hear(Key("10.0." + std::to_string(n) + ".1")), Say::kNetwork);
  }
  EXPECT_EQ(Hear(Key("10.1.0.1")), Say::kOthers);
  EXPECT_EQ(Hear(Key("10.1.1.1")), Say::kNothing);
  said.Forget(Key("192.0.3.1"));
  EXPECT_EQ(Hear(Key("10.1.1.1")), Say::kNetwork);
  EXPECT_EQ(Hear(Key("10.1.2.1")), Say::kOthers);
}

}  // namespace
