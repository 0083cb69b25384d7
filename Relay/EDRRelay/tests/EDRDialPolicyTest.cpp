#include "Relay/EDRRelay/EDRDialPolicy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A machine with one outside address of each family.
std::vector<IPAddress> FakeMachine() {
  return {IPAddress("127.0.0.1"), IPAddress("192.0.2.5"), IPAddress("::1"),
          IPAddress("2001:db8::5"), IPAddress("fe80::5%2")};
}

sockaddr_storage At(const std::string& text, std::uint16_t port) {
  sockaddr_storage address{};
  if (text.find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &v4.sin_addr), 1) << text;
  }
  return address;
}

constexpr std::uint16_t kOwn = 52311;
constexpr std::uint16_t kListed = 443;
const std::string kLocal = "a local address reached through a name or a suffix entry";
const std::string kOwnPort = "the relay's own port";

// Each address a tunnel could be given, through the entry kinds: the endpoint's own literal
// address alone may be local, and nothing reaches the relay's own port on this machine.
TEST(EDRDialPolicyTest, OnlyTheListedLiteralReachesALocalAddressAndNothingTheRelaysPort) {
  struct Case {
    const char* host;  // the Host's host
    ConnectListMatch match;
    const char* address;
    std::uint16_t port;
    bool throughEntry;
    std::string refusal;  // empty: dialled
  };
  using M = ConnectListMatch;
  const Case cases[] = {
      {"a.b.example", M::kSuffix, "0.0.0.0", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "0.1.2.3", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "127.0.0.1", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "127.200.0.9", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "169.254.169.254", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "::", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "::1", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "fe80::1", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "febf::1", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "::ffff:0.0.0.0", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "::ffff:127.0.0.1", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "::ffff:169.254.1.1", kListed, true, kLocal},
      // The IPv4-compatible and NAT64 forms are the addresses they carry.
      {"a.b.example", M::kSuffix, "::127.0.0.1", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "64:ff9b::127.0.0.1", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "64:ff9b::a9fe:a9fe", kListed, true, kLocal},
      {"a.b.example", M::kSuffix, "64:ff9b::192.0.2.9", kListed, true, ""},
      {"a.b.example", M::kSuffix, "192.0.2.9", kListed, true, ""},
      {"a.b.example", M::kSuffix, "2001:db8::9", kListed, true, ""},
      {"a.b.example", M::kSuffix, "fec0::1", kListed, true, ""},
      // An exact entry that names a host, or a number the resolver reads as an address.
      {"localhost", M::kExact, "127.0.0.1", kListed, true, kLocal},
      {"0", M::kExact, "0.0.0.0", kListed, true, kLocal},
      {"127.1", M::kExact, "127.0.0.1", kListed, true, kLocal},
      {"0177.0.0.1", M::kExact, "127.0.0.1", kListed, true, kLocal},
      // The literal itself, exact; not through a suffix entry, nor at another address.
      {"127.0.0.1", M::kExact, "127.0.0.1", kListed, true, ""},
      {"0.0.0.0", M::kExact, "0.0.0.0", kListed, true, ""},
      {"[::1]", M::kExact, "::1", kListed, true, ""},
      {"[::ffff:127.0.0.1]", M::kExact, "127.0.0.1", kListed, true, ""},
      {"127.0.0.1", M::kSuffix, "127.0.0.1", kListed, true, kLocal},
      {"127.0.0.1", M::kExact, "127.0.0.2", kListed, true, kLocal},
      {"[fe80::1%2]", M::kExact, "fe80::1", kListed, true, kLocal},
      // The relay's own port on this machine, whatever the entry and the road.
      {"127.0.0.1", M::kExact, "127.0.0.1", kOwn, true, kOwnPort},
      {"0.0.0.0", M::kExact, "0.0.0.0", kOwn, true, kOwnPort},
      {"[::]", M::kExact, "::", kOwn, true, kOwnPort},
      {"[::ffff:127.0.0.1]", M::kExact, "::ffff:127.0.0.1", kOwn, true, kOwnPort},
      {"192.0.2.5", M::kExact, "192.0.2.5", kOwn, true, kOwnPort},
      {"relay.example", M::kExact, "2001:db8::5", kOwn, true, kOwnPort},
      {"relay.example", M::kExact, "fe80::5", kOwn, true, kOwnPort},
      {"relay.example", M::kExact, "::ffff:192.0.2.5", kOwn, true, kOwnPort},
      {"parent.example", M::kNone, "127.0.0.1", kOwn, false, kOwnPort},
      {"parent.example", M::kNone, "::127.0.0.1", kOwn, false, kOwnPort},
      {"[64:ff9b::192.0.2.5]", M::kExact, "64:ff9b::192.0.2.5", kOwn, true, kOwnPort},
      {"parent.example", M::kNone, "192.0.2.5", kOwn, false, kOwnPort},
      {"parent.example", M::kNone, "127.0.0.1", kListed, false, ""},
      {"other.example", M::kExact, "192.0.2.9", kOwn, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " at " + c.address + " port " + std::to_string(c.port));
    const EDRDialPolicy policy(EDRDialPolicy::LiteralAddressOf(c.host, c.match), {kOwn, 0},
                               &FakeMachine);
    EXPECT_EQ(policy.RefusalOf(At(c.address, c.port), c.throughEntry).value_or(""), c.refusal);
  }
}

// Another port than the relay's never lists the machine's addresses.
TEST(EDRDialPolicyTest, AnotherPortAsksNothingOfTheMachine) {
  const EDRDialPolicy policy(std::nullopt, {kOwn},
                             []() -> std::vector<IPAddress> { throw std::runtime_error("asked"); });
  EXPECT_EQ(policy.RefusalOf(At("192.0.2.9", kListed), true), std::nullopt);
  EXPECT_THROW(policy.RefusalOf(At("192.0.2.9", kOwn), true), std::runtime_error);
}

}  // namespace
