#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Holds/ThisMachine.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

IPAddress Address(const std::string& text) { return IPAddress::Parse(UText<UTF8>(text)); }

// The machine's addresses as a test sets them, and how often they were listed.
std::vector<std::string> listed;
int listings = 0;
bool failing = false;
std::vector<IPAddress> Listed() {
  ++listings;
  if (failing) {
    throw std::runtime_error("no interfaces");
  }
  std::vector<IPAddress> addresses;
  for (const std::string& text : listed) {
    addresses.push_back(Address(text));
  }
  return addresses;
}

// Loopback and the machine's own addresses count as the one host ::1, in a network no client
// shares; a client beside the machine (its /24, its /64) counts as itself.
TEST(ThisMachineTest, TheMachinesOwnAddressesPostAsOneHostOfItsOwn) {
  FakeClock clock;
  const ScopedClock installed{clock};
  listed = {"127.0.0.1", "10.1.2.3", "2001:db8:1:2::5", "::1"};
  listings = 0;
  failing = false;
  ThisMachine machine(&Listed);
  const struct {
    const char* client;
    bool own;
  } cases[] = {
      {"127.0.0.1", true},        {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.1.2.3", true},
      {"::ffff:10.1.2.3", true},  {"2001:db8:1:2::5", true},
      {"10.1.2.4", false},        {"127.0.0.2", false},
      {"2001:db8:1:2::6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    const IPAddress counted = machine.CountedAddress(Address(c.client));
    EXPECT_EQ(counted == ThisMachine::Address(), c.own);
    EXPECT_EQ(
        AddressNetworks::WidestOf(ClientAddressKey::Of(counted)) == ThisMachine::WidestNetwork(),
        c.own);
  }
  EXPECT_EQ(ThisMachine::WidestNetwork().Text(), "this machine");
  EXPECT_NE(AddressNetworks::WidestOf(ClientAddressKey::Of(Address("127.0.0.5"))),
            ThisMachine::WidestNetwork());

  // Listed once a minute: an address the machine took since counts once listed again; a listing
  // that fails leaves loopback alone.
  EXPECT_EQ(listings, 1);
  listed.push_back("10.9.9.9");
  EXPECT_EQ(machine.CountedAddress(Address("10.9.9.9")), Address("10.9.9.9"));
  clock.Advance(ThisMachine::kListInterval);
  EXPECT_EQ(machine.CountedAddress(Address("10.9.9.9")), ThisMachine::Address());
  EXPECT_EQ(listings, 2);
  failing = true;
  clock.Advance(ThisMachine::kListInterval);
  EXPECT_EQ(machine.CountedAddress(Address("10.9.9.9")), Address("10.9.9.9"));
  EXPECT_EQ(machine.CountedAddress(Address("127.0.0.1")), ThisMachine::Address());

  // Without a list, loopback alone.
  ThisMachine alone(nullptr);
  EXPECT_EQ(alone.CountedAddress(Address("10.1.2.3")), Address("10.1.2.3"));
  EXPECT_EQ(alone.CountedAddress(Address("::1")), ThisMachine::Address());
}

}  // namespace
