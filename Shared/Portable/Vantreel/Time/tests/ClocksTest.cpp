#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScopedEnvironment.h"

namespace {

TEST(ClocksTest, CurrentTimeDropsTheFractionOfASecond) {
  const struct {
    std::int64_t wallClock;
    Time expected;
  } cases[] = {
      {1'234'567, 1'000'000},
      {1'999'999, 1'000'000},
      {2'000'000, 2'000'000},
      {-1, -1'000'000},  // before 1970 the fraction is dropped towards the past too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wallClock);
    FakeClock clock(c.wallClock);
    const ScopedClock installed(clock);
    EXPECT_EQ(CurrentTime(), c.expected);
  }
  const Time now = CurrentTime();
  EXPECT_EQ(now % 1'000'000, 0);
  EXPECT_GT(now, Time(1'600'000'000) * 1'000'000);  // the system clock, after September 2020
}

TEST(ClocksTest, MonotonicClockNeverGoesBack) {
  std::int64_t previous = MonotonicMicroseconds();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t next = MonotonicMicroseconds();
    ASSERT_GE(next, previous);
    previous = next;
  }
}

// The system's clock: a deadline that has passed polls at once, a sleep lasts at least its time on
// the monotonic clock, and deadlines never overflow.
TEST(ClocksTest, SystemClockWaitsForItsDeadlines) {
  Clock& clock = Clock::System();
  const std::int64_t start = clock.MonotonicMicroseconds();
  EXPECT_EQ(clock.PollUntil(nullptr, 0, start - 1), 0);
  clock.Sleep(2'000);
  EXPECT_GE(clock.MonotonicMicroseconds() - start, 2'000);
  const std::int64_t now = clock.MonotonicMicroseconds();
  EXPECT_GE(clock.DeadlineAfter(-5), now);
  const std::int64_t immediate = clock.DeadlineAfter(0);
  EXPECT_LE(immediate, clock.MonotonicMicroseconds());
  EXPECT_EQ(clock.DeadlineAfter(kNoTimeLimit), Clock::kNoDeadline);
  EXPECT_EQ(clock.DeadlineAfter(kNoTimeLimit - 1), Clock::kNoDeadline);
  EXPECT_EQ(&CurrentClock(), &clock);
}

// An epoll wait on either clock: nothing ready ends at the deadline and not before, a ready
// descriptor ends it at once with its event, whatever the deadline.
TEST(ClocksTest, EpollWaitsEndAtTheDeadlineOrTheEvent) {
  struct Descriptors {
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Descriptors() {
      ::close(epoll);
      ::close(event);
    }
  } open;
  epoll_event watched{};
  watched.events = EPOLLIN;
  watched.data.fd = open.event;
  ASSERT_EQ(::epoll_ctl(open.epoll, EPOLL_CTL_ADD, open.event, &watched), 0);
  epoll_event found[2];
  FakeClock fake;
  fake.SetAdvanceOnWait(true);
  for (Clock* clock : {&Clock::System(), static_cast<Clock*>(&fake)}) {
    SCOPED_TRACE(clock == &fake ? "fake" : "system");
    const std::int64_t deadline = clock->MonotonicMicroseconds() + 2'000;
    EXPECT_EQ(clock->EpollUntil(open.epoll, found, 2, deadline), 0);
    EXPECT_GE(clock->MonotonicMicroseconds(), deadline);
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(open.event, &one, sizeof one), 8);
    EXPECT_EQ(clock->EpollUntil(open.epoll, found, 2, Clock::kNoDeadline), 1);
    EXPECT_EQ(found[0].data.fd, open.event);
    std::uint64_t count = 0;
    ASSERT_EQ(::read(open.event, &count, sizeof count), 8);
  }
}

// A change of TZ in the running process is seen at once.
TEST(ClocksTest, UTCOffsetFollowsAChangeOfZone) {
  UTCOffset india;
  UTCOffset westOfUTC;
  {
    const ScopedEnvironment zone("TZ", "IST-5:30");
    india = GetUTCOffsetMicroseconds();
  }
  {
    const ScopedEnvironment zone("TZ", "UTC+5");
    westOfUTC = GetUTCOffsetMicroseconds();
  }
  EXPECT_EQ(india.Seconds(), 19'800);
  EXPECT_EQ(india.Microseconds(), 19'800'000'000);
  EXPECT_EQ(westOfUTC.Seconds(), -18'000);
  EXPECT_EQ(westOfUTC.Microseconds(), -18'000'000'000);
}

}  // namespace
