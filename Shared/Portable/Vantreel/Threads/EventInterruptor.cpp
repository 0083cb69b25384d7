/*
 * Turns a set event into a StopRequest by polling with a zero time-out.
 */
#include "Shared/Portable/Vantreel/Threads/EventInterruptor.h"

#include "Shared/Portable/Vantreel/Threads/Errors.h"

void EventInterruptor::CheckForStop() {
  if (event_.Wait(0)) {
    throw StopRequest();
  }
}
