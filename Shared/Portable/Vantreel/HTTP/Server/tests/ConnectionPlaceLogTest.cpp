#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ConnectionPlaceLog.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedClock.h"

namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

ClientAddressKey Key(const std::string& address) {
  return ClientAddressKey::Of(IPAddress::Parse(UText<UTF8>(address)));
}

// Places of the table: `count` connections of the address.
void Hold(HoldLedger& places, const std::string& address, int count) {
  for (int i = 0; i < count; ++i) {
    places.AddFixed(places.Open(Key(address)), 1);
  }
}

// The full table names the network holding most by every prefix level, down to the address, and
// says in the same line how many networks hold one place each; when every network holds one, one
// line says so with their count, whichever of them the ledger would name first.
TEST(ConnectionPlaceLogTest, TheFullTableNamesTheNetworkHoldingMostByLevelAndTheCrowdOfOnes) {
  const auto said = [](const std::vector<std::pair<std::string, int>>& holding) {
    LogManagerRecording log({kCriticalChannel});
    HoldLedger places;
    int total = 0;
    for (const auto& [address, count] : holding) {
      Hold(places, address, count);
      total += count;
    }
    ConnectionPlaceLog placeLog;
    placeLog.NoteFull(static_cast<std::uint32_t>(total), places);
    placeLog.NoteFull(static_cast<std::uint32_t>(total), places);
    return log.Messages();
  };
  EXPECT_THAT(said({{"127.0.0.2", 2}}),
              ElementsAre("The connection table is full (2 places): 127.0.0.0/24 holds the most "
                          "(2), 127.0.0.2 of it 2"));
  EXPECT_THAT(said({{"2001:db8:1:2::1", 3}, {"2001:db8:1:2::2", 1}, {"2001:db8:7::1", 2},
                    {"192.0.2.1", 5}}),
              ElementsAre("The connection table is full (11 places): 2001:db8::/32 holds the most "
                          "(6), 2001:db8:1::/48 of it 4, 2001:db8:1::/56 of it 4, "
                          "2001:db8:1:2::/64 of it 4"));
  // A NAT holding most beside a crowd of networks holding one each: the crowd is named too.
  std::vector<std::pair<std::string, int>> beside{{"127.0.0.2", 40}};
  for (int n = 1; n <= 30; ++n) {
    beside.push_back({"127.1." + std::to_string(n) + ".1", 1});
  }
  EXPECT_THAT(said(beside),
              ElementsAre("The connection table is full (70 places): 127.0.0.0/24 holds the most "
                          "(40), 127.0.0.2 of it 40; 30 other networks hold one place each"));
  std::vector<std::pair<std::string, int>> crowd;
  for (int n = 1; n <= 30; ++n) {
    crowd.push_back({"2001:" + std::to_string(n) + "::1", 1});
  }
  EXPECT_THAT(said(crowd), ElementsAre("The connection table is full (30 places): 30 networks "
                                       "hold one place each"));
}

// 1,025 networks each holding most in turn, three times over, are named once each up to 256, then
// in one line; so are those that give places and those refused.
TEST(ConnectionPlaceLogTest, EachKindIsSaidOncePerNetworkThenOnceForTheOthers) {
  LogManagerRecording log({kCriticalChannel});
  ConnectionPlaceLog placeLog;
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int n = 0; n < 1025; ++n) {
      char address[64];
      std::snprintf(address, sizeof address, "2001:%x:%x::1", n, cycle);
      HoldLedger places;
      Hold(places, address, 2);
      placeLog.NoteFull(2, places);
      placeLog.NoteTaken(Key(address), "a kept connection", Key("192.0.2.1"));
      placeLog.NoteRefused(Key(address), "busy");
    }
  }
  const std::vector<std::string> lines = log.Messages();
  ASSERT_THAT(lines, SizeIs(3 * 257));
  EXPECT_EQ(lines[0],
            "The connection table is full (2 places): 2001::/32 holds the most (2), 2001::/48 of "
            "it 2, 2001::/56 of it 2, 2001::/64 of it 2");
  EXPECT_EQ(lines[1],
            "Took a connection place of 2001::/32 (a kept connection) for a newcomer of "
            "192.0.2.0/24");
  EXPECT_EQ(lines[2], "Refused a newcomer of 2001::/32: busy");
  EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
              ElementsAre("The connection table is full (2 places): other networks than the "
                          "first 256 named hold the most now and then",
                          "Took connection places of other networks than the first 256 named for "
                          "newcomers",
                          "Refused newcomers of other networks than the first 256 named: busy"));
}

// The lines renew: while the table stays full, the crowd of ones and the network holding most are
// said again once each hour, so that a table full for long is told of now and then.
TEST(ConnectionPlaceLogTest, TheLinesAreSaidAgainAnHourLater) {
  FakeClock clock;
  const ScopedClock installed(clock);
  LogManagerRecording log({kCriticalChannel});
  ConnectionPlaceLog placeLog;
  HoldLedger crowd;
  for (int n = 1; n <= 20; ++n) {
    Hold(crowd, "127.1." + std::to_string(n) + ".1", 1);
  }
  HoldLedger nat;
  Hold(nat, "127.0.0.2", 20);
  // Full every minute for two hours and a minute.
  for (int minute = 0; minute <= 120; ++minute) {
    placeLog.NoteFull(20, crowd);
    placeLog.NoteFull(20, nat);
    clock.Advance(NetworksSaid::kRenewal / 60);
  }
  EXPECT_THAT(log.Messages(), SizeIs(6));
}

}  // namespace
