#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Relay/Notification/Errors.h"
#include "Relay/Notification/JSONBodyBudget.h"
#include "Relay/Notification/ReadNotificationBody.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Holds/HoldEndSignal.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"
#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FreshProcess.h"
#include "tests/fakes/ResidentSize.h"
#include "tests/fakes/ScopedClock.h"

namespace {

constexpr std::uint64_t kBlock = JSONBodyBudget::kBlockBytes;
constexpr std::uint64_t kMiB = kBytesPerMiB;

IPAddress Address(const char* text) { return IPAddress::Parse(UText<UTF8>(text)); }

// A thread of the test. What its body raises fails the test instead of ending the process, and a
// test that ends early (a failed assertion) lets every wait in the clock end before the thread is
// joined, so the tests after it still run.
class TestThread {
 public:
  TestThread(FakeClock& clock, std::function<void()> body)
      : clock_(clock), thread_([body = std::move(body)] {
          try {
            body();
          } catch (const std::exception& failure) {
            ADD_FAILURE() << "the thread raised " << typeid(failure).name();
          }
        }) {}
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;
  ~TestThread() {
    if (thread_.joinable()) {
      clock_.SetAdvanceOnWait(true);
      thread_.join();
    }
  }
  void Join() { thread_.join(); }

 private:
  FakeClock& clock_;
  std::thread thread_;
};

// The two limits a body takes its blocks under, kept alike: the budget's capacity, for bodies of
// addresses of their own, and the address share, for bodies of one address in a larger budget.
// Each case makes a budget whose short limit is `blocks` blocks, and the addresses of its bodies.
struct LimitCase {
  const char* name;
  std::function<std::unique_ptr<JSONBodyBudget>(std::uint64_t blocks)> make;
  std::function<IPAddress(int body)> address;
};
const LimitCase kLimitCases[] = {
    {"Capacity",
     [](std::uint64_t blocks) {
       return std::make_unique<JSONBodyBudget>(blocks * kBlock, 2'000'000, blocks * kBlock);
     },
     [](int body) {
       return IPAddress(IPAddress::IPv4{{10, 0, 0, static_cast<std::uint8_t>(body)}});
     }},
    {"AddressShare",
     [](std::uint64_t blocks) {
       return std::make_unique<JSONBodyBudget>(100 * blocks * kBlock, 2'000'000, blocks * kBlock);
     },
     [](int) { return Address("2001:db8::1"); }},
};

// A body that can no longer grow is refused at once, without waiting, and gives back all it held,
// so that the bodies holding the rest go on; one that holds nothing yet waits for room.
TEST(JSONBodyBudgetTest, OnlyABodyHoldingNothingWaitsForRoom) {
  for (const LimitCase& c : kLimitCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const ScopedClock installed(clock);
    const std::unique_ptr<JSONBodyBudget> budget = c.make(3);
    std::optional<JSONBodyShare> first(std::in_place, *budget, c.address(1));
    first->Charge(2 * kBlock);
    {
      JSONBodyShare second(*budget, c.address(2));
      second.Charge(1);
      EXPECT_EQ(budget->HeldBytes(), 3 * kBlock);
      clock.SetAdvanceOnWait(true);
      EXPECT_THROW(second.Charge(kBlock), JSONBodyBudgetSpent);
      EXPECT_TRUE(clock.WaitLengths().empty());
      clock.SetAdvanceOnWait(false);
    }
    EXPECT_EQ(budget->HeldBytes(), 2 * kBlock);

    // A new body that needs more than is left waits, and goes on once room is given back.
    std::atomic<bool> got{false};
    {
      TestThread waiting(clock, [&] {
        JSONBodyShare third(*budget, c.address(3));
        third.Charge(2 * kBlock);
        got = true;
      });
      EXPECT_EQ(clock.WaitUntilWaiting(), clock.MonotonicMicroseconds() + 2'000'000);
      first.reset();
      waiting.Join();
    }
    EXPECT_TRUE(got);
    EXPECT_EQ(budget->HeldBytes(), 0u);

    // Its wait ends with the budget's wait: refused.
    JSONBodyShare holder(*budget, c.address(4));
    holder.Charge(3 * kBlock);
    {
      TestThread refused(clock, [&] {
        JSONBodyShare fourth(*budget, c.address(5));
        EXPECT_THROW(fourth.Charge(1), JSONBodyBudgetSpent);
      });
      clock.RunNext();
      refused.Join();
    }
    EXPECT_EQ(budget->HeldBytes(), 3 * kBlock);
  }
}

// When a limit is reached, the eldest holder under it alone waits for room: the younger holders
// that grow meanwhile give theirs back, and no newcomer takes a block before the eldest has its
// own, so a crowd that fills the limit always lets one body through.
TEST(JSONBodyBudgetTest, TheEldestHolderWaitsAndTheOthersGiveWay) {
  for (const LimitCase& c : kLimitCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const ScopedClock installed(clock);
    const std::unique_ptr<JSONBodyBudget> budget = c.make(5);
    JSONBodyShare eldest(*budget, c.address(1));
    eldest.Charge(2 * kBlock);
    std::optional<JSONBodyShare> younger(std::in_place, *budget, c.address(2));
    younger->Charge(2 * kBlock);

    std::atomic<bool> eldestGrew{false};
    std::atomic<bool> newcomerGot{false};
    {
      TestThread growing(clock, [&] {
        eldest.Charge(2 * kBlock);
        eldestGrew = true;
      });
      ASSERT_NE(clock.WaitUntilWaiting(), -1);
      // The one block left goes neither to a newcomer nor to the younger holder while the eldest
      // waits.
      TestThread newcomer(clock, [&] {
        JSONBodyShare share(*budget, c.address(3));
        share.Charge(1);
        newcomerGot = true;
      });
      ASSERT_TRUE(clock.WaitForWaiters(2));
      EXPECT_THROW(younger->Charge(kBlock), JSONBodyBudgetSpent);
      EXPECT_FALSE(eldestGrew);
      EXPECT_FALSE(newcomerGot);
      younger.reset();
      growing.Join();
      newcomer.Join();
    }
    EXPECT_TRUE(eldestGrew);
    EXPECT_TRUE(newcomerGot);
    EXPECT_EQ(budget->HeldBytes(), 4 * kBlock);

    // The only holder has nobody to wait on: it gives way at once.
    const std::size_t waits = clock.WaitLengths().size();
    clock.SetAdvanceOnWait(true);
    EXPECT_THROW(eldest.Charge(2 * kBlock), JSONBodyBudgetSpent);
    EXPECT_EQ(clock.WaitLengths().size(), waits);
  }
}

// The bodies of one client address (an IPv6 address with its whole /64, a mapped IPv4 address as
// itself) hold a quarter of the budget at most, while the bodies of other addresses take the rest;
// what the address gives back serves it again.
TEST(JSONBodyBudgetTest, OneAddressHoldsAQuarterOfTheBudget) {
  FakeClock clock;
  const ScopedClock installed(clock);
  clock.SetAdvanceOnWait(true);
  JSONBodyBudget budget(16 * kBlock, 2'000'000);
  std::vector<std::unique_ptr<JSONBodyShare>> slow;
  for (const char* from : {"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4"}) {
    slow.push_back(std::make_unique<JSONBodyShare>(budget, Address(from)));
    slow.back()->Charge(kBlock);
  }
  JSONBodyShare beyond(budget, Address("2001:db8::ffff"));
  EXPECT_THROW(beyond.Charge(1), JSONBodyBudgetSpent);
  JSONBodyShare other(budget, Address("2001:db8:0:1::1"));
  other.Charge(4 * kBlock);
  JSONBodyShare mapped(budget, Address("::ffff:127.0.0.2"));
  mapped.Charge(4 * kBlock);
  JSONBodyShare sameHost(budget, Address("127.0.0.2"));
  EXPECT_THROW(sameHost.Charge(1), JSONBodyBudgetSpent);
  EXPECT_EQ(budget.HeldBytes(), 12 * kBlock);
  slow.pop_back();
  JSONBodyShare again(budget, Address("2001:db8::5"));
  again.Charge(kBlock);
  EXPECT_EQ(budget.HeldBytes(), 12 * kBlock);
}

// Under contention, a newcomer takes back for itself a body of the address that would still hold
// more than it, however that body grows: the body ends at its next read or growth (its request's
// end signal at once), and the newcomer gets its block once it gave its bytes back. Bodies of
// addresses that would then hold no more than the newcomer keep theirs.
TEST(JSONBodyBudgetTest, ABodyOfABiggerAddressIsTakenBackForANewcomer) {
  FakeClock clock;
  const ScopedClock installed(clock);
  JSONBodyBudget budget(4 * kBlock, 2'000'000, 4 * kBlock);
  HoldEndSignal ended;
  std::vector<std::unique_ptr<JSONBodyShare>> held;
  held.push_back(std::make_unique<JSONBodyShare>(budget, Address("10.0.0.1"), &ended));
  held.back()->Charge(2 * kBlock);
  for (const char* from : {"10.0.1.2", "10.0.2.3"}) {
    held.push_back(std::make_unique<JSONBodyShare>(budget, Address(from)));
    held.back()->Charge(kBlock);
  }
  clock.Advance(1'000'000);
  for (const std::unique_ptr<JSONBodyShare>& share : held) {
    share->NoteGrowth();
  }
  std::atomic<bool> got{false};
  {
    TestThread newcomer(clock, [&] {
      JSONBodyShare share(budget, Address("10.0.9.9"));
      share.Charge(kBlock);
      got = true;
    });
    clock.WaitUntilWaiting();  // for the body taken back to give its bytes back
    EXPECT_TRUE(held[0]->IsEnded());
    EXPECT_THROW(ended.RaiseWhenEnded(), HoldEnded);
    for (std::size_t i = 1; i < held.size(); ++i) {
      EXPECT_FALSE(held[i]->IsEnded()) << i;
    }
    EXPECT_THROW(held[0]->Charge(kBlock), JSONBodyBudgetSpent);
    EXPECT_FALSE(got);
    EXPECT_EQ(budget.HeldBytes(), 4 * kBlock);
    held.erase(held.begin());
    newcomer.Join();
  }
  EXPECT_TRUE(got);
  EXPECT_EQ(budget.HeldBytes(), 2 * kBlock);
  // Equal holders: a newcomer beside them takes nothing and is refused after the wait.
  held.push_back(std::make_unique<JSONBodyShare>(budget, Address("10.0.3.4")));
  held.back()->Charge(kBlock);
  held.push_back(std::make_unique<JSONBodyShare>(budget, Address("10.0.4.5")));
  held.back()->Charge(kBlock);
  {
    TestThread refused(clock, [&] {
      JSONBodyShare share(budget, Address("10.0.9.9"));
      EXPECT_THROW(share.Charge(kBlock), JSONBodyBudgetSpent);
    });
    clock.WaitUntilWaiting();
    clock.Advance(2'000'000);
    refused.Join();
  }
  for (const std::unique_ptr<JSONBodyShare>& share : held) {
    EXPECT_FALSE(share->IsEnded());
  }
}

// A body taken back is no longer the eldest, though its bytes count until it gave them back: the
// eldest of those still going is, and a body of it short of room for those bytes alone waits for
// them instead of giving way. Otherwise bodies of one network, each taking back the one that held
// most, could end one another until none had gone through.
TEST(JSONBodyBudgetTest, TheEldestBodyStillGoingWaitsForTheBytesOfOnesTakenBack) {
  FakeClock clock;
  const ScopedClock installed(clock);
  JSONBodyBudget budget(4 * kBlock, 2'000'000, 4 * kBlock);
  std::optional<JSONBodyShare> taken(std::in_place, budget, Address("10.0.0.1"));
  taken->Charge(3 * kBlock);
  JSONBodyShare going(budget, Address("10.0.0.2"));
  going.Charge(kBlock);
  std::atomic<bool> newcomerGot{false};
  std::atomic<bool> goingGrew{false};
  {
    // The newcomer takes back the body of its network that holds the most, and waits for its bytes.
    TestThread newcomer(clock, [&] {
      JSONBodyShare share(budget, Address("10.0.0.3"));
      share.Charge(kBlock);
      newcomerGot = true;
    });
    ASSERT_NE(clock.WaitUntilWaiting(), -1);
    EXPECT_TRUE(taken->IsEnded());
    // The body still going finds no room until those bytes are back: it waits for them.
    TestThread growing(clock, [&] {
      going.Charge(kBlock);
      goingGrew = true;
    });
    ASSERT_TRUE(clock.WaitForWaiters(2));
    EXPECT_FALSE(goingGrew);
    EXPECT_FALSE(newcomerGot);
    taken.reset();
    newcomer.Join();
    growing.Join();
  }
  EXPECT_TRUE(newcomerGot);
  EXPECT_TRUE(goingGrew);
  EXPECT_EQ(budget.HeldBytes(), 2 * kBlock);
}

// "[[0,0,0],[0,0,0],...]" of `bytes` bytes: four values in eight bytes, the densest tree a body of
// its size makes.
std::string DenseArrays(std::size_t bytes) {
  std::string text = "[";
  while (text.size() + 8 < bytes) {
    text += "[0,0,0],";
  }
  return text + "[0,0,0]]";
}

// The bodies that `bodies` requests read at once, each the deflated `body` from address(i): how
// many were read to their end (too many values) and how many were refused.
struct CrowdResult {
  int read = 0;
  int refused = 0;
};
CrowdResult ReadAtOnce(JSONBodyBudget& budget, const std::string& body, int bodies,
                       const std::function<IPAddress(int)>& address) {
  std::atomic<int> read{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < bodies; ++i) {
    threads.emplace_back([&, i] {
      ConstDataReader reader{UText<UTF8>(body)};
      JSONBodyShare share(budget, address(i));
      try {
        ReadNotificationBody(reader, true, kJSONRequestLimits, share);
      } catch (const JSONTooManyValues&) {
        ++read;
      } catch (const JSONBodyBudgetSpent&) {
        ++refused;
      } catch (const HoldEnded&) {
        ++refused;  // taken back for a body of another address
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return {read, refused};
}

// The wait of the crowds' budgets: far beyond what any body waits for bytes being given back, however
// slowly a loaded machine runs the crowd's threads, so that the crowds judge what the budget lets
// through and never how fast the machine is (with the relay's 2 s a starved thread could make a
// wait end).
constexpr std::int64_t kCrowdWait = 120'000'000;

// 50 bodies at once from one address, each of 1 MiB once inflated into the densest tree, more than
// its share holds at once: the address's eldest goes on while the others give way, so some are
// read to their end rather than all refused.
TEST(JSONBodyBudgetTest, ACrowdFromOneAddressLetsItsEldestThrough) {
  const std::string inflated = DenseArrays(kMiB);
  const std::string body = FilterBuffer(inflated.data(), inflated.data() + inflated.size());
  JSONBodyBudget budget(JSONBodyBudget::kRelayCapacityBytes, kCrowdWait);
  const CrowdResult crowd = ReadAtOnce(budget, body, 50, [](int) { return Address("192.0.2.1"); });
  EXPECT_EQ(crowd.read + crowd.refused, 50);
  EXPECT_GT(crowd.read, 0);
  EXPECT_EQ(budget.HeldBytes(), 0u);
}

std::string MiB(std::uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

// 250 bodies at once, each from an address of its own in one /24 and of 1 MiB once inflated into
// the densest tree (about 1.5 KB as sent), as many as a plug-in's threads, twice: each is read to
// its end (too many values) or refused, some to their end however they took one another back (the
// last still going is the eldest and waits for what those taken back give back), the bodies
// together hold no more than the budget lets them, and once they are gone the process is back
// within 64 MiB of where it started. In a fresh process whose
// heap is set as the relay's main sets it, before it has threads (the arena bound counts only
// then).
TEST(JSONBodyBudgetTest, ACrowdOfInflatingBodiesStaysWithinTheBudget) {
  EXPECT_IN_FRESH_PROCESS([](ChildChecks& checks) {
    FixHeapThresholds();
    const std::string inflated = DenseArrays(kMiB);
    const std::string body = FilterBuffer(inflated.data(), inflated.data() + inflated.size());
    checks.Expect(body.size() < 8192, "the body deflates to less than 8 KB");
    JSONBodyBudget budget(JSONBodyBudget::kRelayCapacityBytes, kCrowdWait);
    const auto readAll = [&] {
      const CrowdResult crowd = ReadAtOnce(budget, body, 250, [](int i) {
        return IPAddress(IPAddress::IPv4{{10, 0, 0, static_cast<std::uint8_t>(i)}});
      });
      checks.Expect(crowd.read + crowd.refused == 250, "each body read to its end or refused");
      checks.Expect(crowd.read > 0, "some bodies read to their end");
      checks.Expect(budget.HeldBytes() == 0, "the budget empty again");
    };
    // A sanitizer's shadow memory and quarantine are resident too: the memory is not judged.
    const std::uint64_t start = StatusBytes("VmRSS");
    readAll();
    checks.Expect(budget.HeapReturnsForTest() >= 1, "the heap given back once the crowd left");
    const std::uint64_t between = StatusBytes("VmRSS");
    checks.Expect(!kResidentSizeIsOurs || between <= start + 64 * kMiB,
                  "from " + MiB(start) + " back to " + MiB(between));
    checks.Expect(ResetPeakResidentBytes(), "the peak reset");
    readAll();
    const std::uint64_t peak = StatusBytes("VmHWM");
    const std::uint64_t after = StatusBytes("VmRSS");
    // The budget, and what the allocator makes of it.
    checks.Expect(!kResidentSizeIsOurs || peak <= between + 160 * kMiB,
                  "from " + MiB(between) + " to a peak of " + MiB(peak));
    checks.Expect(!kResidentSizeIsOurs || after <= start + 64 * kMiB,
                  "from " + MiB(start) + " back to " + MiB(after));
  });
}

}  // namespace
