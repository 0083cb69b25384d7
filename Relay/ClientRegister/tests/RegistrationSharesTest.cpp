#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Relay/ClientRegister/RegistrationShares.h"

namespace {

using Verdict = RegistrationShares::Verdict;

IPAddress Address(const char* text) { return IPAddress(UText<UTF8>(text)); }

// Each registration of `count` from the address, as the list adds them.
void AddFrom(RegistrationShares& shares, const char* address, int count) {
  for (int i = 0; i < count; ++i) {
    shares.Add(Address(address));
  }
}

// Networks are the widest prefix level: an IPv4 /24 (IPv4-mapped as IPv4), an IPv6 /32. Addresses
// within one share its count, whichever address brought each registration.
TEST(RegistrationSharesTest, TheAddressesOfOneNetworkShareItsCount) {
  const struct {
    const char* a;
    const char* b;
    bool sameNetwork;
  } cases[] = {
      {"192.0.2.1", "192.0.2.254", true},        {"192.0.2.1", "::ffff:192.0.2.9", true},
      {"192.0.2.1", "192.0.3.1", false},         {"2001:db8:1:2::1", "2001:db8:1:ff00::7", true},
      {"2001:db8:1::1", "2001:db8:2::1", true},  {"2001:db8:1::1", "2001:db9:1::1", false},
      {"0.0.0.1", "::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    RegistrationShares shares;
    AddFrom(shares, c.a, 2);
    shares.Add(Address(c.b));
    EXPECT_EQ(shares.HeldBy(Address(c.a)), c.sameNetwork ? 3u : 2u);
    EXPECT_EQ(shares.Total(), 3u);
  }
  EXPECT_EQ(RegistrationShares::NetworkOf(Address("::ffff:192.0.2.9")).Text(), "192.0.2.0/24");
  EXPECT_EQ(RegistrationShares::NetworkOf(Address("2001:db8:1:2::1")).Text(), "2001:db8::/32");

  // The last registration of a network gone, the network is forgotten.
  RegistrationShares shares;
  AddFrom(shares, "192.0.2.1", 2);
  shares.Remove(Address("192.0.2.7"));
  EXPECT_EQ(shares.HeldBy(Address("192.0.2.1")), 1u);
  shares.Remove(Address("192.0.2.1"));
  shares.Remove(Address("192.0.2.1"));
  EXPECT_EQ(shares.Total(), 0u);
  shares.Remove(Address("198.51.100.1"));
  EXPECT_EQ(shares.Total(), 0u);
}

// A bound of 16 keeps its last eighth (2) from growth past the least: with 13 held anyone's new
// computer is kept; from 14 on only that of a network that would then hold no more than the least
// other (a tie is kept), until the bound.
TEST(RegistrationSharesTest, NearTheBoundOnlyGrowthPastTheLeastOtherNetworkIsRefused) {
  RegistrationShares shares;
  AddFrom(shares, "192.0.2.1", 12);
  AddFrom(shares, "198.51.100.1", 1);
  EXPECT_EQ(shares.Admit(Address("192.0.2.2"), 13, 16), Verdict::kKept);
  shares.Add(Address("192.0.2.2"));

  const struct {
    const char* from;
    Verdict verdict;
  } nearBound[] = {
      {"192.0.2.200", Verdict::kNetworkHoldsMore},  // 13 of 14: past the other's 1
      {"198.51.100.9", Verdict::kKept},             // 1: below the other's 13
      {"203.0.113.1", Verdict::kKept},              // none yet: it would tie the least
      {"2001:db8::1", Verdict::kKept},
  };
  for (const auto& c : nearBound) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(shares.Admit(Address(c.from), 14, 16), c.verdict);
  }
  for (const char* from : {"192.0.2.1", "203.0.113.1", "2001:db8::1"}) {
    EXPECT_EQ(shares.Admit(Address(from), 16, 16), Verdict::kAtBound) << from;
  }

  // Two networks holding as much, past a third, are both refused; the third is kept; a network
  // that would tie another is kept, and the other then refused.
  RegistrationShares tied;
  AddFrom(tied, "192.0.2.1", 7);
  AddFrom(tied, "198.51.100.1", 7);
  AddFrom(tied, "203.0.113.1", 1);
  EXPECT_EQ(tied.Admit(Address("192.0.2.1"), 15, 16), Verdict::kNetworkHoldsMore);
  EXPECT_EQ(tied.Admit(Address("198.51.100.1"), 15, 16), Verdict::kNetworkHoldsMore);
  EXPECT_EQ(tied.Admit(Address("203.0.113.1"), 15, 16), Verdict::kKept);
  RegistrationShares two;
  AddFrom(two, "192.0.2.1", 8);
  AddFrom(two, "198.51.100.1", 7);
  EXPECT_EQ(two.Admit(Address("198.51.100.1"), 15, 16), Verdict::kKept);
  EXPECT_EQ(two.Admit(Address("192.0.2.1"), 15, 16), Verdict::kNetworkHoldsMore);

  // A network that holds every registration is refused for the reserve alone: no other network
  // holds any it would pass.
  RegistrationShares alone;
  AddFrom(alone, "192.0.2.1", 14);
  EXPECT_EQ(alone.Admit(Address("192.0.2.7"), 14, 16), Verdict::kNetworkAlone);
  EXPECT_EQ(alone.Admit(Address("198.51.100.1"), 14, 16), Verdict::kKept);

  // A bound of 0 keeps nothing new.
  EXPECT_EQ(RegistrationShares().Admit(Address("192.0.2.1"), 0, 0), Verdict::kAtBound);
}

}  // namespace
