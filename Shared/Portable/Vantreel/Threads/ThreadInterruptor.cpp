/*
 * Reaches the flag through temporary accessors that each lock for one expression, so StopRequest
 * is thrown with the lock already released.
 */
#include "Shared/Portable/Vantreel/Threads/ThreadInterruptor.h"

#include "Shared/Portable/Vantreel/Threads/Errors.h"

void ThreadInterruptor::RequestStop() { *stopRequested_.Lock() = true; }

void ThreadInterruptor::ClearStop() { *stopRequested_.Lock() = false; }

bool ThreadInterruptor::IsStopRequested() const { return *stopRequested_.Lock(); }

void ThreadInterruptor::CheckForStop() {
  if (IsStopRequested()) {
    throw StopRequest();
  }
}
