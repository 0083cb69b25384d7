#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

ClientAddressKey Key(const std::string& address) {
  return ClientAddressKey::Of(IPAddress::Parse(UText<UTF8>(address)));
}

// An address of a /24 of its own: 10.n.0.1.
std::string Alone(int n) { return "10." + std::to_string(n) + ".0.1"; }

// Carry's `tell` where only the ledger is looked at.
constexpr auto kTellNobody = [](HoldLedger::HoldId, std::uint64_t) noexcept {};

// A request under way of `asker` asks `units` of `room` (Judge kNow), and the plan is carried.
template <class Tell>
bool TakeNow(HoldLedger& ledger, const std::string& asker, std::uint64_t units, std::uint64_t room,
             Tell&& tell) {
  return ledger.Carry(ledger.Judge(Key(asker), units, room, HoldLedger::Admission::kNow), tell);
}

// One hold of a table: its address, its units, and whether it did useful work just before the
// asker came (the others last did when they were opened).
struct Held {
  std::string address;
  std::uint64_t spare;
  std::uint64_t fixed;
  bool working;
};

// `count` holds of one unit, each of its own address made of `pattern` and its index.
std::vector<Held> Crowd(const char* pattern, int count, std::uint64_t spare, std::uint64_t fixed) {
  std::vector<Held> crowd;
  for (int i = 0; i < count; ++i) {
    char address[64];
    std::snprintf(address, sizeof address, pattern, i);
    crowd.push_back({address, spare, fixed, true});
  }
  return crowd;
}

std::vector<Held> Plus(std::vector<Held> holds, const std::vector<Held>& more) {
  holds.insert(holds.end(), more.begin(), more.end());
  return holds;
}

// An asker of `asker` asks `asked` units of a room of `room`: which holds are taken back, in order.
struct MakeRoomCase {
  const char* name;
  std::vector<Held> holds;
  std::string asker;
  std::uint64_t asked;
  std::uint64_t room;
  std::vector<std::size_t> taken;
  bool admitted;
};

const std::vector<Held> kCrowdOfOne56 = Crowd("2001:db8:0:aa%02x::1", 256, 0, 1);
const std::vector<Held> kCrowdOfOne24 = Crowd("192.0.2.%d", 250, 0, 1);

const MakeRoomCase kMakeRoomCases[] = {
    {"WhatFitsIsTakenAndNobodyLoses", {{Alone(1), 10, 80, false}}, Alone(9), 10, 100, {}, true},
    // Whatever the bigger holder's requests do: written, published, in use, working just now.
    {"ABiggerHolderLosesAHoldInUseThatWorks",
     {{Alone(1), 0, 60, true}, {Alone(2), 0, 40, true}},
     Alone(9),
     10,
     100,
     {0},
     true},
    {"ABiggerHolderLosesItsHoldAheadAndWrittenTogether",
     {{Alone(1), 30, 30, true}, {Alone(2), 10, 30, true}},
     Alone(9),
     5,
     100,
     {0},
     true},
    {"TheHoldWithTheMostUnitsGoesFirst",
     {{Alone(1), 0, 10, false}, {Alone(1), 0, 30, true}, {Alone(2), 0, 40, false}},
     Alone(9),
     10,
     80,
     {1},
     true},
    {"AmongEqualHoldsTheIdleLongestGoesFirst",
     {{Alone(1), 10, 0, true},
      {Alone(1), 10, 0, false},
      {Alone(1), 10, 0, true},
      {Alone(2), 0, 20, false}},
     Alone(9),
     5,
     50,
     {1},
     true},
    {"OnlyWhatLetsTheAskerGoOnIsTaken",
     {{Alone(1), 5, 0, false}, {Alone(1), 5, 0, false}, {Alone(2), 5, 80, true}},
     Alone(9),
     10,
     95,
     {2},
     true},
    // Each hold taken lowers its address before the next is chosen.
    {"ThePlanTakesWhileTheVictimStillHoldsMore",
     {{Alone(1), 0, 10, false},
      {Alone(1), 0, 10, false},
      {Alone(1), 0, 10, false},
      {Alone(1), 0, 10, false}},
     Alone(9),
     20,
     40,
     {0, 1},
     true},
    {"ThePlanStopsWhereTheVictimWouldNoLongerHoldMore",
     {{Alone(1), 0, 10, false},
      {Alone(1), 0, 10, false},
      {Alone(1), 0, 10, false},
      {Alone(1), 0, 10, false}},
     Alone(9),
     25,
     40,
     {},
     false},
    {"ThePlanTurnsToWhoeverHoldsTheMostOnceTheFirstHoldsLess",
     {{Alone(1), 0, 10, false},
      {Alone(1), 0, 10, false},
      {Alone(1), 0, 10, false},
      {Alone(2), 0, 25, false}},
     Alone(9),
     12,
     55,
     {0, 3},
     true},
    // None when the holder would then hold as much as the asker, or less, whichever asks.
    {"NoneFromAHolderThatWouldHoldAsMuch",
     {{Alone(1), 10, 0, false}, {Alone(1), 10, 0, false}, {Alone(2), 0, 10, true}},
     Alone(2),
     10,
     30,
     {},
     false},
    {"NoneFromAHolderThatWouldHoldLess",
     {{Alone(1), 10, 0, false}, {Alone(1), 10, 0, false}, {Alone(2), 0, 15, true}},
     Alone(2),
     10,
     35,
     {},
     false},
    {"NoneForTheBiggerHolderFromTheSmaller",
     {{Alone(1), 10, 0, false}, {Alone(1), 10, 0, false}, {Alone(2), 10, 0, false}},
     Alone(1),
     1,
     30,
     {},
     false},
    {"NoneBetweenEqualHoldersOneWay",
     {{Alone(1), 50, 0, false}, {Alone(2), 50, 0, false}},
     Alone(1),
     1,
     100,
     {},
     false},
    {"NoneBetweenEqualHoldersTheOtherWay",
     {{Alone(1), 50, 0, false}, {Alone(2), 50, 0, false}},
     Alone(2),
     1,
     100,
     {},
     false},
    {"TheAskersOwnHoldsAreNeverTaken",
     {{Alone(9), 50, 0, false}, {Alone(2), 0, 50, true}},
     Alone(9),
     10,
     100,
     {},
     false},
    // Prefix levels: a network holds what its addresses hold.
    {"A56OfMany64sGivesToOneClientElsewhere",
     Plus(kCrowdOfOne56, {{"2001:db8:1::1", 0, 1, true}}),
     "2001:db8:1::1",
     1,
     257,
     {0},
     true},
    {"AnotherAddressOfThe56TakesNothingFromItsEquals",
     Plus(kCrowdOfOne56, {{"2001:db8:1::1", 0, 1, true}}),
     "2001:db8:0:aa00::2",
     1,
     257,
     {},
     false},
    {"A24OfManyAddressesGivesToOneClientElsewhere",
     Plus(kCrowdOfOne24, {{"198.51.100.1", 0, 1, true}}),
     "198.51.100.1",
     1,
     251,
     {0},
     true},
    {"AnotherAddressOfThe24TakesNothingFromItsEquals",
     Plus(kCrowdOfOne24, {{"198.51.100.1", 0, 1, true}}),
     "192.0.2.251",
     1,
     251,
     {},
     false},
    // Within the asker's own network, only what differs from it below counts.
    {"WithinItsOwn24AnAddressTakesFromTheBiggestOfIt",
     {{"192.0.2.1", 0, 40, true}, {"192.0.2.2", 0, 5, true}, {"198.51.100.1", 0, 50, true}},
     "192.0.2.3",
     5,
     95,
     {0},
     true},
    {"AnIPv4AndAnIPv6AddressAreComparedAtTheFirstLevel",
     {{"2001:db8::1", 0, 30, true}, {"192.0.2.1", 0, 10, true}},
     "192.0.2.1",
     5,
     40,
     {0},
     true},
};

