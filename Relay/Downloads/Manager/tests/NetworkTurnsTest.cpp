#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Relay/Downloads/Manager/NetworkTurns.h"

namespace {

using ::testing::ElementsAre;

ClientAddressKey Key(const char* address) {
  return ClientAddressKey::Of(IPAddress(UText<UTF8>(address)));
}

std::vector<std::string> TakeAll(NetworkTurns<std::string>& turns) {
  std::vector<std::string> taken;
  while (auto item = turns.Take()) {
    taken.push_back(item->second);
  }
  return taken;
}

// IPv6 addresses take turns by /32, then /48 within it, then /56, then /64, and IPv4 ones by /24
// beside them: the four /64s of one /48, and any other /48 of their /32, wait behind one another,
// not in front of the other networks.
TEST(NetworkTurnsTest, NetworksOfEachLevelTakeTurns) {
  NetworkTurns<std::string> turns;
  for (const char* crowd :
       {"2001:db8:1:100::1", "2001:db8:1:100::2", "2001:db8:1:101::1", "2001:db8:1:200::1"}) {
    turns.Add(Key(crowd), std::string("crowd ") + crowd);
    turns.Add(Key(crowd), std::string("crowd again ") + crowd);
  }
  turns.Add(Key("2001:db9:2::1"), "other /32");
  turns.Add(Key("2001:db8:2::1"), "other /48 of the crowd's /32");
  turns.Add(Key("192.0.2.1"), "IPv4");
  turns.Add(Key("192.0.2.2"), "same /24");
  EXPECT_EQ(turns.Size(), 12u);
  const std::vector<std::string> taken = TakeAll(turns);
  // The /32s and the /24 in key order: the IPv4 /24 first, then the crowd's /32, then the other;
  // within the crowd's /32 its /48s, within the crowd's /48 its /56s, then its /64s.
  EXPECT_THAT(std::vector<std::string>(taken.begin(), taken.begin() + 7),
              ElementsAre("IPv4", "crowd 2001:db8:1:100::1", "other /32", "same /24",
                          "other /48 of the crowd's /32", "crowd 2001:db8:1:200::1",
                          "crowd 2001:db8:1:101::1"));
  EXPECT_TRUE(turns.Empty());
}

// An item put back is its address's next; removed items leave no empty turn behind; the turns go
// on from where they were.
TEST(NetworkTurnsTest, PutBackAndEraseKeepEachAddresssOrder) {
  NetworkTurns<std::string> turns;
  turns.Add(Key("127.0.0.2"), "a1");
  turns.Add(Key("127.0.0.2"), "a2");
  turns.Add(Key("127.1.0.2"), "b1");
  turns.Add(Key("127.1.0.2"), "b2");
  ClientAddressKey next;
  ASSERT_NE(turns.Next(&next), nullptr);
  EXPECT_EQ(*turns.Next(), "a1");
  EXPECT_EQ(next, Key("127.0.0.2"));
  auto first = turns.Take();
  turns.PutBack(first->first, first->second);
  EXPECT_EQ(turns.Take()->second, "b1");
  turns.EraseIf([](const ClientAddressKey&, const std::string& item) { return item == "b2"; });
  EXPECT_THAT(TakeAll(turns), ElementsAre("a1", "a2"));
  turns.Add(Key("127.1.0.2"), "b3");
  EXPECT_THAT(TakeAll(turns), ElementsAre("b3"));
}

// Each network counts what waits within it; the network (widest level) with the most gives its
// newest, from its address with the most, to one with at least two fewer, and to none else; the
// turns go on where they were.
TEST(NetworkTurnsTest, TheNetworkWithTheMostGivesItsNewestToOneWithFewer) {
  NetworkTurns<std::string> turns;
  for (const char* item : {"a1", "a2", "a3"}) {
    turns.Add(Key("127.0.0.2"), item);
  }
  turns.Add(Key("127.0.0.3"), "c1");
  turns.Add(Key("127.1.0.2"), "b1");
  turns.Add(Key("127.1.0.2"), "b2");
  EXPECT_EQ(turns.CountOfNetwork(Key("127.0.0.9")), 4u);
  EXPECT_EQ(turns.CountOfNetwork(Key("127.1.0.2")), 2u);
  EXPECT_EQ(turns.CountOfNetwork(Key("127.2.0.2")), 0u);
  EXPECT_EQ(turns.Take()->second, "a1");
  // 3 beside 2: no network has two more than another that waits.
  EXPECT_FALSE(turns.TakeNewestForFewer(Key("127.1.0.2")).has_value());
  EXPECT_FALSE(turns.TakeNewestForFewer(Key("127.0.0.2")).has_value());
  // A network without any: the newest of 127.0.0.2, the address of its /24 with the most.
  const auto given = turns.TakeNewestForFewer(Key("127.2.0.2"));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->first, Key("127.0.0.2"));
  EXPECT_EQ(given->second, "a3");
  turns.EraseIf([](const ClientAddressKey&, const std::string& item) { return item == "c1"; });
  EXPECT_EQ(turns.CountOfNetwork(Key("127.0.0.2")), 1u);
  EXPECT_EQ(turns.Size(), 3u);
  // 2 beside 1: the other /24 gives nothing to it.
  EXPECT_FALSE(turns.TakeNewestForFewer(Key("127.0.0.2")).has_value());
  EXPECT_THAT(TakeAll(turns), ElementsAre("b1", "a2", "b2"));
  EXPECT_FALSE(turns.TakeNewestForFewer(Key("127.2.0.2")).has_value());
}

