/*
 * Checks shared ownership by counting deletions: an object must go exactly once, when its last
 * owner lets go. The counters live outside the tracked objects, since they are read after the
 * objects are gone, and they are atomic because one test releases from two threads. The other
 * tests follow the count through copies, swaps, assignments, custom deleters and conversion to a
 * base class.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"

namespace {

// Counts its deletions.
struct Tracked {
  explicit Tracked(std::atomic<int>& deletions) : deletions_(deletions) {}
  virtual ~Tracked() { ++deletions_; }
  std::atomic<int>& deletions_;
};
struct DerivedTracked : Tracked {
  using Tracked::Tracked;
};

TEST(SharingPtrTest, FourOwnersReleasedInAnyOrderDeleteTheObjectOnceAtTheLast) {
  // The array starts sorted, so next_permutation goes through all 24 release orders before it
  // returns false.
  std::array<int, 4> order = {0, 1, 2, 3};
  do {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2] << order[3]);
    std::atomic<int> deletions{0};
    std::array<SharingPtr<Tracked>, 4> owners;
    owners[0] = SharingPtr<Tracked>(new Tracked(deletions));
    for (std::size_t i = 1; i < owners.size(); ++i) {
      // Each owner is copied from the one before it, not from the first, so the owners form a
      // chain of copies.
      owners[i] = owners[i - 1];
    }
    for (std::size_t released = 0; released < owners.size(); ++released) {
      EXPECT_EQ(deletions, 0);
      owners[static_cast<std::size_t>(order[released])].Reset();
    }
    EXPECT_EQ(deletions, 1);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(SharingPtrTest, LastTwoOwnersReleasedByTwoThreadsAtOnceDeleteTheObjectOnce) {
  std::atomic<int> deletions{0};
  for (int round = 0; round < 2000; ++round) {
    SharingPtr<Tracked> first(new Tracked(deletions));
    SharingPtr<Tracked> second = first;
    // Both threads wait here until the other has arrived, so the two Resets run as close together
    // as possible; thread start-up alone would mostly put them one after the other.
    std::barrier start(2);
    std::thread other([&] {
      start.arrive_and_wait();
      second.Reset();
    });
    start.arrive_and_wait();
    first.Reset();
    // The join comes before the check, as the deletion may happen on either thread.
    other.join();
    // The counter runs on over the rounds, so both a missing and a double deletion show in the
    // round where they happen.
    ASSERT_EQ(deletions, round + 1);
  }
}

TEST(SharingPtrTest, UniquenessFollowsCopiesAndSelfAssignmentKeepsTheCount) {
  std::atomic<int> deletions{0};
  SharingPtr<Tracked> owner(new Tracked(deletions));
  EXPECT_TRUE(owner.IsUnique());
  {
    SharingPtr<Tracked> copy = owner;
    EXPECT_FALSE(owner.IsUnique());
    EXPECT_EQ(copy.Get(), owner.Get());
  }
  EXPECT_TRUE(owner.IsUnique());
  SharingPtr<Tracked>& same = owner;
  // Both sides are the same pointer and the sole owner, so releasing the old object before taking
  // the new one would delete it.
  owner = same;
  EXPECT_TRUE(owner.IsUnique());
  EXPECT_NE(owner.Get(), nullptr);
  owner = std::move(same);
  EXPECT_TRUE(owner.IsUnique());
  EXPECT_EQ(deletions, 0);
}

TEST(SharingPtrTest, SwapExchangesOwnersAndAssignmentReleasesThePreviousObject) {
  std::atomic<int> deletionsA{0};
  std::atomic<int> deletionsB{0};
  SharingPtr<Tracked> a(new Tracked(deletionsA));
  SharingPtr<Tracked> b(new Tracked(deletionsB));
  SharingPtr<Tracked> alsoB = b;
  Tracked* const objectA = a.Get();
  a.Swap(b);
  EXPECT_EQ(b.Get(), objectA);
  EXPECT_TRUE(b.IsUnique());
  // After the swap a shares object B with alsoB, while b alone holds object A.
  EXPECT_FALSE(a.IsUnique());
  b = a;  // the only owner of A goes
  EXPECT_EQ(deletionsA, 1);
  EXPECT_EQ(deletionsB, 0);
}

TEST(SharingPtrTest, DeleterAndBaseClassOwnersDeleteTheObjectAsItWasMade) {
  int closed = 0;
  {
    auto close = [&closed](int* handle) {
      closed = *handle;
      delete handle;
    };
    SharingPtr<int> handle(new int(42), close);
    SharingPtr<int> copy = handle;
  }
  // The deleter reads the value before it frees the object, so 42 shows that it ran on a live
  // handle after both owners had gone.
  EXPECT_EQ(closed, 42);

  std::atomic<int> deletions{0};
  {
    SharingPtr<DerivedTracked> derived(new DerivedTracked(deletions));
    SharingPtr<Tracked> base = derived;
    // The pointer to the base shares the count of the derived one, so resetting either leaves the
    // object to the other.
    EXPECT_FALSE(base.IsUnique());
    derived.Reset();
    EXPECT_TRUE(base.IsUnique());
  }
  EXPECT_EQ(deletions, 1);
  // A pointer that owns nothing counts as unique, and one made from a null pointer tests as false.
  EXPECT_TRUE(SharingPtr<Tracked>().IsUnique());
  EXPECT_FALSE(SharingPtr<Tracked>(static_cast<Tracked*>(nullptr)));
}

}  // namespace