class HoldLedgerTest : public testing::Test {
 protected:
  FakeClock clock_;
  ScopedClock installed_{clock_};
};

TEST_F(HoldLedgerTest, TakesBackFromWhoWouldStillHoldMoreThanTheAsker) {
  for (const MakeRoomCase& c : kMakeRoomCases) {
    SCOPED_TRACE(c.name);
    HoldLedger ledger;
    std::vector<HoldLedger::HoldId> holds;
    for (const Held& held : c.holds) {
      const HoldLedger::HoldId hold = ledger.Open(Key(held.address));
      ledger.AddSpare(hold, held.spare);
      ledger.AddFixed(hold, held.fixed);
      holds.push_back(hold);
    }
    clock_.Advance(1'000'000);
    for (std::size_t i = 0; i < holds.size(); ++i) {
      if (c.holds[i].working) {
        ledger.NoteUseful(holds[i]);
      }
    }
    std::vector<HoldLedger::HoldId> told;
    const bool admitted =
        TakeNow(ledger, c.asker, c.asked, c.room,
                [&](HoldLedger::HoldId hold, std::uint64_t) noexcept { told.push_back(hold); });
    EXPECT_EQ(admitted, c.admitted);
    std::vector<HoldLedger::HoldId> expected;
    for (const std::size_t index : c.taken) {
      expected.push_back(holds[index]);
    }
    EXPECT_EQ(told, expected);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < holds.size(); ++i) {
      const bool taken = std::find(c.taken.begin(), c.taken.end(), i) != c.taken.end();
      EXPECT_EQ(ledger.WasTakenBack(holds[i]), taken) << "hold " << i;
      const std::uint64_t units = ledger.Spare(holds[i]) + ledger.Fixed(holds[i]);
      EXPECT_EQ(units, taken ? 0 : c.holds[i].spare + c.holds[i].fixed) << "hold " << i;
      total += units;
    }
    EXPECT_EQ(ledger.Total(), total);
    if (admitted) {
      EXPECT_LE(ledger.Total() + c.asked, c.room);
    }
  }
}

// Within the last eighth an address gets a unit when its networks would then hold no more than the
// least other holder (a tie is admitted, growth past the least refused), so that nothing stays
// idle while someone holding no more than the others asks; a network alone leaves it to newcomers
// (its addresses only while they would hold less than each other of them). Judged as a resource
// that may take nothing back asks it: with kept holds.
struct ReserveCase {
  const char* name;
  std::vector<Held> holds;
  std::string asker;
  std::uint64_t room;
  bool admitted;
};

const std::vector<Held> kCrowd250Of56 = Crowd("2001:db8:0:aa%02x::1", 250, 0, 1);
const std::vector<Held> kCrowd220Of24s = Crowd("10.0.%d.1", 220, 0, 1);
const std::vector<Held> kCrowd220Of48s = Crowd("2001:db8:%x::1", 220, 0, 1);

