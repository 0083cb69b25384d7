#pragma once
#include "Shared/Portable/Vantreel/HTTP/DownloadThrottleOptions.h"

// The throttling that a requester asks of the serving side for each of its requests. The relay's
// download settings implement it.
// Ownership: borrowed; the implementation outlives every requester given it. Threads: any thread
// at once; asked once per request, before the request is sent.
class DownloadThrottlePolicy {
 public:
  virtual ~DownloadThrottlePolicy() = default;
  // The throttle as it stands now; the percentage of dynamic throttling is not capped here.
  virtual DownloadThrottleOptions GetThrottleSettings() = 0;
};
