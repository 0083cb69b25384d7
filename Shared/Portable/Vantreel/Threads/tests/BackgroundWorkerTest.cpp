#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Threads/BackgroundWorker.h"
#include "Shared/Portable/Vantreel/Threads/BackgroundWorkerPause.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/ScopedOverride.h"

namespace {

constexpr std::int64_t kRound = 100'000;          // the worker's sleep between rounds
constexpr std::int64_t kRequestPoll = 1'000'000;  // a requester's sleep while it waits

// The worker's clock, which moves only when the test says: the worker's thread parks in it at the
// end of every round, so tests count rounds instead of waiting for them. Requests that wait run on
// a thread of their own and are driven round by round until they return.
class RoundGate {
 public:
  FakeClock& Clock() { return clock_; }
  void Watch(const BackgroundWorker& worker) { worker_ = &worker; }

  // Rounds ended so far (the worker parks in the last one until the clock moves).
  int Rounds() { return Count(kRound); }
  // Sleeps of requesters waiting for an acknowledgement.
  int RequesterSleeps() { return Count(kRequestPoll); }
  // Waits until the worker is parked at the end of a round, or has stopped.
  void WaitParked() {
    WaitUntilParked(1, [] { return false; });
  }
  // Lets the worker finish `count` more rounds and waits until it is parked again or has stopped.
  void RunRounds(int count) {
    for (int i = 0; i < count; ++i) {
      clock_.Advance(kRound);
      WaitParked();
    }
  }
  // Runs a request that waits for the worker on a thread of its own, letting the worker go round
  // by round while the request waits; answers the request's result.
  bool Request(const std::function<bool()>& request) {
    auto result = std::async(std::launch::async, request);
    const auto done = [&] {
      return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    for (;;) {
      // Both the worker and the requester are parked, or the request has returned.
      WaitUntilParked(2, done);
      if (done()) {
        return result.get();
      }
      clock_.Advance(kRound);
    }
  }
  // Lets the worker run freely from now on.
  void FreeRun() { clock_.SetAdvanceOnWait(true); }

 private:
  int Count(std::int64_t length) {
    const std::vector<std::int64_t> waits = clock_.WaitLengths();
    return static_cast<int>(std::count(waits.begin(), waits.end(), length));
  }
  void WaitUntilParked(std::size_t waiters, const std::function<bool()>& orDone) {
    // The stopped flag is not announced through the clock: the fake looks at it every millisecond.
    if (!clock_.WaitForWaiters(
            waiters, [&] { return orDone() || (worker_ != nullptr && worker_->HasStopped()); })) {
      ADD_FAILURE() << "the worker neither parked nor stopped";
      FreeRun();
    }
  }

  FakeClock clock_;
  const BackgroundWorker* worker_ = nullptr;
};

// Records the round of every DoWork call and returns what `work` gives.
class RecordingWorker : public BackgroundWorker {
 public:
  RecordingWorker(bool initiallyPaused, RoundGate& gate, std::function<std::uint32_t()> work)
      : BackgroundWorker(initiallyPaused, gate.Clock()), gate_(gate), work_(std::move(work)) {
    gate.Watch(*this);
  }

  // Read while the worker is parked or stopped.
  std::vector<int> Calls() const { return calls_; }

 protected:
  std::uint32_t DoWork() override {
    calls_.push_back(gate_.Rounds());
    return work_();
  }

 private:
  RoundGate& gate_;
  std::function<std::uint32_t()> work_;
  std::vector<int> calls_;
};

// A worker that counts the calls of its virtual RequestPause.
class CountingWorker : public RecordingWorker {
 public:
  using RecordingWorker::RecordingWorker;
  bool RequestPause(std::uint32_t seconds) override {
    ++pauseRequests;
    return RecordingWorker::RequestPause(seconds);
  }
  std::atomic<int> pauseRequests{0};
};

// A started worker behind a gate, parked after its first round. Destroying the harness lets the
// worker run freely and destroys it.
template <class Worker = RecordingWorker>
struct Harness {
  Harness(bool initiallyPaused, std::function<std::uint32_t()> work)
      : worker(std::make_unique<Worker>(initiallyPaused, gate, std::move(work))) {
    worker->Start();
    gate.WaitParked();
  }
  // The worker's thread ends before any part of the worker is destroyed.
  ~Harness() {
    gate.FreeRun();
    worker->RequestStop(0);
    worker->JoinWorkerThread();
  }

