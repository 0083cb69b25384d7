/*
 * Checks that a ThreadGroup owns both its threads and their bodies: ended threads can be reaped
 * around running ones, a refused start leaves the list as it was, and joining happens on request
 * or in the destructor. Bodies report their deletion through flags in the test, while a promise
 * holds chosen threads running until the test lets them go. Failures inside a thread's function
 * are observed through the log.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "tests/fakes/FaultyThreads.h"
#include "tests/fakes/LogRecorder.h"

namespace {

// A body that waits for its release (when it has one) and reports its deletion.
class TrackedBody : public Callable<> {
 public:
  TrackedBody(std::shared_future<void> release, std::atomic<bool>& deleted)
      : release_(std::move(release)), deleted_(deleted) {}
  // The flag belongs to the test, so it must be declared before the group, which is then destroyed
  // first.
  ~TrackedBody() override { deleted_ = true; }
  void Run() override {
    // A default-constructed future has no state to wait on; a body given one returns at once.
    if (release_.valid()) {
      release_.wait();
    }
  }

 private:
  std::shared_future<void> release_;
  std::atomic<bool>& deleted_;
};

// Reaps until the group holds `count` threads; false after 10 s.
bool ReapUntil(ThreadGroup& group, std::size_t count) {
  Clock& clock = Clock::System();
  // The deadline is in microseconds: 10'000'000 is 10 s.
  const std::int64_t deadline = clock.DeadlineAfter(10'000'000);
  for (;;) {
    group.ReapFinished();
    if (group.Count() == count) {
      return true;
    }
    if (clock.MonotonicMicroseconds() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
}

TEST(ThreadGroupTest, ReapFinishedRemovesEndedThreadsWhereverTheyStand) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> deleted[3] = {false, false, false};
  ThreadGroup group;
  group.Add(std::make_unique<TrackedBody>(std::shared_future<void>(), deleted[0]));
  // The held thread stands between two that end, so reaping has to remove entries on both sides of
  // it and keep the middle one.
  group.Add(std::make_unique<TrackedBody>(released, deleted[1]));
  group.Add(std::make_unique<TrackedBody>(std::shared_future<void>(), deleted[2]));
  ASSERT_TRUE(ReapUntil(group, 1));
  EXPECT_TRUE(deleted[0]);
  EXPECT_FALSE(deleted[1]);
  EXPECT_TRUE(deleted[2]);
  release.set_value();
  ASSERT_TRUE(ReapUntil(group, 0));
  EXPECT_TRUE(deleted[1]);
}

TEST(ThreadGroupTest, AddWhoseStartFailsDeletesTheBodyAndKeepsTheList) {
  std::promise<void> release;
  std::atomic<bool> runningDeleted{false};
  std::atomic<bool> refusedDeleted{false};
  ThreadGroup group;
  group.Add(std::make_unique<TrackedBody>(release.get_future().share(), runningDeleted));
  // Armed only after the first Add, so that thread starts and the next one is refused.
  const RefusedThreadStart refused(EAGAIN);
  EXPECT_THROW(group.Add(std::make_unique<TrackedBody>(std::shared_future<void>(), refusedDeleted)),
               WindowsPlatform::ThreadError);
  EXPECT_TRUE(refusedDeleted);
  EXPECT_EQ(group.Count(), 1u);
  // The release must come before JoinAll, which would otherwise wait forever for the blocked body.
  release.set_value();
  group.JoinAll();
  EXPECT_EQ(group.Count(), 0u);
  EXPECT_TRUE(runningDeleted);
}

TEST(ThreadGroupTest, FailingFunctionEndsOnlyItsThreadAndIsLogged) {
  const LogRecorder log;
  std::atomic<int> laterRuns{0};
  ThreadGroup group;
  group.RunFunction([] { throw std::runtime_error("function boom"); });
  group.RunFunction(std::function<void()>());
  group.JoinAll();
  // Starting another function after both failures were joined shows that the group is still
  // usable.
  group.RunFunction([&] { ++laterRuns; });
  group.JoinAll();
  EXPECT_EQ(laterRuns, 1);
  EXPECT_TRUE(log.WaitForLineContaining("critical: Thread function failed: function boom"));
  EXPECT_TRUE(
      log.WaitForLineContaining("critical: Thread function failed: call to empty boost::function"));
}

TEST(ThreadGroupTest, GroupThreadsHaveSmallStacksAndTheDestructorJoinsThem) {
  std::atomic<std::size_t> stackBytes{0};
  std::atomic<bool> finished{false};
  {
    // The inner scope makes the destructor run before the checks, so they read values the thread
    // has finished writing.
    ThreadGroup group;
    group.RunFunction([&] {
      pthread_attr_t attributes;
      pthread_getattr_np(pthread_self(), &attributes);
      std::size_t size = 0;
      pthread_attr_getstacksize(&attributes, &size);
      pthread_attr_destroy(&attributes);
      stackBytes = size;
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(stackBytes, 256u * 1024u);
}

}  // namespace
