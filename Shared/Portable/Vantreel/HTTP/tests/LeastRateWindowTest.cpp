#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/LeastRateWindow.h"

namespace {

// One look at a window of a kilobyte a second over 10 s (10,240 bytes): time waited since the last
// look, the other side's count now, and what the judge says then.
struct Look {
  std::int64_t waited;
  std::uint64_t moved;
  bool kept;
};

struct WindowCase {
  const char* name;
  std::uint64_t begin;
  std::vector<Look> looks;
};

const WindowCase kCases[] = {
    // Judged only at the end of the window, however little moved before.
    {"NothingIsJudgedBeforeTheEnd", 0, {{9'999'999, 0, true}}},
    {"TheNeededBytesKeepIt", 0, {{10'000'000, 10'240, true}}},
    {"OneByteShortEndsIt", 0, {{10'000'000, 10'239, false}}},
    // The count is the other side's from the window's start on, not from zero.
    {"TheCountIsTakenFromTheBeginning", 50'000, {{10'000'000, 60'239, false}}},
    // Bytes moved while no time counted (a throttle's hold) count all the same.
    {"BytesMovedWhileTimeStoodCount", 0, {{0, 10'240, true}, {10'000'000, 10'240, true}}},
    // A kept window begins anew at the count it was judged with.
    {"AKeptWindowBeginsAnew", 0, {{10'000'000, 1'000'000, true}, {10'000'000, 1'010'239, false}}},
    // Time waited in pieces adds up; a short window stays over and is judged again at once.
    {"PiecesAddUpAndAShortWindowStaysOver",
     0,
     {{4'000'000, 0, true}, {6'000'000, 5'000, false}, {0, 10'240, true}, {1, 10'240, true}}},
    // A wait longer than any window counts as one whole window, never past it.
    {"AHugeWaitIsOneWindow",
     0,
     {{std::numeric_limits<std::int64_t>::max(), 10'240, true},
      {std::numeric_limits<std::int64_t>::max(), 20'480, true}}},
};

TEST(LeastRateWindowTest, EachWindowIsJudgedByWhatTheOtherSideMovedInIt) {
  for (const WindowCase& c : kCases) {
    SCOPED_TRACE(c.name);
    LeastRateWindow window(kLeastBytesPerSecond, kServerLeastRateWindow);
    window.Begin(c.begin);
    for (const Look& look : c.looks) {
      window.Count(look.waited);
      EXPECT_EQ(window.Judge(look.moved), look.kept);
      EXPECT_GE(window.Left(), 0);
      EXPECT_LE(window.Left(), kServerLeastRateWindow);
    }
  }
}

// With a credit, what a window brought beyond its need pays for later windows that bring less, up
// to the most credit, and a window falls short once its bytes and the credit miss the need.
TEST(LeastRateWindowTest, ACreditCarriesTheSurplusUpToItsBound) {
  const struct {
    const char* name;
    std::uint64_t mostCredit;
    std::vector<Look> looks;
  } cases[] = {
      // 50,000 bytes at the start: 39,760 carried, which pays for three empty windows, not four.
      {"AFastStartPaysForEmptyWindows",
       1 << 20,
       {{10'000'000, 50'000, true},
        {10'000'000, 50'000, true},
        {10'000'000, 50'000, true},
        {10'000'000, 50'000, true},
        {10'000'000, 50'000, false}}},
      // Without a credit the empty window after the fast start falls short at once.
      {"WithoutACreditEachWindowStandsAlone",
       0,
       {{10'000'000, 50'000, true}, {10'000'000, 50'000, false}}},
      // The bound keeps only 20,000 of the surplus: one empty window more, not four.
      {"TheBoundLimitsWhatIsCarried",
       20'000,
       {{10'000'000, 1'000'000, true},
        {10'000'000, 1'000'000, true},
        {10'000'000, 1'000'000, false}}},
      // A trickle of 5,000 a window eats 5,240 of the credit each time.
      {"ATrickleEatsTheCredit",
       1 << 20,
       {{10'000'000, 20'480, true}, {10'000'000, 25'480, true}, {10'000'000, 30'480, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeastRateWindow window(kLeastBytesPerSecond, kServerLeastRateWindow, c.mostCredit);
    window.Begin(0);
    for (const Look& look : c.looks) {
      window.Count(look.waited);
      EXPECT_EQ(window.Judge(look.moved), look.kept);
      EXPECT_LE(window.Credit(), c.mostCredit);
    }
  }
}

// A credit limited to nothing leaves the next window on its own; lifted again, surplus is carried
// again (a request's bursts of acknowledgement, then its answer, then a redirect's next request).
TEST(LeastRateWindowTest, ALimitedCreditCarriesNoMoreThanItsNewBound) {
  LeastRateWindow window(kLeastBytesPerSecond, kServerLeastRateWindow, 1 << 20);
  window.Begin(0);
  window.Count(kServerLeastRateWindow);
  ASSERT_TRUE(window.Judge(50'000));
  EXPECT_EQ(window.Credit(), 39'760u);
  window.LimitCredit(0);
  EXPECT_EQ(window.Credit(), 0u);
  window.Count(kServerLeastRateWindow);
  EXPECT_FALSE(window.Judge(50'000));
  EXPECT_TRUE(window.Judge(100'000));
  window.LimitCredit(1 << 20);
  window.Count(kServerLeastRateWindow);
  ASSERT_TRUE(window.Judge(150'000));
  EXPECT_EQ(window.Credit(), 39'760u);
}

// The time left tells the caller when to look again: all of it in a new window, none once over.
TEST(LeastRateWindowTest, TheTimeLeftIsWhatTheWindowStillWaits) {
  LeastRateWindow window(kLeastBytesPerSecond, 30'000'000);
  window.Begin(0);
  EXPECT_EQ(window.Needed(), 30'720u);
  window.Count(-5);
  EXPECT_EQ(window.Left(), 30'000'000);
  window.Count(29'000'000);
  EXPECT_EQ(window.Left(), 1'000'000);
  EXPECT_FALSE(window.IsOver());
  window.Count(2'000'000);
  EXPECT_TRUE(window.IsOver());
  EXPECT_EQ(window.Left(), 0);
  EXPECT_EQ(window.MovedSince(40'000), 40'000u);
  EXPECT_TRUE(window.Judge(40'000));
  EXPECT_EQ(window.Left(), 30'000'000);
  EXPECT_EQ(window.MovedSince(40'000), 0u);
}

}  // namespace
