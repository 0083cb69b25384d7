#pragma once
#include <atomic>
#include <functional>

#include "Relay/Interfaces/ReportCertificateSource.h"

// The report certificate a test chooses: each read is counted and answered by `read` (an empty
// holder when unset), which may raise. Set it before the code under test runs.
struct FakeReportCertificate : ReportCertificateSource {
  AutoX509 ReadReportCertificate() override {
    ++reads;
    return read ? read() : AutoX509();
  }

  std::function<AutoX509()> read;
  std::atomic<int> reads{0};
};
