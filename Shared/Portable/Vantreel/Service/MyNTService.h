#pragma once
#include <functional>

#include "Shared/Portable/Vantreel/Service/CNTService.h"

// The relay's service: Run reports RUNNING and calls the run callback, Stop reports STOP_PENDING
// and calls the stop callback, each inside the crash-report guard; an exception that leaves a
// callback is reported (when it qualifies) and dropped, so the service still reports STOPPED.
// Threads: Run on the action's thread, Stop on the stop-signal thread.
class MyNTService : public CNTService {
 public:
  using Callback = std::function<void()>;

  MyNTService(UText<UTF8> serviceName, UText<UTF8> displayName, Callback run, Callback stop,
              Options options = Options());

  void Run(int argc, const char* const* argv) override;
  void Stop() override;

 private:
  Callback run_;
  Callback stop_;
};
