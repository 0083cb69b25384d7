#include "Relay/StopEvent.h"

Event& RelayStopEvent() {
  // Never destroyed: threads may still test it while the process exits.
  static Event* const stopEvent = new Event();
  return *stopEvent;
}

bool IsStopRequested() { return RelayStopEvent().Wait(0); }
