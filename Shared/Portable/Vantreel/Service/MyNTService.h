#pragma once
#include <functional>

#include "Shared/Portable/Vantreel/Service/CNTService.h"
#include "Shared/Portable/Vantreel/Service/StandardOutputLines.h"

// The relay's service: Run reports RUNNING and calls the run callback, Stop reports STOP_PENDING
// and calls the stop callback, each inside the crash-report guard; an exception that leaves a
// callback is reported (when it qualifies) and dropped, so the service still reports STOPPED.
// The run callback is given the console's lines (standard output) in the console run, else null;
// they live as long as the service.
// Threads: Run on the action's thread, Stop on the stop-signal thread.
class MyNTService : public CNTService {
 public:
  using RunCallback = std::function<void(ConsoleLines* console)>;
  using Callback = std::function<void()>;

  MyNTService(UText<UTF8> serviceName, UText<UTF8> displayName, RunCallback run, Callback stop,
              Options options = Options());

  void Run(int argc, const char* const* argv) override;
  void Stop() override;

 private:
  RunCallback run_;
  Callback stop_;
  StandardOutputLines console_;
};
