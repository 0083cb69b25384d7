// The relay's executable: VYDRelay. Under a debugger the service runs without the crash guard, so
// the debugger sees every exception first; otherwise crashes leave crash reports.
#include "Relay/RelayService.h"
#include "Relay/SystemStartProbes.h"
#include "Shared/Portable/Vantreel/Platform/DebuggerProbe.h"
#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"
#include "Shared/Portable/Vantreel/Service/CrashReportHandlers.h"
#include "Shared/Portable/Vantreel/Service/RunWithCrashDumpGuard.h"
#include "Shared/Portable/Vantreel/Service/StopSignalWatcher.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the heap's arena bound.
  StopSignalWatcher::BlockStopSignals();
  FixHeapThresholds();
  SystemStartProbes probes;
  if (IsDebuggerPresent()) {
    return RunRelayService(argc, argv, probes);
  }
  InstallCrashReportHandlers();
  return RunWithCrashDumpGuard([&] { return RunRelayService(argc, argv, probes); });
}
