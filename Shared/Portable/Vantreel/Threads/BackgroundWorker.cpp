/*
 * Runs a polling loop on a worker thread and lets other threads steer it through atomic flags. A
 * requester raises a flag and polls for the matching acknowledgement; Run reads the flags between
 * calls of DoWork, so raising one does not by itself cut a running DoWork short. Start hands the
 * loop to the thread through Body. SetPaused and DoWork go through RunLogged, so an exception from
 * either does not end the loop.
 */
#include "Shared/Portable/Vantreel/Threads/BackgroundWorker.h"

#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Threads/Callable.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"

namespace {

constexpr std::uint32_t kRoundMilliseconds = 100;
constexpr std::uint32_t kAcknowledgementPollMilliseconds = 1000;

}  // namespace

class BackgroundWorker::Body : public Callable<> {
 public:
  explicit Body(BackgroundWorker& worker) : worker_(worker) {}
  void Run() override { worker_.Run(); }

 private:
  BackgroundWorker& worker_;
};

BackgroundWorker::BackgroundWorker(bool initiallyPaused)
    : BackgroundWorker(initiallyPaused, CurrentClock()) {}

BackgroundWorker::BackgroundWorker(bool initiallyPaused, Clock& clock)
    : initiallyPaused_(initiallyPaused), paused_(initiallyPaused), clock_(clock) {}

BackgroundWorker::~BackgroundWorker() {
  // Sets only the flag: OnStopRequested would reach the base version here, since the subclass part
  // is already destroyed.
  stopRequested_.store(true);
  // Joins at the end of this block, without raising, while the flags and the body still live.
  const Thread workerThread(std::move(thread_));
}

void BackgroundWorker::Start() {
  // The body stays after a stop, so a stopped worker is not started again.
  if (body_ != nullptr) {
    return;
  }
  body_ = std::make_unique<Body>(*this);
  try {
    thread_ = StartThread(*body_);
  } catch (const WindowsPlatform::ThreadError&) {
    // Without this reset a later Start would return at once instead of trying again.
    body_.reset();
    throw;
  }
}

bool BackgroundWorker::RequestStop(std::uint32_t seconds) {
  stopRequested_.store(true);
  OnStopRequested();
  return WaitForAcknowledgement(stopped_, seconds);
}

bool BackgroundWorker::RequestPause(std::uint32_t seconds) {
  // Cleared before the request goes up, so that the acknowledgement of an earlier pause is not
  // taken for this one.
  pauseAcknowledged_.store(false);
  pauseRequested_.store(true);
  OnPauseRequested();
  return WaitForAcknowledgement(pauseAcknowledged_, seconds);
}

bool BackgroundWorker::RequestResume(std::uint32_t seconds) {
  resumeAcknowledged_.store(false);
  resumeRequested_.store(true);
  return WaitForAcknowledgement(resumeAcknowledged_, seconds);
}

void BackgroundWorker::JoinWorkerThread() { thread_.Join(); }

void BackgroundWorker::OnStopRequested() {}

void BackgroundWorker::OnPauseRequested() {}

void BackgroundWorker::SetPaused(bool paused) { paused_.store(paused); }

template <class Step>
bool BackgroundWorker::RunLogged(const char* what, Step step) {
  // Each step of the worker's loop is a boundary: the worker lives on after a failure.
  return RunAtBoundary({"BackgroundWorker::", what, " failed: "}, step);
}

std::uint32_t BackgroundWorker::CallDoWork() {
  // Stays 0 when DoWork raises, so the next round calls it again.
  std::uint32_t wait = 0;
  RunLogged("DoWork", [&] {
    try {
      wait = DoWork();
    } catch (const InterruptWorkException&) {
      wait = 0;
    }
  });
  return wait;
}

void BackgroundWorker::Run() {
  RunLogged("SetPaused", [&] { SetPaused(initiallyPaused_); });
  std::uint32_t wait = 0;
  while (!stopRequested_.load()) {
    // One request per round, a pause first. A SetPaused that fails leaves its request
    // unacknowledged, so the requester learns of it.
    if (pauseRequested_.load()) {
      if (RunLogged("SetPaused", [&] { SetPaused(true); })) {
        pauseAcknowledged_.store(true);
      }
      pauseRequested_.store(false);
    } else if (resumeRequested_.load()) {
      if (RunLogged("SetPaused", [&] { SetPaused(false); })) {
        resumeAcknowledged_.store(true);
      }
      resumeRequested_.store(false);
    }
    if (!paused_.load() && wait == 0) {
      wait = CallDoWork();
    }
    clock_.Sleep(kRoundMilliseconds * kMicrosecondsPerMillisecond);
    // Counts down while paused too. A wait of 250 goes to 150, 50 and then 0; below 100 it becomes
    // 0 because the unsigned subtraction would wrap.
    wait = wait < kRoundMilliseconds ? 0 : wait - kRoundMilliseconds;
  }
  // Never cleared again, so later stop requests succeed at once. The thread is still running here;
  // only a join shows that it has ended.
  stopped_.store(true);
  stopRequested_.store(false);
}

bool BackgroundWorker::WaitForAcknowledgement(const std::atomic<bool>& flag,
                                              std::uint32_t seconds) {
  // The flag is read once more after the last sleep: 2 seconds give up to three reads and two
  // sleeps.
  for (;;) {
    if (flag.load()) {
      return true;
    }
    if (seconds == 0) {
      return false;
    }
    clock_.Sleep(kAcknowledgementPollMilliseconds * kMicrosecondsPerMillisecond);
    --seconds;
  }
}