const ReserveCase kReserveCases[] = {
    {"AnyoneWhileMoreThanTheReserveStaysFree", {{Alone(1), 0, 50, true}}, Alone(1), 80, true},
    // 80 - 69 - 1 leaves exactly the reserve (10) free: that is not entering it.
    {"AnyoneWhoLeavesExactlyTheReserveFree", {{Alone(1), 0, 69, true}}, Alone(1), 80, true},
    {"NotTheNetworkAloneInTheLastEighth", {{Alone(1), 0, 70, true}}, Alone(1), 80, false},
    // Within a network alone its addresses only while they would hold less than every other.
    {"AnotherAddressOfTheNetworkAloneBelowItsOthers",
     {{Alone(1), 0, 70, true}},
     "10.1.0.2",
     80,
     true},
    {"NotAnAddressThatWouldTieAnotherOfTheNetworkAlone",
     {{"10.1.0.1", 0, 35, true}, {"10.1.0.2", 0, 34, true}},
     "10.1.0.2",
     75,
     false},
    {"AnotherNetworkBesideTheOneAlone", {{Alone(1), 0, 70, true}}, Alone(2), 80, true},
    {"AHolderThatWouldTieTheLeastOther",
     {{Alone(1), 0, 35, true}, {Alone(2), 0, 34, true}},
     Alone(2),
     75,
     true},
    {"NotAHolderThatWouldPassTheLeastOther",
     {{Alone(1), 0, 35, true}, {Alone(2), 0, 34, true}},
     Alone(1),
     75,
     false},
    {"ANewcomerThatWouldTieTheLeastHolder",
     {{Alone(1), 0, 70, true}, {Alone(2), 0, 1, true}},
     Alone(3),
     80,
     true},
    {"ASmallerHolderThatStaysBelowEveryOther",
     {{Alone(1), 0, 60, true}, {Alone(2), 0, 5, true}, {Alone(3), 0, 10, true}},
     Alone(2),
     80,
     true},
    {"NotAHolderThatWouldPassASmallerOne",
     {{Alone(1), 0, 60, true}, {Alone(2), 0, 5, true}, {Alone(3), 0, 10, true}},
     Alone(3),
     80,
     false},
    {"NotAnAddressThatWouldPassTheLeastOfItsNetwork",
     {{"10.1.0.1", 0, 2, true}, {"10.1.0.2", 0, 1, true}, {Alone(2), 0, 70, true}},
     "10.1.0.1",
     80,
     false},
    // A network whose hold is empty holds nothing: it is not the least other holder.
    {"ANetworkWithAnEmptyHoldIsNoHolder",
     {{Alone(1), 0, 70, true}, {Alone(2), 0, 0, true}},
     Alone(3),
     80,
     true},
    {"NobodyWhenNothingIsFree",
     {{Alone(1), 0, 70, true}, {Alone(2), 0, 10, true}},
     Alone(3),
     80,
     false},
    // 220 networks holding one thread each of 250 leave 30 free within the last eighth (31): each
    // is for another network that asks, not idle.
    {"ANetworkBeside220HoldingOneEach", kCrowd220Of24s, "192.0.2.1", 250, true},
    {"NotOneOfThe220GrowingPastTheOthers", kCrowd220Of24s, "10.0.5.2", 250, false},
    {"AnotherAllocationBeside220SitesOfOne", kCrowd220Of48s, "2001:db9::1", 250, true},
    {"NotAnotherSiteOfThatAllocation", kCrowd220Of48s, "2001:db8:ffff::1", 250, false},
    // Prefix levels: many addresses of one network hold as that network.
    {"AClientElsewhereBesideA56OfMany64s", kCrowdOfOne56, "2001:db9:1::1", 280, true},
    {"NotAnother64OfThatSame56", kCrowd250Of56, "2001:db8:0:aafa::1", 280, false},
    {"A64OfAnother56OfThatAllocation", kCrowd250Of56, "2001:db8:0:ab00::1", 280, true},
    {"AClientElsewhereBesideA24OfManyAddresses", kCrowdOfOne24, "198.51.100.1", 270, true},
    {"NotAnotherAddressOfThatSame24", kCrowdOfOne24, "192.0.2.251", 270, false},
};

TEST_F(HoldLedgerTest, TheReserveAdmitsWhoWouldHoldNoMoreThanTheLeastOther) {
  const auto judge = [](const HoldLedger& ledger, const std::string& asker, std::uint64_t room) {
    const HoldLedger::Plan plan =
        ledger.Judge(Key(asker), 1, room, HoldLedger::Admission::kKeepingReserve);
    EXPECT_TRUE(plan.victims.empty());
    return plan.admitted;
  };
  for (const ReserveCase& c : kReserveCases) {
    SCOPED_TRACE(c.name);
    HoldLedger ledger;
    for (const Held& held : c.holds) {
      ledger.AddFixed(ledger.OpenKept(Key(held.address)), held.fixed);
    }
    EXPECT_EQ(judge(ledger, c.asker, c.room), c.admitted);
  }
  // A resource of one unit serves one at a time.
  HoldLedger single;
  EXPECT_TRUE(judge(single, Alone(1), 1));
  single.AddFixed(single.OpenKept(Key(Alone(1))), 1);
  EXPECT_FALSE(judge(single, Alone(2), 1));
}

