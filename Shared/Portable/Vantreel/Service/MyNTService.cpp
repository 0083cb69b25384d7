#include "Shared/Portable/Vantreel/Service/MyNTService.h"

#include "Shared/Portable/Vantreel/Service/RunWithCrashDumpGuard.h"

MyNTService::MyNTService(UText<UTF8> serviceName, UText<UTF8> displayName, RunCallback run,
                         Callback stop, Options options)
    : CNTService(serviceName, displayName, options), run_(std::move(run)), stop_(std::move(stop)) {}

void MyNTService::Run(int /*argc*/, const char* const* /*argv*/) {
  ReportStatus(ServiceState::kRunning, 3000, 0);
  try {
    RunWithCrashDumpGuard([this] { run_(IsConsoleMode() ? &console_ : nullptr); });
  } catch (...) {
    // The service's boundary: the guard has written its report; the service goes on to stop.
  }
}

void MyNTService::Stop() {
  ReportStatus(ServiceState::kStopPending, 30000, 0);
  try {
    RunWithCrashDumpGuard(stop_);
  } catch (...) {
    // As in Run.
  }
}
