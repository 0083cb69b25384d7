#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The loopback interface is always there; no address is listed twice.
TEST(MachineAddressesTest, ListsTheLoopbackInterfaceOnce) {
  const std::vector<IPAddress> addresses = MachineAddresses();
  EXPECT_EQ(std::count(addresses.begin(), addresses.end(), IPAddress("127.0.0.1")), 1);
  for (const IPAddress& address : addresses) {
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), address), 1);
  }
}

// What stays on this machine or its link, by family and bytes: loopback, unspecified and
// link-local ranges, the IPv4-mapped, IPv4-compatible and NAT64 forms of them, and the machine's
// own addresses in any of those forms; private ranges and others do not. "::2" is the compatible
// form of 0.0.0.2.
TEST(MachineAddressesTest, TellsTheAddressesOfThisMachineAndItsLink) {
  const std::vector<IPAddress> machine = {IPAddress("10.9.8.7"), IPAddress("fd00::7"),
                                          IPAddress("::ffff:10.9.8.9")};
  const struct {
    const char* address;
    bool local;
  } kCases[] = {
      {"127.0.0.1", true},          {"127.200.1.2", true},        {"0.0.0.0", true},
      {"::1", true},                {"::", true},                 {"::ffff:127.0.0.2", true},
      {"169.254.169.254", true},    {"::ffff:169.254.1.1", true}, {"fe80::1%2", true},
      {"febf::1", true},            {"10.9.8.7", true},           {"::ffff:10.9.8.7", true},
      {"fd00::7", true},            {"::127.0.0.1", true},        {"64:ff9b::127.0.0.1", true},
      {"::169.254.169.254", true},  {"64:ff9b::a9fe:a9fe", true}, {"::10.9.8.7", true},
      {"64:ff9b::10.9.8.7", true},  {"10.9.8.9", true},           {"64:ff9b::10.9.8.9", true},
      {"::0.0.0.2", true},          {"64:ff9b::0.0.0.0", true},   {"10.9.8.6", false},
      {"192.168.1.1", false},       {"172.16.0.1", false},        {"169.253.1.1", false},
      {"fec0::1", false},           {"8.8.8.8", false},           {"::8.8.8.8", false},
      {"64:ff9b::8.8.8.8", false},
      {"::1:127.0.0.1", false},     {"::ffff:8.8.8.8", false},
  };
  for (const auto& test : kCases) {
    EXPECT_EQ(IsThisMachineOrLink(IPAddress(UText<UTF8>(test.address)), machine), test.local)
        << test.address;
  }
  for (const char* address : {"127.0.0.1", "::127.0.0.1", "64:ff9b::127.0.0.1"}) {
    EXPECT_FALSE(MayDialOffThisMachine(IPAddress(UText<UTF8>(address)))) << address;
  }
  EXPECT_FALSE(MayDialOffThisMachine(IPAddress()));
  for (const IPAddress& own : MachineAddresses()) {
    EXPECT_FALSE(MayDialOffThisMachine(own)) << IPAddress::Format(own).Text().StdString();
  }
  EXPECT_TRUE(MayDialOffThisMachine(IPAddress("192.0.2.1")));
}

}  // namespace