  RoundGate gate;
  std::unique_ptr<Worker> worker;
};

TEST(BackgroundWorkerTest, DoWorkRunsAgainWhenItsWaitHasPassed) {
  const struct {
    std::uint32_t wait;
    std::vector<int> rounds;
  } cases[] = {
      {0, {0, 1, 2, 3, 4, 5, 6}},
      {100, {0, 1, 2, 3, 4, 5, 6}},
      {101, {0, 2, 4, 6}},
      {250, {0, 3, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    Harness<> h(false, [&] { return c.wait; });
    h.gate.RunRounds(6);
    EXPECT_EQ(h.worker->Calls(), c.rounds);
  }
}

TEST(BackgroundWorkerTest, PausedWorkerWorksOnlyAfterItIsResumed) {
  Harness<> h(true, [] { return 0u; });
  h.gate.RunRounds(20);
  EXPECT_TRUE(h.worker->Calls().empty());
  EXPECT_TRUE(h.gate.Request([&] { return h.worker->RequestResume(5); }));
  EXPECT_EQ(h.gate.RequesterSleeps(), 1);
  ASSERT_FALSE(h.worker->Calls().empty());
  EXPECT_GT(h.worker->Calls().front(), 20);
}

TEST(BackgroundWorkerTest, EveryPauseWaitsForItsOwnAcknowledgement) {
  Harness<> h(false, [] { return 0u; });
  EXPECT_TRUE(h.gate.Request([&] { return h.worker->RequestPause(5); }));
  EXPECT_EQ(h.gate.RequesterSleeps(), 1);
  const std::size_t callsWhenPaused = h.worker->Calls().size();
  h.gate.RunRounds(5);
  EXPECT_EQ(h.worker->Calls().size(), callsWhenPaused);
  EXPECT_TRUE(h.gate.Request([&] { return h.worker->RequestResume(5); }));
  EXPECT_EQ(h.gate.RequesterSleeps(), 2);
  EXPECT_GT(h.worker->Calls().size(), callsWhenPaused);
  // The first pause's acknowledgement must not answer the second.
  EXPECT_TRUE(h.gate.Request([&] { return h.worker->RequestPause(5); }));
  EXPECT_EQ(h.gate.RequesterSleeps(), 3);
}

TEST(BackgroundWorkerTest, StopWithoutWaitingReturnsAtOnceAndTheWorkerStopsWithinOneRound) {
  Harness<> h(false, [] { return 0u; });
  EXPECT_FALSE(h.worker->RequestStop(0));
  EXPECT_EQ(h.gate.RequesterSleeps(), 0);
  EXPECT_FALSE(h.worker->HasStopped());
  const int rounds = h.gate.Rounds();
  h.gate.RunRounds(1);
  EXPECT_TRUE(h.worker->HasStopped());
  EXPECT_EQ(h.gate.Rounds(), rounds);  // no further round began
  h.worker->JoinWorkerThread();
  EXPECT_TRUE(h.worker->RequestStop(0));
}

TEST(BackgroundWorkerTest, FailedRoundIsLoggedUnlessInterruptedAndTheWorkerGoesOn) {
  const struct {
    const char* name;
    std::function<void()> fail;
    bool logged;
  } cases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }, true},
      {"InterruptWorkException", [] { throw InterruptWorkException(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogRecorder log;
    int calls = 0;
    Harness<> h(false, [&]() -> std::uint32_t {
      if (++calls == 1) {
        c.fail();
      }
      return 250;  // only reached after the failed round: the failure counts as a wait of 0
    });
    h.gate.RunRounds(1);
    EXPECT_EQ(h.worker->Calls(), (std::vector<int>{0, 1}));
    const std::vector<std::string> lines = log.Lines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "critical: BackgroundWorker::DoWork failed: boom");
    } else {
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_FALSE(h.worker->RequestStop(0));
    h.gate.RunRounds(1);
    EXPECT_TRUE(h.worker->HasStopped());
  }
}

TEST(BackgroundWorkerTest, ScopedPauseGoesThroughTheVirtualRequestAndResumesAtTheEnd) {
  Harness<CountingWorker> h(false, [] { return 0u; });
  std::optional<BackgroundWorkerPause> pause;
  h.gate.Request([&] {
    pause.emplace(*h.worker, 5);
    return true;
  });
  EXPECT_EQ(h.worker->pauseRequests, 1);
  const std::size_t callsWhenPaused = h.worker->Calls().size();
  h.gate.RunRounds(5);
  EXPECT_EQ(h.worker->Calls().size(), callsWhenPaused);
  h.gate.Request([&] {
    pause.reset();
    return true;
  });
  EXPECT_EQ(h.gate.RequesterSleeps(), 2);
  EXPECT_GT(h.worker->Calls().size(), callsWhenPaused);
}

// The state of the latched worker below lives outside it: its DoWork may still run while the
// base destructor waits, after the subclass part is gone.
struct Latch {
  std::promise<void> entered;
  std::promise<void> destroying;
  std::promise<void> release;
  bool blocked = false;
  std::atomic<bool> returned{false};
};
Latch* latch = nullptr;

class LatchedWorker : public BackgroundWorker {
 public:
  explicit LatchedWorker(FakeClock& clock) : BackgroundWorker(false, clock) {}
  ~LatchedWorker() override { latch->destroying.set_value(); }

 protected:
  std::uint32_t DoWork() override {
    if (!latch->blocked) {
      latch->blocked = true;
      latch->entered.set_value();
      latch->release.get_future().wait();
      latch->returned = true;
    }
    return 0;
  }
};

TEST(BackgroundWorkerDestructionTest, DestructorReturnsOnlyAfterTheRunningDoWorkHasReturned) {
  Latch state;
  latch = &state;
  FakeClock clock;
  clock.SetAdvanceOnWait(true);
  auto worker = std::make_unique<LatchedWorker>(clock);
  worker->Start();
  state.entered.get_future().wait();
  EXPECT_FALSE(worker->RequestStop(0));
  std::thread releaser([&] {
    state.destroying.get_future().wait();
    state.release.set_value();
  });
  worker.reset();
  EXPECT_TRUE(state.returned);
  releaser.join();
  latch = nullptr;
}

}  // namespace
