#pragma once
#include <atomic>

#include "Shared/Portable/Vantreel/Threads/Event.h"

// The relay's stop: the event every loop and long operation of a run ends on (they are given it,
// or an interruptor on it), clear when made, set once by Request and never reset. The process
// entry makes one for the service's run and hands it to the run and to the stop callback; tests
// make their own. It must outlive the run and every thread that waits on it.
// Threads: any thread; Request comes from the stop-signal thread while the run goes on.
class RelayStopRequest {
 public:
  RelayStopRequest() = default;
  RelayStopRequest(const RelayStopRequest&) = delete;
  RelayStopRequest& operator=(const RelayStopRequest&) = delete;

  Event& StopEvent() noexcept { return event_; }
  // Logs "VYD Relay received stop request" on critical and sets the event, the first time only:
  // every SIGTERM and Ctrl-C calls it, also while the relay shuts down.
  void Request();
  // Whether the event is set (a wait of zero).
  bool IsRequested() const;

 private:
  Event event_;
  std::atomic<bool> asked_{false};
};
