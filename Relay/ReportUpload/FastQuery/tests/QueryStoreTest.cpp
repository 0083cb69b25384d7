#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Relay/ReportUpload/FastQuery/QueryStore.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

constexpr std::int64_t kMinute = kMicrosecondsPerMinute;

FastQuery Question(std::uint32_t id, std::string body) {
  FastQuery query;
  query.queryId = id;
  query.queryBody = CopiedUString<UTF8>(UText<UTF8>(body.data(), body.data() + body.size()));
  return query;
}

void SetQuerySetting(const char* variable, std::int32_t number) {
  ASSERT_TRUE(WriteConfigurationNumber(kClientSettings, "VYDRelay", "Query", variable, number));
}

// A store of the test's own on a fake wall clock.
struct QueryStoreTest : ::testing::Test {
  // The ids stored in `in`, in order.
  static std::vector<std::uint32_t> Stored(QueryStore& in, std::uint32_t upTo = 16) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 0; id <= upTo; ++id) {
      if (!in.Find(id).Text().IsEmpty()) {
        ids.push_back(id);
      }
    }
    return ids;
  }
  // Stores the question in `in` as if it came `age` microseconds ago.
  void AddAged(QueryStore& in, std::uint32_t id, std::int64_t age) {
    clock.Advance(-age);
    ASSERT_TRUE(in.Add(Question(id, "q" + std::to_string(id))));
    clock.Advance(age);
  }

  ScratchDirectory scratch;
  FakeClock clock;
  ScopedClock installed{clock};
  QueryStore store;
};

// Under the default 100 MB, a third question of 40 MB pushes out the smallest id.
TEST_F(QueryStoreTest, AQuestionOverTheLimitPushesOutTheSmallestIds) {
  const std::string fortyMB(40u << 20, 'x');
  for (std::uint32_t id : {5u, 7u, 9u}) {
    EXPECT_TRUE(store.Add(Question(id, fortyMB)));
  }
  EXPECT_EQ(Stored(store), (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(store.TotalBytes(), 80u << 20);
}

// A repeated id keeps the first text; a text over the limit is not stored; a limit of 4096 MB is
// 4 GiB (not 0 as 32 bits would make it).
TEST_F(QueryStoreTest, RepeatsAndOversizedTextsAreRefused) {
  EXPECT_TRUE(store.Add(Question(12, "first")));
  EXPECT_FALSE(store.Add(Question(12, "second")));
  EXPECT_EQ(store.Find(12).Text().StdString(), "first");

  SetQuerySetting("MemoryLimit", 1);
  EXPECT_FALSE(store.Add(Question(13, std::string((1u << 20) + 1, 'x'))));
  EXPECT_EQ(store.Find(13).Text().StdString(), "");

  SetQuerySetting("MemoryLimit", 4096);
  EXPECT_EQ(QueryMemoryLimit(), 4096ull << 20);
  EXPECT_TRUE(store.Add(Question(14, std::string(1u << 20, 'x'))));
  EXPECT_EQ(store.TotalBytes(), (1u << 20) + 5);
}

// The store keeps the run of largest ids stored after the cutoff; everything below the first one
// that fails goes, however recent.
TEST_F(QueryStoreTest, RemoveExpiredDropsEverythingBelowTheFirstOldQuestion) {
  struct Case {
    const char* name;
    std::int64_t ages[3];
    std::vector<std::uint32_t> left;
  };
  const Case cases[] = {
      {"OldestIsSmallest", {120 * kMinute, 10 * kMinute, kMinute}, {2, 3}},
      {"OldInTheMiddle", {kMinute, 120 * kMinute, kMinute}, {3}},
      {"NoneOld", {kMinute, kMinute, kMinute}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryStore fresh;
    for (std::uint32_t id = 1; id <= 3; ++id) {
      AddAged(fresh, id, c.ages[id - 1]);
    }
    fresh.RemoveExpired(CurrentTime() - 60 * kMinute, 100u << 20);
    EXPECT_EQ(Stored(fresh), c.left);
  }
  // The diagnostics page's emptying: everything from the largest non-empty text down.
  for (std::uint32_t id = 1; id <= 3; ++id) {
    AddAged(store, id, kMinute);
  }
  store.RemoveExpired(std::numeric_limits<Time>::min(), 0);
  EXPECT_EQ(Stored(store), std::vector<std::uint32_t>{});
  EXPECT_EQ(store.TotalBytes(), 0u);
}

// "RemovalTask" runs every 10 minutes by default (its setting in minutes) and removes by MinTime,
// both read at the run.
TEST_F(QueryStoreTest, TheRemovalTaskRunsEveryTenMinutesAndRemovesByMinTime) {
  FakeClock schedulerClock;
  const std::int64_t start = schedulerClock.MonotonicMicroseconds();
  TaskScheduler scheduler(schedulerClock);
  ScheduleRemovalTask(scheduler, store);
  scheduler.Start();
  EXPECT_EQ(schedulerClock.WaitUntilWaiting(), start + 10 * kMinute);

  AddAged(store, 1, 30 * kMinute);
  AddAged(store, 2, kMinute);
  SetQuerySetting("MinTime", 20);
  SetQuerySetting("RemovalTask", 2);
  schedulerClock.RunNext();
  EXPECT_EQ(schedulerClock.WaitUntilWaiting(), start + 12 * kMinute);
  EXPECT_EQ(Stored(store), std::vector<std::uint32_t>{2});
  scheduler.Stop();
}

}  // namespace
