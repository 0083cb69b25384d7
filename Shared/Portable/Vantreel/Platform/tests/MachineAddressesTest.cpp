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

}  // namespace
