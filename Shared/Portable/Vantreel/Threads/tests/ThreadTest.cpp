/*
 * Covers the life of a thread: starting it, running its body, its exit handlers and thread-local
 * deletions, then joining or detaching it. Bodies are lambdas wrapped as callables, and a counter
 * of deletions shows when a thread-local value goes. A fake makes a start fail on demand, and the
 * log shows failures of detached functions. Results written by a joined thread are read only after
 * its join.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"
#include "Shared/Portable/Vantreel/Threads/ThreadExitHandlers.h"
#include "Shared/Portable/Vantreel/Threads/ThreadLocalPtr.h"
#include "tests/fakes/FaultyThreads.h"
#include "tests/fakes/LogRecorder.h"

namespace {

// A value that counts its deletions.
struct Tracked {
  explicit Tracked(std::atomic<int>& deletions) : deletions_(deletions) {}
  ~Tracked() { ++deletions_; }
  // The counter is held by reference and must outlive the value, including one that is deleted as
  // its thread ends.
  std::atomic<int>& deletions_;
};

template <class F>
class Body : public Callable<> {
 public:
  explicit Body(F function) : function_(function) {}
  void Run() override { function_(); }

 private:
  F function_;
};

// The threads whose exit handlers ran. Threads of other tests (detached ones, workers) end at
// any time in the same process, so a test looks for its own thread among them.
std::mutex endedLock;
std::set<long> endedThreads;
void RecordEndingThread() {
  const std::lock_guard<std::mutex> hold(endedLock);
  endedThreads.insert(syscall(SYS_gettid));
}
bool ExitHandlerRanOn(long thread) {
  const std::lock_guard<std::mutex> hold(endedLock);
  return endedThreads.count(thread) != 0;
}

TEST(ThreadTest, ThreadRunsItsBodyThenTheExitHandlersAndIsJoinedByItsOwner) {
  // A static initialiser runs once per process, so repeating the test does not register the
  // handler again; the comma expression gives the call a value to store.
  static const bool registered = (RegisterThreadExitHandler(&RecordEndingThread), true);
  ASSERT_TRUE(registered);
  static ThreadLocalPtr<Tracked> slot;
  std::atomic<int> deletions{0};
  long bodyThread = 0;
  bool deletedBeforeEnd = true;
  auto run = [&] {
    bodyThread = syscall(SYS_gettid);
    {
      const std::lock_guard<std::mutex> hold(endedLock);
      endedThreads.erase(bodyThread);  // an earlier thread may have had the same id
    }
    slot.Reset(new Tracked(deletions));
    // Read while the body still runs: the value must survive until the thread ends, so the count
    // has to be 0 here.
    deletedBeforeEnd = deletions != 0;
  };
  Body<decltype(run)> body(run);
  { const Thread thread = StartThread(body); }
  EXPECT_NE(bodyThread, syscall(SYS_gettid));
  EXPECT_TRUE(ExitHandlerRanOn(bodyThread));  // the handler ran on the ending thread
  EXPECT_FALSE(deletedBeforeEnd);
  EXPECT_EQ(deletions, 1);  // the thread-local value was deleted as the thread ended
}

TEST(ThreadTest, TryJoinAnswersAtOnceWhileTheThreadRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto run = [released] { released.wait(); };
  Body<decltype(run)> body(run);
  const NativeThreadHandle thread = CreateThreadForCallable(body);
  // The thread cannot have ended, since its body waits for a release not yet given; the answer is
  // false whatever the timing.
  EXPECT_FALSE(TryJoinThread(thread));
  release.set_value();
  // The thread needs a moment to end after its release. The loop stops at the first success, which
  // has joined the thread, so the handle is not joined twice.
  while (!TryJoinThread(thread)) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(TryJoinThread(kNoThread));
}

TEST(ThreadTest, RefusedStartRaisesThreadErrorAndRunsNothing) {
  std::atomic<bool> ran{false};
  auto run = [&] { ran = true; };
  Body<decltype(run)> body(run);
  {
    const RefusedThreadStart refused(EAGAIN);
    try {
      const Thread thread(body);
      FAIL() << "the thread started";
    } catch (const WindowsPlatform::ThreadError& error) {
      EXPECT_EQ(error.ErrorNumber(), static_cast<std::uint32_t>(EAGAIN));
    }
  }
  // The first refusal was used up by the Thread above, so the detached start needs its own.
  const RefusedThreadStart refused(EAGAIN);
  EXPECT_THROW(
      RunOnDetachedThread([](void* flag) { *static_cast<std::atomic<bool>*>(flag) = true; }, &ran),
      ThreadPoolError);
  const Thread later(body);  // only the next start fails
  EXPECT_EQ(later.IsEmpty(), false);
}

TEST(ThreadTest, ExceptionLeavingABodyEndsTheProcess) {
  // This style runs the test binary afresh for the child instead of continuing after a bare fork,
  // which matters in a process where other tests may have left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto run = [] { throw std::runtime_error("escaped"); };
        Body<decltype(run)> body(run);
        const Thread thread(body);
      },
      "terminate");
}

TEST(ThreadTest, DetachedFunctionsRunAndTheirFailuresAreLogged) {
  // Nothing can join a detached thread, so the test waits on the future for the first function and
  // on the log line for the second.
  const LogRecorder log;
  std::promise<long> ranOn;
  RunOnDetachedThread(
      [](void* promise) {
        static_cast<std::promise<long>*>(promise)->set_value(syscall(SYS_gettid));
      },
      &ranOn);
  EXPECT_NE(ranOn.get_future().get(), syscall(SYS_gettid));
  RunOnDetachedThread([](void*) { throw std::runtime_error("detached boom"); }, nullptr);
  EXPECT_TRUE(
      log.WaitForLineContaining("critical: Detached thread function failed: detached boom"));
}

TEST(ThreadTest, ThreadLocalValuesBelongToTheirThread) {
  std::atomic<int> deletions{0};
  {
    ThreadLocalPtr<Tracked> slot;
    Tracked* const mine = new Tracked(deletions);
    slot.Reset(mine);
    slot.Reset(mine);  // the same value again: kept
    EXPECT_EQ(deletions, 0);
    std::thread other([&] {
      EXPECT_EQ(slot.Get(), nullptr);
      slot.Reset(new Tracked(deletions));  // deleted when this thread ends
    });
    other.join();
    // The other thread's value alone is gone: its end took the count from 0 to 1 and left this
    // thread's value in place.
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(slot.Get(), mine);
    // Replacing the value deletes the old one, taking the count from 1 to 2; the pointer in mine
    // must not be used from here on.
    slot.Reset(new Tracked(deletions));
    EXPECT_EQ(deletions, 2);
  }
  EXPECT_EQ(deletions, 3);  // the destroying thread's value goes with the slot
}

}  // namespace
