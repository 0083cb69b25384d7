#pragma once
#include <initializer_list>

#include "Shared/Portable/Vantreel/Text/UText.h"

// The boundary of a thread body, a scheduled task, a step of a worker's loop or a request: where
// whatever the body throws, of any type, is caught, described (DescribeCurrentException) and
// written as one line on the critical channel of FoundationLog, so that the thread, the schedule or
// the server goes on. The line is the pieces of the prefix followed by the description, for example
// {"Error running task ", name, ": "}; the pieces are joined only when something was caught, and
// must live until the call returns. Threads: any thread.

// Inside a catch block: writes the line for the exception being handled. Never raises: a line that
// cannot be built or written is lost.
void LogBoundaryFailure(std::initializer_list<UText<UTF8>> prefix) noexcept;

// Runs the body: true when it returned; false when it threw, after LogBoundaryFailure. A caller
// that must still answer for the failure (a 500 to the client, an unacknowledged request) does so
// on false.
template <class Body>
bool RunAtBoundary(std::initializer_list<UText<UTF8>> prefix, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    // The boundary itself: nothing above it catches.
    LogBoundaryFailure(prefix);
    return false;
  }
}
