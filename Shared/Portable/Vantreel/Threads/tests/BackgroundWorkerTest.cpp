#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Shared/Portable/Vantreel/Threads/BackgroundWorker.h"
#include "Shared/Portable/Vantreel/Threads/BackgroundWorkerPause.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/tests/LogRecorder.h"

namespace {

// Stands in for the worker's sleeps, so that tests count rounds instead of waiting. The worker's
// 100 ms sleep ends a round: the gate counts it and lets the worker go on only while rounds are
// granted, else the worker is parked in it. A requester's 1,000 ms sleep grants ten rounds and
// returns when the worker has used them (it is parked again) or has stopped.
class RoundGate {
 public:
  BackgroundWorker::SleepFunction Sleeper() {
    return [this](std::uint32_t milliseconds) { Sleep(milliseconds); };
  }
  void Watch(const BackgroundWorker& worker) { worker_ = &worker; }

  // Worker sleeps begun (the worker is parked in the last one while it is not granted).
  int Rounds() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return rounds_;
  }
  int RequesterSleeps() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requesterSleeps_;
  }
  // Waits until the worker is parked at the end of a round, or has stopped.
  void WaitParked() {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitParkedLocked(lock);
  }
  // Lets the worker finish `count` more rounds and waits until it is parked again or has stopped.
  void RunRounds(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    granted_ += count;
    changed_.notify_all();
    WaitParkedLocked(lock);
  }
  // Lets the worker run freely from now on.
  void FreeRun() {
    const std::lock_guard<std::mutex> lock(mutex_);
    freeRunning_ = true;
    changed_.notify_all();
  }

 private:
  void Sleep(std::uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (milliseconds == 100) {
      ++rounds_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return rounds_ <= granted_ || freeRunning_; });
    } else {
      EXPECT_EQ(milliseconds, 1000u);
      ++requesterSleeps_;
      granted_ += 10;
      changed_.notify_all();
      WaitParkedLocked(lock);
    }
  }
  void WaitParkedLocked(std::unique_lock<std::mutex>& lock) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The stopped flag is not announced through this gate: look at it every millisecond.
    while (!(rounds_ > granted_ || freeRunning_ || (worker_ != nullptr && worker_->HasStopped()))) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the worker neither parked nor stopped";
        freeRunning_ = true;
        changed_.notify_all();
        return;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int rounds_ = 0;
  int granted_ = 0;
  int requesterSleeps_ = 0;
  bool freeRunning_ = false;
  const BackgroundWorker* worker_ = nullptr;
};

// Records the round of every DoWork call and returns what `work` gives.
class RecordingWorker : public BackgroundWorker {
 public:
  RecordingWorker(bool initiallyPaused, RoundGate& gate, std::function<std::uint32_t()> work)
      : BackgroundWorker(initiallyPaused), gate_(gate), work_(std::move(work)) {
    SetSleepForTest(gate.Sleeper());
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
  int pauseRequests = 0;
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
  EXPECT_TRUE(h.worker->RequestResume(5));
  EXPECT_EQ(h.gate.RequesterSleeps(), 1);
  ASSERT_FALSE(h.worker->Calls().empty());
  EXPECT_GT(h.worker->Calls().front(), 20);
}

TEST(BackgroundWorkerTest, EveryPauseWaitsForItsOwnAcknowledgement) {
  Harness<> h(false, [] { return 0u; });
  EXPECT_TRUE(h.worker->RequestPause(5));
  EXPECT_EQ(h.gate.RequesterSleeps(), 1);
  const std::size_t callsWhenPaused = h.worker->Calls().size();
  h.gate.RunRounds(5);
  EXPECT_EQ(h.worker->Calls().size(), callsWhenPaused);
  EXPECT_TRUE(h.worker->RequestResume(5));
  EXPECT_EQ(h.gate.RequesterSleeps(), 2);
  EXPECT_GT(h.worker->Calls().size(), callsWhenPaused);
  // The first pause's acknowledgement must not answer the second.
  EXPECT_TRUE(h.worker->RequestPause(5));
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
    const std::vector<std::string> lines = LogRecorder::Lines();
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
  std::size_t callsWhenPaused = 0;
  {
    const BackgroundWorkerPause pause(*h.worker, 5);
    EXPECT_EQ(h.worker->pauseRequests, 1);
    callsWhenPaused = h.worker->Calls().size();
    h.gate.RunRounds(5);
    EXPECT_EQ(h.worker->Calls().size(), callsWhenPaused);
  }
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
  LatchedWorker() : BackgroundWorker(false) {}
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
  RoundGate gate;
  gate.FreeRun();
  auto worker = std::make_unique<LatchedWorker>();
  worker->SetSleepForTest(gate.Sleeper());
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
