#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Holds/AddressNetworks.h"

namespace {

using ::testing::ElementsAreArray;

ClientAddressKey Key(const std::string& address) {
  return ClientAddressKey::Of(IPAddress::Parse(UText<UTF8>(address)));
}

std::vector<std::string> Texts(const std::string& address) {
  const AddressNetworks networks(Key(address));
  std::vector<std::string> texts;
  for (std::size_t level = 0; level < networks.Count(); ++level) {
    EXPECT_EQ(networks[level].level, level);
    EXPECT_EQ(networks[level].IsAddress(), level + 1 == networks.Count());
    texts.push_back(networks[level].Text());
  }
  return texts;
}

// Every level of an address, widest first, as the lines name them: the host bits beyond each
// prefix cleared, an IPv4-mapped address as IPv4, an IPv4 address's own level as itself.
TEST(AddressNetworksTest, EachLevelIsThePrefixOfTheAddress) {
  const struct {
    const char* address;
    std::vector<std::string> networks;
  } cases[] = {
      {"192.0.2.7", {"192.0.2.0/24", "192.0.2.7"}},
      {"::ffff:192.0.2.7", {"192.0.2.0/24", "192.0.2.7"}},
      {"2001:db8:1:2:3:4:5:6",
       {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1::/56", "2001:db8:1:2::/64"}},
      {"2001:db8:ff:2ff::9",
       {"2001:db8::/32", "2001:db8:ff::/48", "2001:db8:ff:200::/56", "2001:db8:ff:2ff::/64"}},
      {"::1", {"this machine", "::/48", "::/56", "::/64"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_THAT(Texts(c.address), ElementsAreArray(c.networks));
    EXPECT_EQ(AddressNetworks::WidestText(Key(c.address)), c.networks.front());
  }
}

// Two addresses share a network at a level exactly when their prefixes of that level agree; an
// IPv4 and an IPv6 address never do.
TEST(AddressNetworksTest, AddressesShareTheNetworksOfTheirCommonPrefix) {
  const struct {
    const char* a;
    const char* b;
    std::size_t shared;  // levels, widest first
  } cases[] = {
      {"192.0.2.1", "192.0.2.254", 1},       {"192.0.2.1", "::ffff:192.0.2.1", 2},
      {"192.0.2.1", "192.0.3.1", 0},         {"2001:db8:1:2::1", "2001:db8:1:2::ffff", 4},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 3}, {"2001:db8:1:2::1", "2001:db8:1:102::1", 2},
      {"2001:db8:1::1", "2001:db8:2::1", 1}, {"2001:db8:1::1", "2001:db9:1::1", 0},
      {"0.0.0.1", "::1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    const AddressNetworks a(Key(c.a));
    const AddressNetworks b(Key(c.b));
    std::size_t shared = 0;
    while (shared < a.Count() && shared < b.Count() && a[shared] == b[shared]) {
      ++shared;
    }
    EXPECT_EQ(shared, c.shared);
    for (std::size_t level = shared; level < a.Count() && level < b.Count(); ++level) {
      EXPECT_NE(a[level], b[level]);
    }
  }
}

}  // namespace
