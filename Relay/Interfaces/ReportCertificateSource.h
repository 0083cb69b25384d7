#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"

// The certificate that the report forwarders encrypt their batches for: the report-encryption
// certificate of the local client's action-site masthead. The run's ActionSiteReportCertificate
// implements it; the report key store reads it (ReportKeyStore.h).
// Ownership: borrowed; the owner outlives the report forwarding. Threads: any thread.
class ReportCertificateSource {
 public:
  virtual ~ReportCertificateSource() = default;
  // A copy the caller owns, or an empty holder for a masthead without one; any other failure
  // raises.
  virtual AutoX509 ReadReportCertificate() = 0;

  // A source that has none: what reads no certificate (the diagnostics page's display of the
  // settings) is given it.
  static ReportCertificateSource& None();

 private:
  class NoCertificate;
};

class ReportCertificateSource::NoCertificate final : public ReportCertificateSource {
 public:
  AutoX509 ReadReportCertificate() override { return AutoX509(); }
};

inline ReportCertificateSource& ReportCertificateSource::None() {
  static NoCertificate none;
  return none;
}
