#pragma once
#include <atomic>
#include <functional>

#include "Shared/Portable/Vantreel/Threads/Callable.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"

// The console's and the service manager's way to stop the relay: SIGINT (Ctrl-C), SIGTERM and
// SIGHUP (a terminal that went away, or a reload habit: the relay takes no reload signal) are
// blocked in every thread and taken by one thread of this watcher (sigwait), which calls the
// handler with the signal for each of them, so the handler runs on an ordinary thread and may take
// locks and log. SIGPIPE is ignored. BlockStopSignals must run before the process starts any other
// thread (threads inherit the mask); Start does it again for the calling thread.
// Ownership: owns its thread, joined by Stop and the destructor. Threads: Start and Stop belong to
// the owner; the handler runs on the watcher's thread.
class StopSignalWatcher : public Callable<> {
 public:
  StopSignalWatcher() = default;
  ~StopSignalWatcher() override;
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // Blocks SIGINT, SIGTERM, SIGHUP and the watcher's own wake-up signal in the calling thread, and
  // ignores SIGPIPE for the process.
  static void BlockStopSignals();

  // Starts the thread that hands each SIGINT, SIGTERM and SIGHUP to the handler.
  void Start(std::function<void(int signal)> handler);
  // Ends and joins the thread; signals that arrive afterwards stay pending and do nothing.
  void Stop();

  // The thread's body.
  void Run() override;

 private:
  std::function<void(int)> handler_;
  std::atomic<bool> stopping_{false};
  Thread thread_;
};
