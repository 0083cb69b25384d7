#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

ClientAddressKey Address(int n) {
  return ClientAddressKey::Of(IPAddress::Parse("192.0.2." + std::to_string(n)));
}

class HoldLedgerTest : public testing::Test {
 protected:
  // A hold of `address` with `spare` spare units, opened now.
  HoldLedger::HoldId Hold(int address, std::uint64_t spare, std::uint64_t fixed = 0) {
    const HoldLedger::HoldId hold = ledger_.Open(Address(address));
    ledger_.AddSpare(hold, spare);
    ledger_.AddFixed(hold, fixed);
    return hold;
  }

  FakeClock clock_;
  ScopedClock installed_{clock_};
  HoldLedger ledger_;
};

// What a request makes of its spare units stays in its hold until it hands them on, then leaves it:
// a unit is never counted by the hold and by the resource at once.
TEST_F(HoldLedgerTest, AUnitHandedOnLeavesTheHold) {
  const HoldLedger::HoldId hold = Hold(1, 100);
  EXPECT_EQ(ledger_.UseSpare(hold, 30), 30u);
  EXPECT_EQ(ledger_.Total(), 100u);
  EXPECT_EQ(ledger_.LowerFixed(hold, 30), 30u);
  EXPECT_EQ(ledger_.Total(), 70u);
  EXPECT_EQ(ledger_.HeldBy(Address(1)), 70u);
  ledger_.Close(hold);
  EXPECT_EQ(ledger_.Total(), 0u);
  EXPECT_EQ(ledger_.HeldBy(Address(1)), 0u);
}

// The take-back's choices, for an asker of address 9 that asks 10 units of a room of 100 that the
// holds fill.
struct TakeBackCase {
  const char* name;
  // The holds, oldest first: address, spare, fixed, and whether it did useful work just now.
  struct Held {
    int address;
    std::uint64_t spare;
    std::uint64_t fixed;
    bool active;
  };
  std::vector<Held> holds;
  std::uint64_t asked;
  // The indexes of the holds taken back; none when the asker is refused.
  std::vector<std::size_t> taken;
  bool admitted;
};

const TakeBackCase kTakeBackCases[] = {
    {"AnIdleHoldOfAnEqualHolderIsTaken",
     {{1, 10, 0, false}, {2, 10, 0, false}, {3, 0, 80, true}},
     10,
     {0},
     true},
    {"OnlyABiggerAddressLosesAHoldThatDoesUsefulWork",
     {{1, 10, 0, true}, {2, 10, 0, true}, {3, 10, 70, true}},
     10,
     {2},
     true},
    {"TheAddressHoldingTheMostGivesFirstItsHoldIdleLongest",
     {{1, 10, 0, true}, {1, 10, 0, false}, {1, 10, 40, true}, {2, 30, 0, false}},
     10,
     {1},
     true},
    {"OnlyWhatLetsTheAskerGoOnIsTaken",
     {{1, 5, 0, false}, {1, 5, 0, false}, {1, 5, 0, false}, {2, 5, 80, true}},
     10,
     {3, 0},
     true},
    {"NothingIsTakenWhenTheAskerCouldNotGoOn",
     {{1, 5, 0, false}, {2, 5, 0, false}, {3, 0, 90, true}},
     15,
     {},
     false},
    {"FixedUnitsAreNeverTaken",
     {{1, 0, 50, false}, {2, 0, 50, false}},
     10,
     {},
     false},
    {"TheAskersOwnHoldsAreNeverTaken",
     {{9, 50, 0, false}, {2, 10, 40, false}},
     10,
     {1},
     true},
};

TEST_F(HoldLedgerTest, TakesBackFromTheBiggestHolderWhateverItsSize) {
  for (const TakeBackCase& c : kTakeBackCases) {
    SCOPED_TRACE(c.name);
    HoldLedger ledger;
    std::vector<HoldLedger::HoldId> holds;
    for (const TakeBackCase::Held& held : c.holds) {
      const HoldLedger::HoldId hold = ledger.Open(Address(held.address));
      ledger.AddSpare(hold, held.spare);
      ledger.AddFixed(hold, held.fixed);
      holds.push_back(hold);
    }
    clock_.Advance(HoldLedger::kIdleGrace);
    for (std::size_t i = 0; i < holds.size(); ++i) {
      if (c.holds[i].active) {
        ledger.NoteUseful(holds[i]);
      }
    }
    std::vector<HoldLedger::HoldId> told;
    const bool admitted = ledger.MakeRoom(Address(9), c.asked, 100,
                                          [&](HoldLedger::HoldId hold, std::uint64_t) noexcept {
                                            told.push_back(hold);
                                          });
    EXPECT_EQ(admitted, c.admitted);
    std::vector<HoldLedger::HoldId> expected;
    for (const std::size_t index : c.taken) {
      expected.push_back(holds[index]);
    }
    EXPECT_EQ(told, expected);
    for (std::size_t i = 0; i < holds.size(); ++i) {
      const bool taken = std::find(c.taken.begin(), c.taken.end(), i) != c.taken.end();
      EXPECT_EQ(ledger.WasTakenBack(holds[i]), taken) << "hold " << i;
      EXPECT_EQ(ledger.Spare(holds[i]), taken ? 0 : c.holds[i].spare) << "hold " << i;
    }
  }
}