// The one judgement every resource asks (Judge): kept holds (what an address handed to the resource
// and the resource keeps for it) count as their address's and are never taken back; at the door,
// the kept units of bigger holders are room that comes back; a waiting request's claim leaves its
// room to it from bigger holders; the reserve's free room above it is the asker's.
struct JudgeCase {
  const char* name;
  // A hold of fixed units, kept or not, and what it waits for.
  struct Holding {
    std::string address;
    std::uint64_t units;
    bool kept;
    std::uint64_t claim;  // the hold waits for this many (0: none)
  };
  std::vector<Holding> holds;
  std::string asker;
  std::uint64_t asked;
  std::uint64_t room;
  HoldLedger::Admission how;
  bool admitted;
  bool awaits;
  std::vector<std::size_t> taken;
};

// `count` holds of one unit of `address`, then `more` such holds of `other`.
std::vector<JudgeCase::Holding> Ones(const std::string& address, int count,
                                     const std::string& other, int more) {
  std::vector<JudgeCase::Holding> holds(static_cast<std::size_t>(count), {address, 1, false, 0});
  holds.insert(holds.end(), static_cast<std::size_t>(more), {other, 1, false, 0});
  return holds;
}

using Admission = HoldLedger::Admission;
const JudgeCase kJudgeCases[] = {
    // What an address posted counts as its own: 50 kept and 10 under way hold more than 40.
    {"AnAddressWithKeptUnitsTakesNothingFromOneThatHoldsLess",
     {{Alone(1), 50, true, 0}, {Alone(1), 10, false, 0}, {Alone(2), 40, false, 0}},
     Alone(1), 10, 100, Admission::kNow, false, false, {}},
    {"KeptUnitsAreNeverTakenTheNextThatHoldsMoreGives",
     {{Alone(1), 60, true, 0}, {Alone(2), 30, false, 0}},
     Alone(3), 20, 100, Admission::kNow, true, false, {1}},
    {"AHolderOfKeptUnitsAloneLeavesTheAskerWaiting",
     {{Alone(1), 95, true, 0}},
     Alone(3), 20, 100, Admission::kNow, false, true, {}},
    // At the door nothing is taken: kept units of whoever would still hold more come back.
    {"AtTheDoorTheKeptUnitsOfABiggerHolderAreAwaited",
     {{Alone(1), 90, true, 0}},
     Alone(3), 30, 100, Admission::kAtTheDoor, false, true, {}},
    {"AtTheDoorTheNetworkHoldingMostIsRefused",
     {{Alone(1), 60, true, 0}, {Alone(2), 30, true, 0}},
     Alone(1), 20, 100, Admission::kAtTheDoor, false, false, {}},
    {"AtTheDoorAHoldAheadOfWorkMayStillGo",
     {{Alone(1), 90, false, 0}},
     Alone(3), 30, 100, Admission::kAtTheDoor, true, false, {}},
    {"KeptUnitsCountOnlyWhileTheirHolderWouldStillHoldMore",
     {{Alone(1), 40, true, 0}},
     Alone(3), 30, 50, Admission::kAtTheDoor, false, false, {}},
    // The room the resource frees goes first to the network holding least.
    {"AClaimOfASmallerHolderKeepsItsRoomFromABiggerOne",
     {{Alone(3), 10, false, 20}, {Alone(1), 50, true, 0}},
     Alone(1), 30, 100, Admission::kNow, false, false, {}},
    {"AClaimOfABiggerHolderLeavesItsRoomToASmallerOne",
     {{Alone(3), 10, false, 20}, {Alone(1), 50, true, 0}},
     Alone(2), 5, 100, Admission::kNow, true, false, {}},
    // A tie on claimed room goes to the asker: the claimer would hold no less than it.
    {"AClaimOfAHolderThatWouldTieLeavesItsRoomToTheAsker",
     {{Alone(3), 10, false, 20}, {Alone(1), 25, false, 0}},
     Alone(1), 5, 55, Admission::kNow, true, false, {}},
    {"AClaimWithinTheAskersOwnAddressKeepsNothingFromIt",
     {{Alone(3), 10, false, 20}, {Alone(1), 50, true, 0}},
     Alone(3), 30, 100, Admission::kNow, true, false, {}},
    // The reserve (2 of 16): 12 held, 4 free, 5 asked: the 2 above the reserve are the asker's,
    // 3 are taken back, one hold of one unit at a time.
    {"AboveTheReserveButShortOfTheAskTheRestIsTakenBack",
     Ones(Alone(1), 9, Alone(2), 3),
     Alone(3), 5, 16, Admission::kKeepingReserve, true, false, {0, 1, 2}},
    {"WithinTheReserveTheWholeAskIsTakenBack",
     Ones(Alone(1), 13, Alone(2), 1),
     Alone(3), 2, 16, Admission::kKeepingReserve, true, false, {0, 1}},
    {"WithinTheReserveATieTakesNothingBack",
     Ones(Alone(1), 12, Alone(2), 2),
     Alone(3), 2, 16, Admission::kKeepingReserve, true, false, {}},
};

