#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

constexpr std::int64_t kSecond = kMicrosecondsPerSecond;

// Waits end only when the clock reaches them: an advance short of a deadline wakes nobody, and
// one advance wakes every wait it passes.
TEST(FakeClockTest, AdvanceWakesExactlyTheWaitsItReaches) {
  FakeClock clock;
  const std::int64_t start = clock.MonotonicMicroseconds();
  auto early = std::async(std::launch::async, [&] { clock.SleepUntil(start + 5 * kSecond); });
  auto late = std::async(std::launch::async, [&] { clock.SleepUntil(start + 9 * kSecond); });
  ASSERT_TRUE(clock.WaitForWaiters(2));
  EXPECT_EQ(clock.WaitUntilWaiting(), start + 5 * kSecond);
  clock.Advance(5 * kSecond - 1);
  EXPECT_EQ(clock.Waiters(), 2u);
  clock.Advance(1);
  early.get();
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.RunNext();
  late.get();
  EXPECT_EQ(clock.MonotonicMicroseconds(), start + 9 * kSecond);
  std::vector<std::int64_t> lengths = clock.WaitLengths();
  std::sort(lengths.begin(), lengths.end());  // the two threads began in either order
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{5 * kSecond, 9 * kSecond}));
}

// A ready descriptor ends a wait without any advance; a deadline that has passed only polls.
TEST(FakeClockTest, ReadyDescriptorsEndWaitsAtOnce) {
  FakeClock clock;
  Event event;
  auto waited = std::async(std::launch::async, [&] {
    return event.WaitUntil(clock.MonotonicMicroseconds() + kSecond, clock);
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  event.Set();
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_TRUE(event.WaitUntil(clock.MonotonicMicroseconds(), clock));
  event.Reset();
  EXPECT_FALSE(event.WaitUntil(clock.MonotonicMicroseconds() - 1, clock));
}

// Installed, the fake is every component's clock; with advance on wait, pauses pass at once and
// the clock shows the time they took.
TEST(FakeClockTest, InstalledClockServesTheProcessAndAdvancesOnWait) {
  FakeClock clock(100 * kSecond + 250'000, 7 * kSecond);
  {
    const ScopedClock installed(clock);
    clock.SetAdvanceOnWait(true);
    std::vector<std::size_t> seen;
    clock.OnWait([&](std::size_t waits) { seen.push_back(waits); });
    EXPECT_EQ(CurrentTime(), 100 * kSecond);
    Event never;
    EXPECT_FALSE(never.Wait(3 * kSecond));
    CurrentClock().Sleep(kSecond);
    EXPECT_EQ(MonotonicMicroseconds(), 11 * kSecond);
    EXPECT_EQ(CurrentTime(), 104 * kSecond);
    EXPECT_EQ(clock.WaitLengths(), (std::vector<std::int64_t>{3 * kSecond, kSecond}));
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
  }
  EXPECT_EQ(&CurrentClock(), &Clock::System());
}

}  // namespace
