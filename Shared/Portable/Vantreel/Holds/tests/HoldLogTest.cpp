#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Holds/HoldLog.h"
#include "tests/fakes/LogRecorder.h"

namespace {

using ::testing::ElementsAre;

ClientAddressKey Key(const std::string& address) {
  return ClientAddressKey::Of(IPAddress::Parse(UText<UTF8>(address)));
}

// Each enforcement is said once per network and kind, an address counted in its /24 or /32, and
// ever new networks cost one line in all past the memory.
TEST(HoldLogTest, EachNetworkIsSaidOncePerKindWithinABoundedMemory) {
  LogRecorder log{kCriticalChannel};
  HoldLog said("Report buffer");
  said.TakenBack(Key("192.0.2.7"), Key("2001:db8:1:2::9"), "a request", 65536, "bytes");
  said.TakenBack(Key("192.0.2.8"), Key("198.51.100.1"), "a request", 10, "bytes");
  said.Refused(Key("192.0.2.7"), "its network holds the most");
  said.Refused(Key("192.0.2.200"), "its network holds the most");
  EXPECT_THAT(log.LinesOn(kCriticalChannel),
              ElementsAre("Report buffer: took back a request (65536 bytes) of 192.0.2.0/24, "
                          "which held the most, for a request of 2001:db8::/32",
                          "Report buffer: refused a request of 192.0.2.0/24: its network holds "
                          "the most"));
  log.Clear();
  for (int i = 0; i < static_cast<int>(NetworksSaid::kNetworksNamed) + 10; ++i) {
    said.Refused(Key("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"),
                 "busy");
  }
  const auto lines = log.LinesOn(kCriticalChannel);
  ASSERT_EQ(lines.size(), NetworksSaid::kNetworksNamed);
  EXPECT_EQ(lines.back(),
            "Report buffer: refused requests of other networks than the first 256 named: busy");
}

// A take-back between two addresses of one network names the addresses, not the network twice.
TEST(HoldLogTest, ATakeBackWithinOneNetworkNamesItsAddresses) {
  LogRecorder log{kCriticalChannel};
  HoldLog said("Report buffer");
  said.TakenBack(Key("192.0.2.7"), Key("192.0.2.9"), "a request", 66000, "bytes");
  EXPECT_THAT(log.LinesOn(kCriticalChannel),
              ElementsAre("Report buffer: took back a request (66000 bytes) of 192.0.2.7 "
                          "(192.0.2.0/24), which held the most, for a request of 192.0.2.9 of the "
                          "same network"));
}

}  // namespace
