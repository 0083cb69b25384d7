#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "Shared/Portable/Vantreel/Threads/CriticalSectionHold.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Threads/ReferenceCounterPL.h"

namespace {

// Whether another thread finds the Mutex free (it leaves it again at once).
bool OtherThreadCanEnter(Mutex& mutex) {
  bool entered = false;
  std::thread other([&] { entered = CriticalSectionLock::TryEnter(mutex).IsHeld(); });
  other.join();
  return entered;
}

TEST(MutexTest, TryEnterGivesUpAtOnceOnAnotherThreadsLockAndReentersOwnLock) {
  Mutex mutex;
  {
    CriticalSectionLock held(mutex);
    EXPECT_FALSE(OtherThreadCanEnter(mutex));
    {
      const CriticalSectionLock again = CriticalSectionLock::TryEnter(mutex);
      EXPECT_TRUE(again.IsHeld());
    }
    EXPECT_FALSE(OtherThreadCanEnter(mutex));  // leaving the inner hold keeps the outer one
  }
  EXPECT_TRUE(OtherThreadCanEnter(mutex));
}

// An outer hold stays on throughout, so a holder that left once too often would free the Mutex
// while the outer hold still counts on it.
TEST(MutexTest, MovedLocksLeaveTheMutexExactlyOnce) {
  Mutex mutex;
  Mutex other;
  CriticalSectionLock outer(mutex);
  {
    CriticalSectionLock inner(mutex);
    CriticalSectionLock moved(std::move(inner));
    CriticalSectionLock assigned(other);
    assigned = std::move(moved);  // leaves `other`, takes over the inner hold
    EXPECT_FALSE(inner.IsHeld());
    EXPECT_FALSE(moved.IsHeld());
    EXPECT_TRUE(OtherThreadCanEnter(other));
  }
  EXPECT_FALSE(OtherThreadCanEnter(mutex));
  outer.Leave();
  EXPECT_TRUE(OtherThreadCanEnter(mutex));
}

TEST(MutexTest, HoldIsLeftWhenTheLastCopyGoes) {
  Mutex mutex;
  auto first = std::make_unique<CriticalSectionHold>(mutex);
  auto second = std::make_unique<CriticalSectionHold>(*first);
  auto third = std::make_unique<CriticalSectionHold>(*second);
  first.reset();
  EXPECT_FALSE(OtherThreadCanEnter(mutex));
  third.reset();
  EXPECT_FALSE(OtherThreadCanEnter(mutex));
  second.reset();
  EXPECT_TRUE(OtherThreadCanEnter(mutex));
}

TEST(MutexTest, ReferenceCounterKnowsTheLastHolder) {
  ReferenceCounterPL a;
  EXPECT_TRUE(a.IsUnique());
  auto b = std::make_unique<ReferenceCounterPL>(a);
  EXPECT_FALSE(a.IsUnique());
  ReferenceCounterPL c;
  c = a;
  c = c;
  c = *b;  // already shares the count: nothing changes
  b.reset();
  EXPECT_FALSE(a.IsUnique());
  EXPECT_FALSE(c.IsUnique());
  c = ReferenceCounterPL();  // c drops the shared count for a fresh one
  EXPECT_TRUE(a.IsUnique());
}

TEST(MutexTest, GuardedValueIsChangedByOneThreadAtATime) {
  MutexGuarded<long> counter(0L);
  auto addMany = [&] {
    for (int i = 0; i < 100'000; ++i) {
      auto locked = counter.Lock();
      *locked = *locked + 1;
    }
  };
  std::thread first(addMany);
  std::thread second(addMany);
  first.join();
  second.join();
  const MutexGuarded<long>& readOnly = counter;
  EXPECT_EQ(*readOnly.Lock(), 200'000);
}

}  // namespace