TEST_F(HoldLedgerTest, TheJudgementCountsKeptUnitsClaimsAndTheReserve) {
  for (const JudgeCase& c : kJudgeCases) {
    SCOPED_TRACE(c.name);
    HoldLedger ledger;
    std::vector<HoldLedger::HoldId> holds;
    for (const JudgeCase::Holding& held : c.holds) {
      holds.push_back(held.kept ? ledger.OpenKept(Key(held.address)) : ledger.Open(Key(held.address)));
      ledger.AddFixed(holds.back(), held.units);
      if (held.claim != 0) {
        ledger.Claim(holds.back(), held.claim);
      }
    }
    const HoldLedger::Plan plan = ledger.Judge(Key(c.asker), c.asked, c.room, c.how);
    EXPECT_EQ(plan.admitted, c.admitted);
    EXPECT_EQ(plan.awaits, c.awaits);
    std::vector<HoldLedger::HoldId> expected;
    for (const std::size_t index : c.taken) {
      expected.push_back(holds[index]);
    }
    EXPECT_EQ(plan.victims, expected);
    // Carrying it out takes exactly them, and a kept hold never.
    const std::uint64_t before = ledger.Total();
    EXPECT_EQ(ledger.Carry(plan, kTellNobody), c.admitted);
    std::uint64_t lost = 0;
    for (std::size_t i = 0; i < holds.size(); ++i) {
      EXPECT_EQ(ledger.WasTakenBack(holds[i]), std::count(c.taken.begin(), c.taken.end(), i) == 1);
      lost += ledger.WasTakenBack(holds[i]) ? c.holds[i].units : 0;
    }
    EXPECT_EQ(ledger.Total(), before - lost);
  }
}

