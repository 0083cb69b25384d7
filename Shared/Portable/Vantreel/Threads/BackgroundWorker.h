#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "Shared/Portable/Vantreel/Threads/Thread.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

// A polled worker on a thread of its own (the upload manager is one): every round of 100 ms it
// serves one pause or resume request and, when running and no wait is pending, calls DoWork, whose
// result is the wait in milliseconds before the next call (0 and 100 mean the next round, 250 the
// third). A DoWork that raises InterruptWorkException ends its round quietly; any other exception
// is written as a critical line through FoundationLog, and the worker goes on with the next
// round. Requests wait for the worker's acknowledgement in sleeps of 1,000 ms, at most the given
// seconds, and say whether it came (0 seconds only raises the request). Every sleep is on the
// worker's clock: the process's clock (CurrentClock) when it was made, or the one it was given.
//
// Lifetime: created (paused or running) -> Start -> running or paused -> stopped. The worker owns
// its thread and joins it: the destructor asks for a stop and waits without limit for the thread.
// Since a subclass is destroyed before this base, the most derived class, when its DoWork (or
// another hook) uses members of a subclass, calls RequestStop and then JoinWorkerThread in its own
// destructor: the thread must be gone before any subclass part is destroyed.
// Threads: requests may come from any thread; DoWork, SetPaused and the hooks of the rounds run on
// the worker's thread; the flags between them are atomic.
class BackgroundWorker {
 public:
  // A worker on the process's clock.
  explicit BackgroundWorker(bool initiallyPaused);
  // A worker whose rounds and requests sleep on `clock`, which must outlive it.
  BackgroundWorker(bool initiallyPaused, Clock& clock);
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;
  virtual ~BackgroundWorker();

  // Starts the worker's thread; later calls do nothing. WindowsPlatform::ThreadError when it cannot
  // start.
  void Start();
  // Asks the worker to stop, calls OnStopRequested and waits for the stop; true when the worker has
  // stopped. After a stop the worker's thread ends.
  virtual bool RequestStop(std::uint32_t seconds);
  // Asks the worker to pause, calls OnPauseRequested and waits for the worker to acknowledge this
  // request; true when it did.
  virtual bool RequestPause(std::uint32_t seconds);
  // Asks a paused worker to run again and waits for the worker to acknowledge this request.
  bool RequestResume(std::uint32_t seconds);
  // Waits without limit for the worker's thread to end (it ends after a stop); returns at once when
  // it was never started or has been joined. Called by the owning thread, never by DoWork.
  void JoinWorkerThread();
  // True once the worker has stopped.
  bool HasStopped() const noexcept { return stopped_.load(); }

 protected:
  // One piece of work; returns the milliseconds to wait before the next call.
  virtual std::uint32_t DoWork() = 0;
  // Called on the requesting thread when a stop or a pause is asked for; nothing in the base.
  virtual void OnStopRequested();
  virtual void OnPauseRequested();
  // Stores the current paused state (on the worker's thread); subclasses may extend it.
  virtual void SetPaused(bool paused);

 private:
  class Body;

  void Run();
  // Calls the step; an exception is logged. False when it raised.
  template <class Step>
  bool RunLogged(const char* what, Step step);
  std::uint32_t CallDoWork();
  bool WaitForAcknowledgement(const std::atomic<bool>& flag, std::uint32_t seconds);

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> pauseRequested_{false};
  std::atomic<bool> pauseAcknowledged_{false};
  std::atomic<bool> resumeRequested_{false};
  std::atomic<bool> resumeAcknowledged_{false};
  const bool initiallyPaused_;
  std::atomic<bool> paused_;
  Clock& clock_;
  std::unique_ptr<Body> body_;
  Thread thread_;
};