// One look at every item goes in the order of successive Takes, the same order in every sweep,
// and leaves the queue as it was until it is over: what was taken leaves, and only an item taken
// in its turn moves the turns past its address, so that the next look begins after it.
TEST(NetworkTurnsTest, OneLookInTurnsTakesSomeAndMovesTheTurnsPastThoseTakenInTurn) {
  using Look = NetworkTurns<std::string>::Look;
  const auto filled = [](NetworkTurns<std::string>& turns) {
    for (const char* item : {"a1", "a2"}) {
      turns.Add(Key("127.0.0.2"), item);
    }
    turns.Add(Key("127.0.0.3"), "a3");
    turns.Add(Key("127.1.0.2"), "b1");
    turns.Add(Key("127.2.0.2"), "c1");
    turns.Add(Key("127.2.0.2"), "c2");
    turns.Take();
  };
  NetworkTurns<std::string> taking;
  filled(taking);
  const std::vector<std::string> byTakes = TakeAll(taking);
  ASSERT_THAT(byTakes, ElementsAre("b1", "c1", "a3", "c2", "a2"));

  NetworkTurns<std::string> turns;
  filled(turns);
  std::vector<std::pair<std::size_t, std::string>> seen;
  turns.LookInTurns(2, [&](std::size_t sweep, std::size_t position, const ClientAddressKey&,
                           std::string& item) {
    if (sweep == 0) {
      EXPECT_EQ(item, byTakes[position]);
      EXPECT_EQ(turns.Size(), 5u);
      return item == "a3" ? Look::kTaken : Look::kStays;
    }
    seen.emplace_back(position, item);
    return item == "c1" ? Look::kTakenInTurn : Look::kStays;
  });
  EXPECT_THAT(seen, ElementsAre(std::pair<std::size_t, std::string>(0, "b1"),
                                std::pair<std::size_t, std::string>(1, "c1"),
                                std::pair<std::size_t, std::string>(3, "c2"),
                                std::pair<std::size_t, std::string>(4, "a2")));
  EXPECT_EQ(turns.Size(), 3u);
  EXPECT_EQ(turns.CountOfNetwork(Key("127.0.0.2")), 1u);
  // The turns went past 127.2.0.0/24 (c1, in its turn), not past 127.0.0.0/24 (a3, out of turn).
  EXPECT_THAT(TakeAll(turns), ElementsAre("a2", "b1", "c2"));
}

}  // namespace