// One IPv6 allocation (/32) is one network at the widest level however many sites (/48) or hosts
// it holds from: 250 of its /48s holding every thread of 250, another network's ask takes one
// back, and another site of the allocation takes one from the site holding most, never from the
// sites holding as much as it would.
TEST_F(HoldLedgerTest, AnAllocationHoldsAsOneNetworkHoweverManySitesItHolds) {
  const struct {
    const char* name;
    std::vector<Held> crowd;
    std::string asker;
    bool admitted;
    std::size_t victims;
  } cases[] = {
      {"AnotherAllocationTakesOneBack", Crowd("2001:db8:%x::1", 250, 0, 1), "2001:db9::1", true, 1},
      {"AnIPv4NetworkTakesOneBack", Crowd("2001:db8:%x::1", 250, 0, 1), "192.0.2.1", true, 1},
      {"AnotherSiteOfItHoldsAsMuchAsEachOfItsSites", Crowd("2001:db8:%x::1", 250, 0, 1),
       "2001:db8:ffff::1", false, 0},
      {"AnotherSiteOfItTakesFromASiteOfManyHosts", Crowd("2001:db8:1:%x::1", 250, 0, 1),
       "2001:db8:2::1", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldLedger ledger;
    for (const Held& held : c.crowd) {
      ledger.AddFixed(ledger.Open(Key(held.address)), held.fixed);
    }
    const HoldLedger::Plan plan = ledger.Judge(Key(c.asker), 1, 250, Admission::kKeepingReserve);
    EXPECT_EQ(plan.admitted, c.admitted);
    EXPECT_EQ(plan.victims.size(), c.victims);
  }
}

// A waiting request's claim keeps its room from a bigger holder until it ends: with Unclaim (the
// request got its room, or gave up waiting) or with Close.
TEST_F(HoldLedgerTest, AClaimKeepsItsRoomUntilUnclaimedOrClosed) {
  HoldLedger ledger;
  const HoldLedger::HoldId waiting = ledger.Open(Key(Alone(3)));
  ledger.AddFixed(waiting, 10);
  ledger.AddFixed(ledger.OpenKept(Key(Alone(1))), 50);
  const auto admitted = [&] {
    return ledger.Judge(Key(Alone(1)), 30, 100, Admission::kNow).admitted;
  };
  ledger.Claim(waiting, 20);
  EXPECT_FALSE(admitted());
  ledger.Unclaim(waiting);
  EXPECT_TRUE(admitted());
  ledger.Claim(waiting, 20);
  EXPECT_FALSE(admitted());
  ledger.Close(waiting);
  EXPECT_TRUE(admitted());
}

// Networks that hold one unit each take turns (kTakingTurns): when the room is full and the max-min
// rule would take nothing, the hold held longest, for a turn at least, of a network holding more
// than the asker's goes; never a kept one, never one of a network holding as much, never while a
// unit is free.
TEST_F(HoldLedgerTest, NetworksHoldingAsMuchTakeTurns) {
  HoldLedger ledger;
  const HoldLedger::HoldId first = ledger.Open(Key(Alone(1)));
  ledger.AddFixed(first, 1);
  ledger.AddFixed(ledger.OpenKept(Key(Alone(2))), 1);
  clock_.Advance(1);
  const HoldLedger::HoldId second = ledger.Open(Key(Alone(3)));
  ledger.AddFixed(second, 1);
  const auto judge = [&](const std::string& asker, std::uint64_t room) {
    return ledger.Judge(Key(asker), 1, room, Admission::kTakingTurns);
  };
  EXPECT_FALSE(judge(Alone(9), 3).admitted);
  clock_.Advance(HoldLedger::kTurn - 1);
  EXPECT_EQ(judge(Alone(9), 3).victims, std::vector<HoldLedger::HoldId>{first});
  EXPECT_FALSE(judge(Alone(1), 3).admitted);
  EXPECT_FALSE(judge("10.3.0.9", 3).admitted);
  // A free unit is the asker's, and no turn is taken while one is free, even when it is kept for
  // a network holding less that waits for it.
  const HoldLedger::Plan free = judge(Alone(9), 4);
  EXPECT_TRUE(free.admitted);
  EXPECT_TRUE(free.victims.empty());
  {
    HoldLedger claimed;
    for (int i = 0; i < 2; ++i) {
      claimed.AddFixed(claimed.Open(Key(Alone(1))), 1);
    }
    claimed.AddFixed(claimed.Open(Key(Alone(4))), 1);
    clock_.Advance(HoldLedger::kTurn);
    claimed.Claim(claimed.Open(Key(Alone(8))), 1);
    EXPECT_FALSE(claimed.Judge(Key(Alone(4)), 1, 4, Admission::kTakingTurns).admitted);
    EXPECT_TRUE(claimed.Judge(Key(Alone(4)), 1, 3, Admission::kTakingTurns).admitted);
  }
  // Both held a turn: the one held longest goes first; once it is taken back, the second's turn
  // comes.
  EXPECT_EQ(judge(Alone(9), 3).victims, std::vector<HoldLedger::HoldId>{first});
  ledger.TakeBack(first);
  EXPECT_EQ(judge(Alone(9), 2).victims, std::vector<HoldLedger::HoldId>{second});
}

// A resource's preference orders what goes, while who holds more stays the ledger's comparison:
// a hold named first goes at once (firstAtOnce) to an asker whose network, where the two first
// differ, holds less, though the max-min rule would take nothing, and never to one holding as
// much; at a turn the holds named first go before the one held longest, and those named last only
// once every hold that may go is named last; within an address the max-min rule takes from, the
// last named go after its others.
TEST_F(HoldLedgerTest, APreferenceOrdersWhatGoesAndWhoHoldsMoreIsComparedAsEverywhere) {
  using Preference = HoldLedger::Preference;
  HoldLedger ledger;
  const auto hold = [&](const std::string& address) {
    const HoldLedger::HoldId id = ledger.Open(Key(address));
    ledger.AddFixed(id, 1);
    return id;
  };
  const HoldLedger::HoldId oldest = hold(Alone(1));
  clock_.Advance(1);
  const HoldLedger::HoldId site = hold("2001:db8:1::1");
  const HoldLedger::HoldId host = hold("10.2.0.1");
  const auto judge = [&](const std::string& asker, const Preference& preference) {
    return ledger.Judge(Key(asker), 1, 3, Admission::kTakingTurns, 0, HoldLedger::kTurn,
                        &preference).victims;
  };
  using Victims = std::vector<HoldLedger::HoldId>;
  const Preference atOnce{{site, host}, {}, true};
  EXPECT_EQ(judge("2001:db8:2::1", atOnce), Victims{site});
  EXPECT_EQ(judge("10.2.0.2", atOnce), Victims{host});
  EXPECT_EQ(judge("10.3.0.1", atOnce), Victims{site});
  // The site's own host (one /64), and the /24's own address: none.
  EXPECT_EQ(judge("2001:db8:1::2", atOnce), Victims{});
  EXPECT_EQ(judge("10.2.0.1", Preference{{host}, {}, true}), Victims{});
  // Once the turn came: first named before the one held longest, last named never while another
  // may go.
  clock_.Advance(HoldLedger::kTurn);
  EXPECT_EQ(judge(Alone(9), Preference{{host}, {}, false}), Victims{host});
  EXPECT_EQ(judge(Alone(9), Preference{{}, {oldest}, false}), Victims{site});
  EXPECT_EQ(judge(Alone(9), Preference{{}, {oldest, site}, false}), Victims{host});
  EXPECT_EQ(judge(Alone(9), Preference{{}, {host, site, oldest}, false}), Victims{host});
  // The max-min rule: the address holding two more gives its last named after its other.
  const HoldLedger::HoldId second = hold(Alone(1));
  const HoldLedger::HoldId third = hold(Alone(1));
  const Preference lastTwo{{}, {oldest, second}, false};
  EXPECT_EQ(ledger.Judge(Key(Alone(9)), 1, 5, Admission::kNow, 0, HoldLedger::kTurn, &lastTwo)
                .victims,
            Victims{third});
}

// A kept hold is never taken back, however asked, and leaves as its units go on.
TEST_F(HoldLedgerTest, AKeptHoldLeavesOnlyAsItsUnitsGoOn) {
  HoldLedger ledger;
  const HoldLedger::HoldId kept = ledger.OpenKept(Key(Alone(1)));
  ledger.AddFixed(kept, 90);
  ledger.TakeBack(kept);
  ledger.MakeAllSpare(kept);
  EXPECT_FALSE(ledger.WasTakenBack(kept));
  EXPECT_FALSE(TakeNow(ledger, Alone(2), 20, 100, kTellNobody));
  EXPECT_EQ(ledger.BiggestHolder(), Key(Alone(1)));
  EXPECT_EQ(ledger.LowerFixed(kept, 30), 30u);
  EXPECT_TRUE(TakeNow(ledger, Alone(2), 20, 100, kTellNobody));
  clock_.Advance(HoldLedger::kUsefulWindow);
  EXPECT_FALSE(ledger.IsUseless(kept));
}

// A hold taken back gives all back at once, counts nothing added later, and ends its request with
// the ledger's failure after its resource was told.
TEST_F(HoldLedgerTest, AHoldTakenBackEndsItsRequest) {
  struct Ended : std::exception {};
  HoldLedger ledger([] { throw Ended(); });
  HoldEndSignal signal;
  const HoldLedger::HoldId victim = ledger.Open(Key(Alone(1)), &signal);
  ledger.AddSpare(victim, 20);
  ledger.AddFixed(victim, 30);
  bool toldFirst = false;
  ASSERT_TRUE(TakeNow(ledger, Alone(2), 10, 50,
                      [&](HoldLedger::HoldId hold, std::uint64_t units) noexcept {
                        toldFirst = hold == victim && units == 50 && !signal.IsEnded();
                      }));
  EXPECT_TRUE(toldFirst);
  EXPECT_THROW(signal.RaiseWhenEnded(), Ended);
  EXPECT_EQ(ledger.Total(), 0u);
  ledger.AddFixed(victim, 5);
  EXPECT_EQ(ledger.Total(), 0u);
  EXPECT_FALSE(TakeNow(ledger, Alone(3), 60, 50, kTellNobody));
  ledger.Close(victim);
  EXPECT_EQ(ledger.NetworkCountForTest(), 0u);
}

// The ledger keeps nothing of an address (or its networks) once its last hold is closed, however
// it held and lost.
TEST_F(HoldLedgerTest, AnAddressIsForgottenOnceItHoldsNothing) {
  HoldLedger ledger;
  std::vector<HoldLedger::HoldId> holds;
  for (const char* address : {"192.0.2.1", "192.0.2.2", "2001:db8:0:1::1", "2001:db8:0:2::1"}) {
    holds.push_back(ledger.Open(Key(address)));
    ledger.AddFixed(holds.back(), 10);
  }
  ASSERT_TRUE(TakeNow(ledger, "198.51.100.1", 5, 40, kTellNobody));
  EXPECT_EQ(ledger.NetworkCountForTest(), 1u + 2u + 1u + 1u + 1u + 2u);
  for (const HoldLedger::HoldId hold : holds) {
    ledger.Close(hold);
  }
  EXPECT_EQ(ledger.NetworkCountForTest(), 0u);
  EXPECT_EQ(ledger.HeldBy(Key("192.0.2.1")), 0u);
  EXPECT_EQ(ledger.Total(), 0u);
}

// What the resources that look at holders themselves ask: the biggest holder by levels (the line
// of a full table), and the holders above an asker in the order of the rule (the connection
// table), whose first is the one a judgement takes from. A network whose hold is empty is no
// holder; within its own network an address takes only from one that would still hold more.
TEST_F(HoldLedgerTest, TheHoldersFollowTheSameRule) {
  HoldLedger ledger;
  for (int i = 0; i < 4; ++i) {
    ledger.AddFixed(ledger.Open(Key("192.0.2." + std::to_string(i + 1))), 1);
  }
  const HoldLedger::HoldId most = ledger.Open(Key("198.51.100.1"));
  ledger.AddFixed(most, 4);
  ledger.AddFixed(ledger.Open(Key("198.51.100.1")), 1);
  ledger.Open(Key("10.9.0.1"));
  EXPECT_EQ(ledger.BiggestHolder(), Key("198.51.100.1"));
  const auto first = [&](const char* asker, std::uint64_t units) {
    std::optional<ClientAddressKey> visited;
    ledger.VisitHoldersAbove(Key(asker), units, [&](const ClientAddressKey& address) {
      visited = address;
      return true;
    });
    return visited;
  };
  const auto judged = [&](const char* asker, std::uint64_t units) {
    return ledger.Judge(Key(asker), units, 9, HoldLedger::Admission::kNow);
  };
  EXPECT_EQ(first("203.0.113.1", 1), Key("198.51.100.1"));
  EXPECT_EQ(judged("203.0.113.1", 1).victims, std::vector<HoldLedger::HoldId>{most});
  // 198.51.100.1 would hold as much as the asker, 192.0.2.0/24 less.
  EXPECT_EQ(first("203.0.113.1", 5), std::nullopt);
  EXPECT_FALSE(judged("203.0.113.1", 5).admitted);
  EXPECT_EQ(first("192.0.2.9", 1), std::nullopt);
  EXPECT_FALSE(judged("192.0.2.9", 1).admitted);
  // The empty hold's network would hold less than anyone: all of them are above it.
  EXPECT_EQ(first("10.9.0.1", 1), Key("198.51.100.1"));
  EXPECT_EQ(HoldLedger().BiggestHolder(), std::nullopt);
}

// An address's newest ask may trade its own oldest hold (a lingering close): only when the max-min
// rule takes nothing from others, and the hold the rule would take first within the address: the
// one with most units, then the one idle longest.
TEST_F(HoldLedgerTest, AnAddressReplacesItsOwnOldestOnlyWhenNobodyElseGives) {
  HoldLedger ledger;
  std::vector<HoldLedger::HoldId> own;
  for (int i = 0; i < 3; ++i) {
    own.push_back(ledger.Open(Key(Alone(1))));
    ledger.AddFixed(own.back(), 1);
    clock_.Advance(1);
  }
  const HoldLedger::HoldId other = ledger.Open(Key(Alone(2)));
  ledger.AddFixed(other, 1);
  const auto judge = [&](const std::string& asker, std::uint64_t room) {
    return ledger.Judge(Key(asker), 1, room, HoldLedger::Admission::kReplacingOwn);
  };
  EXPECT_TRUE(judge(Alone(1), 5).admitted);
  EXPECT_TRUE(judge(Alone(1), 5).victims.empty());
  // Full: nobody else would still hold more than the asker's network, so its oldest goes.
  EXPECT_EQ(judge(Alone(1), 4).victims, std::vector<HoldLedger::HoldId>{own[0]});
  ledger.NoteUseful(own[0]);
  EXPECT_EQ(judge(Alone(1), 4).victims, std::vector<HoldLedger::HoldId>{own[1]});
  // Other networks take from the one holding most, as kNow does.
  EXPECT_EQ(judge(Alone(2), 4).victims, std::vector<HoldLedger::HoldId>{own[1]});
  EXPECT_EQ(judge(Alone(3), 4).victims, std::vector<HoldLedger::HoldId>{own[1]});
  // Where every network holds one, an address holding nothing (an empty hold is nothing) has
  // nothing to trade.
  HoldLedger even;
  even.AddFixed(even.Open(Key(Alone(1))), 1);
  even.AddFixed(even.Open(Key(Alone(2))), 1);
  even.Open(Key(Alone(3)));
  EXPECT_FALSE(even.Judge(Key(Alone(3)), 1, 2, HoldLedger::Admission::kReplacingOwn).admitted);
}

// The holders above an asker come in the order the rule would ask them: the networks beside the
// asker's that would still hold more, most first, each with its addresses most first; then those
// within the asker's own network; never the asker, nor an address holding none of the kind.
TEST_F(HoldLedgerTest, TheHoldersAboveAnAskerComeInTheOrderOfTheRule) {
  HoldLedger ledger;
  const struct {
    const char* address;
    std::uint64_t spare;
    std::uint64_t fixed;
  } holds[] = {{"198.51.100.1", 0, 5}, {"198.51.100.2", 2, 0}, {"203.0.113.1", 3, 0},
               {"192.0.2.1", 0, 1},    {"192.0.2.2", 0, 3},    {"192.0.2.3", 0, 0},
               {"10.1.0.1", 0, 1}};
  for (const auto& held : holds) {
    const HoldLedger::HoldId hold = ledger.Open(Key(held.address));
    ledger.AddSpare(hold, held.spare);
    ledger.AddFixed(hold, held.fixed);
  }
  const struct {
    const char* asker;
    std::uint64_t units;
    std::vector<std::string> order;
  } cases[] = {
      {"10.1.0.1", 1, {"198.51.100.1", "198.51.100.2", "192.0.2.2", "192.0.2.1", "203.0.113.1"}},
      // 203.0.113.0/24 would hold no more than the asker's /24 of four; within that /24 the
      // asker's address holds none, so only 192.0.2.2 would still hold more.
      {"192.0.2.9", 1, {"198.51.100.1", "198.51.100.2", "192.0.2.2"}},
      {"192.0.2.9", 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.asker) + " asking " + std::to_string(c.units));
    std::vector<ClientAddressKey> visited;
    EXPECT_FALSE(ledger.VisitHoldersAbove(Key(c.asker), c.units, [&](const ClientAddressKey& address) {
      visited.push_back(address);
      return false;
    }));
    std::vector<ClientAddressKey> expected;
    for (const std::string& address : c.order) {
      expected.push_back(Key(address));
    }
    EXPECT_EQ(visited, expected);
  }
  // A visit that answers true ends the walk there.
  std::size_t visits = 0;
  EXPECT_TRUE(ledger.VisitHoldersAbove(Key("10.1.0.1"), 1,
                                       [&](const ClientAddressKey&) { return ++visits == 2; }));
  EXPECT_EQ(visits, 2u);
}

