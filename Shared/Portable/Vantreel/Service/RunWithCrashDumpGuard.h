#pragma once
#include <exception>
#include <utility>

#include "Shared/Portable/Vantreel/Service/CrashReports.h"

// Runs the body and returns its result. An exception that leaves the body first passes
// WriteCrashMiniDump (a crash report when it qualifies: not a NonDumpableException, reports
// enabled), then leaves the guard unchanged, for the caller's own handlers. Every long-running body
// that must not lose a crash runs inside it: the service's run and stop callbacks, the relay run
// sequence, gather threads, the forwarders and request handlers of some plug-ins.
template <class Body>
decltype(auto) RunWithCrashDumpGuard(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    // The crash guard is a boundary: report, then let the exception travel on unchanged.
    WriteCrashMiniDump(std::current_exception());
    throw;
  }
}
