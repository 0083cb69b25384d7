#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"

class CallableFunction;
class GatherOptionsManager;
class HTTPRequester;

// The connectivity test (TestParentConnectivity) on a thread of its own, "ConnectivityTest", so
// that a parent or content host that trickles its answer to a probe holds that thread alone, never
// the gather loop, which launches gathers and runs the download round meanwhile. It tests at once,
// then again each time the interval has passed since the last test ended ("SuccessInterval" after
// a content host that answered, else "FailureInterval", read after every test; while it is 0 the
// test waits, and the interval is read again after each "InactiveLoopDelayMilliseconds"), until
// the stop event is set or the owner destroys it. A failing test is logged on critical as
// "Exception in CheckConnectivity test: " and the description, and the thread goes on.
// A probe in progress is interrupted by either end (StopRequest), so that the owner never waits
// for a probe's deadline.
// Ownership: borrows the options, the requester and the stop event, which must outlive it; the
// options and the requester guard themselves. Threads: its own, which the destructor ends and
// joins.
class ConnectivityTestThread {
 public:
  ConnectivityTestThread(GatherOptionsManager& options, HTTPRequester& requester,
                         const Event& stop);
  ~ConnectivityTestThread();
  ConnectivityTestThread(const ConnectivityTestThread&) = delete;
  ConnectivityTestThread& operator=(const ConnectivityTestThread&) = delete;

 private:
  void Run();

  GatherOptionsManager& options_;
  HTTPRequester& requester_;
  const Event& stop_;
  // Set by the destructor.
  Event end_;
  std::unique_ptr<CallableFunction> body_;
  Thread thread_;
};
