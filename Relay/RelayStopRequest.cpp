/*
 * Turns repeated stop calls into one log line and one set event, which waiting threads and
 * IsRequested both read.
 */
#include "Relay/RelayStopRequest.h"

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

void RelayStopRequest::Request() {
  if (asked_.exchange(true)) {
    return;
  }
  LogLine(kCriticalChannel, "VYD Relay received stop request");
  event_.Set();
}

bool RelayStopRequest::IsRequested() const { return event_.Wait(0); }
