#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "tests/fakes/SocketTestSupport.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

namespace {

constexpr std::int64_t kSlice = 250'000;

int attempts = 0;
int succeedAt = 0;  // the attempt that succeeds; 0 never

std::int32_t CountedAttempt() {
  ++attempts;
  return attempts == succeedAt ? 0 : ECONNREFUSED;
}

// Starts on a clock that moves to every wait's end at once, with the counted attempt.
struct SocketSystemTest : ::testing::Test {
  SocketSystemTest() {
    attempts = 0;
    succeedAt = 0;
    clock.SetAdvanceOnWait(true);
  }
  static bool Start(std::int32_t retries, std::int32_t intervalMilliseconds,
                    const std::function<bool()>& stopTest) {
    return StartSocketSystem(retries, intervalMilliseconds, stopTest, &CountedAttempt);
  }
  FakeClock clock;
  const ScopedClock installed{clock};
};

// 24 retries are 25 attempts with a wait of the interval, in slices of 250 ms, between two of
// them; after the last failure the status is Error with the attempt's code.
TEST_F(SocketSystemTest, RetriesAfterWaitsInSlicesAndReportsTheLastError) {
  int stopTests = 0;
  EXPECT_FALSE(Start(24, 5000, [&] {
    ++stopTests;
    return false;
  }));
  EXPECT_EQ(attempts, 25);
  EXPECT_EQ(clock.WaitLengths(), std::vector<std::int64_t>(24 * 20, kSlice));
  EXPECT_EQ(stopTests, 24 * 20);
  EXPECT_EQ(SocketSystemStatusText(), UText<UTF8>("Error with error code 111"));
  EXPECT_FALSE(SocketSystem::Instance().IsStarted());
}

TEST_F(SocketSystemTest, ALastSliceShorterThanAQuarterSecondWaitsOnlyTheRest) {
  EXPECT_FALSE(Start(1, 600, [] { return false; }));
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(clock.WaitLengths(), (std::vector<std::int64_t>{kSlice, kSlice, 100'000}));
}

// The stop test is asked before each slice; a stop ends the start at once with status Stopped.
TEST_F(SocketSystemTest, AStopDuringTheWaitsEndsTheStart) {
  int stopTests = 0;
  EXPECT_FALSE(Start(24, 5000, [&] { return ++stopTests == 23; }));
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(clock.WaitLengths().size(), 22u);
  EXPECT_EQ(SocketSystemStatusText(), UText<UTF8>("Stopped with error code 111"));
}

TEST_F(SocketSystemTest, ASuccessfulAttemptEndsTheRetriesAndEmptiesTheStatus) {
  succeedAt = 3;
  EXPECT_TRUE(Start(24, 5000, [] { return false; }));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(clock.WaitLengths().size(), 40u);
  EXPECT_EQ(SocketSystemStatusText(), UText<UTF8>(""));
  EXPECT_TRUE(SocketSystem::Instance().IsStarted());

  // A later failing start is reported again.
  attempts = 0;
  succeedAt = 0;
  EXPECT_FALSE(Start(0, 5000, [] { return false; }));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(SocketSystemStatusText(), UText<UTF8>("Error with error code 111"));
}

// Whatever the attempts gave (a stop included), the start takes the census; dual stack needs a
// start that succeeded and both families.
TEST_F(SocketSystemTest, EveryStartTakesTheCensusAndDecidesDualStack) {
  EXPECT_FALSE(SocketSystem::Instance().Start(1, 5000, [] { return true; }, &CountedAttempt,
                                              &CensusWithoutIPv6));
  EXPECT_EQ(SocketSystemStatusText(), UText<UTF8>("Stopped with error code 111"));
  EXPECT_EQ(SocketSystem::Instance().ProtocolCount(AF_INET, IPPROTO_TCP, SOCK_STREAM), 1);
  EXPECT_EQ(SocketSystem::Instance().ProtocolCount(AF_INET6, IPPROTO_TCP, SOCK_STREAM), 0);
  EXPECT_FALSE(IsDualStack());

  succeedAt = attempts + 1;
  EXPECT_TRUE(SocketSystem::Instance().Start(0, 5000, [] { return false; }, &CountedAttempt,
                                             &CensusWithoutIPv6));
  EXPECT_FALSE(IsDualStack());
  SocketSystem::Instance().CountProtocols();
  const bool hasIPv6 = CountSocketProtocols().HasIPv6();
  EXPECT_EQ(IsDualStack(), hasIPv6);
  EXPECT_EQ(SocketSystem::Instance().ProtocolCount(AF_INET6, IPPROTO_UDP, SOCK_DGRAM),
            hasIPv6 ? 1 : 0);
}

// Linux needs no start-up: the layer's own attempt succeeds at once.
TEST(SocketSystemOwnAttemptTest, StartsAtOnce) {
  EXPECT_TRUE(StartSocketSystem(24, 5000, [] { return true; }));
  EXPECT_EQ(SocketSystemStatusText(), UText<UTF8>(""));
}

}  // namespace