// Two equal holders both doing useful work, in a full room: neither takes the other's hold, so no
// hold moves back and forth; once one stops working, the other takes its hold.
TEST_F(HoldLedgerTest, EqualHoldersDoNotTradeHoldsWhileBothWork) {
  const HoldLedger::HoldId first = Hold(1, 50);
  const HoldLedger::HoldId second = Hold(2, 50);
  for (int round = 0; round < 3; ++round) {
    clock_.Advance(HoldLedger::kIdleGrace / 2);
    ledger_.NoteUseful(first);
    ledger_.NoteUseful(second);
    EXPECT_FALSE(ledger_.MakeRoom(Address(1), 10, 100));
    EXPECT_FALSE(ledger_.MakeRoom(Address(2), 10, 100));
  }
  clock_.Advance(HoldLedger::kIdleGrace);
  ledger_.NoteUseful(first);
  EXPECT_TRUE(ledger_.MakeRoom(Address(1), 10, 100));
  EXPECT_TRUE(ledger_.WasTakenBack(second));
  EXPECT_FALSE(ledger_.WasTakenBack(first));
}

// A hold taken back without giving its units back at once keeps them counted until its owner
// closes it, and is never taken twice.
TEST_F(HoldLedgerTest, AHoldTakenBackCountsUntilItsOwnerEnds) {
  const HoldLedger::HoldId hold = Hold(1, 60);
  clock_.Advance(HoldLedger::kIdleGrace);
  std::vector<HoldLedger::HoldId> victims;
  ASSERT_TRUE(ledger_.PlanTakeBack(Address(2), 50, 50, victims));
  ledger_.TakeBack(hold, false);
  EXPECT_EQ(ledger_.Total(), 60u);
  victims.clear();
  EXPECT_FALSE(ledger_.PlanTakeBack(Address(2), 50, 50, victims));
  EXPECT_TRUE(victims.empty());
  ledger_.Close(hold);
  EXPECT_EQ(ledger_.Total(), 0u);
}

// What cannot be taken back: anyone takes a unit while more than an eighth would stay free; within
// that eighth, never an address holding some that would then hold the most, even when it is alone.
TEST_F(HoldLedgerTest, TheReserveNeverGoesToTheAddressHoldingTheMost) {
  struct Case {
    const char* name;
    std::uint64_t first;   // held by address 1
    std::uint64_t second;  // held by address 2
    int asker;
    bool admitted;
  } const cases[] = {
      {"AnyoneWhileMoreThanTheReserveStaysFree", 50, 0, 1, true},
      {"NotTheAddressAloneInTheLastEighth", 70, 0, 1, false},
      {"AnotherAddressInTheLastEighth", 70, 0, 2, true},
      {"NotOneOfTwoEqualHoldersThatWouldPassTheOther", 35, 35, 1, false},
      {"ASmallerHolderUpToTheBiggest", 60, 10, 2, true},
      {"NobodyWhenNothingIsFree", 70, 10, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldLedger ledger;
    ledger.AddFixed(ledger.Open(Address(1)), c.first);
    ledger.AddFixed(ledger.Open(Address(2)), c.second);
    EXPECT_EQ(ledger.AdmitsWithinReserve(Address(c.asker), 1, 80), c.admitted);
  }
  // A resource of one unit serves one at a time.
  HoldLedger single;
  EXPECT_TRUE(single.AdmitsWithinReserve(Address(1), 1, 1));
  single.AddFixed(single.Open(Address(1)), 1);
  EXPECT_FALSE(single.AdmitsWithinReserve(Address(2), 1, 1));
}

// A hold is useless once it saw no useful work for the window; useful work starts it again.
TEST_F(HoldLedgerTest, AHoldWithoutUsefulWorkForTheWindowIsUseless) {
  const HoldLedger::HoldId hold = Hold(1, 10);
  clock_.Advance(HoldLedger::kUsefulWindow - 1);
  EXPECT_FALSE(ledger_.IsUseless(hold));
  ledger_.NoteUseful(hold);
  clock_.Advance(HoldLedger::kUsefulWindow - 1);
  EXPECT_FALSE(ledger_.IsUseless(hold));
  clock_.Advance(1);
  EXPECT_TRUE(ledger_.IsUseless(hold));
}

}  // namespace