// A hold is useless once it saw no useful work for the window; useful work starts it again.
TEST_F(HoldLedgerTest, AHoldWithoutUsefulWorkForTheWindowIsUseless) {
  HoldLedger ledger;
  const HoldLedger::HoldId hold = ledger.Open(Key(Alone(1)));
  ledger.AddSpare(hold, 10);
  clock_.Advance(HoldLedger::kUsefulWindow - 1);
  EXPECT_FALSE(ledger.IsUseless(hold));
  ledger.NoteUseful(hold);
  clock_.Advance(HoldLedger::kUsefulWindow - 1);
  EXPECT_FALSE(ledger.IsUseless(hold));
  clock_.Advance(1);
  EXPECT_TRUE(ledger.IsUseless(hold));
}

// What a request makes of its spare units stays in its hold until it hands them on, then leaves it:
// a unit is never counted by the hold and by the resource at once.
TEST_F(HoldLedgerTest, AUnitHandedOnLeavesTheHold) {
  HoldLedger ledger;
  const HoldLedger::HoldId hold = ledger.Open(Key(Alone(1)));
  ledger.AddSpare(hold, 100);
  EXPECT_EQ(ledger.UseSpare(hold, 30), 30u);
  EXPECT_EQ(ledger.Total(), 100u);
  EXPECT_EQ(ledger.LowerFixed(hold, 30), 30u);
  EXPECT_EQ(ledger.Total(), 70u);
  EXPECT_EQ(ledger.HeldBy(Key(Alone(1))), 70u);
  ledger.Close(hold);
  EXPECT_EQ(ledger.Total(), 0u);
  EXPECT_EQ(ledger.HeldBy(Key(Alone(1))), 0u);
}

}  // namespace
