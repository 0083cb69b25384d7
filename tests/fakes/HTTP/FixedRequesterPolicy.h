#pragma once
#include "Shared/Portable/Vantreel/HTTP/ClientCertificatePolicy.h"
#include "Shared/Portable/Vantreel/HTTP/DownloadThrottlePolicy.h"

// The two policies of a parent requester as a test sets them: the throttle and the choice of
// client credentials are the fields' values at each request (no throttle and the current
// certificate unless the test changes them). Threads: set the fields before requests run.
struct FixedRequesterPolicy : DownloadThrottlePolicy, ClientCertificatePolicy {
  DownloadThrottleOptions throttle;
  bool useCurrentClientCertificate = true;

  DownloadThrottleOptions GetThrottleSettings() override { return throttle; }
  bool UseCurrentClientCertificate() override { return useCurrentClientCertificate; }
};
