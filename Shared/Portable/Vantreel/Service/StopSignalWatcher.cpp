/*
 * Turns asynchronous stop signals into ordinary calls on one thread. The signals are blocked
 * before that thread is created, it collects them with sigwait, and a private wake-up signal
 * together with an atomic flag ends its loop. Start and Stop share the handler and the thread
 * without a lock, so they must not overlap.
 */
#include "Shared/Portable/Vantreel/Service/StopSignalWatcher.h"

#include <pthread.h>
#include <signal.h>

#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"

namespace {

// Sent by Stop to the watcher's own thread to end its wait.
constexpr int kWakeSignal = SIGUSR1;

sigset_t WatchedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, kWakeSignal);
  return signals;
}

}  // namespace

StopSignalWatcher::~StopSignalWatcher() { Stop(); }

void StopSignalWatcher::BlockStopSignals() {
  const sigset_t signals = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void StopSignalWatcher::Start(std::function<void(int)> handler) {
  // Ends an earlier thread first, because the handler is replaced below without a lock.
  Stop();
  BlockStopSignals();
  handler_ = std::move(handler);
  stopping_.store(false);
  thread_ = Thread(*this);
}

void StopSignalWatcher::Stop() {
  if (thread_.IsEmpty()) {
    return;
  }
  // The flag must be set before the wake-up signal: a watcher that woke and found it false would
  // wait again, and the join would never return.
  stopping_.store(true);
  pthread_kill(static_cast<pthread_t>(thread_.Handle()), kWakeSignal);
  thread_.Join();
}

void StopSignalWatcher::Run() {
  NameCurrentThread("StopSignals");
  const sigset_t signals = WatchedSignals();
  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) {
      continue;
    }
    if (received == kWakeSignal) {
      if (stopping_.load()) {
        return;
      }
      continue;
    }
    // Each signal's handling is a boundary: the watcher goes on with the next one.
    RunAtBoundary({"Stop signal handler failed: "}, [&] { handler_(received); });
  }
}
