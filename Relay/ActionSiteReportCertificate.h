#pragma once
#include "Relay/Interfaces/ReportCertificateSource.h"

class RevocationStore;

// The report-encryption certificate of the action-site masthead, read and verified over the run's
// revocation store at every call (ActionSiteEncryptionCertificate,
// MastheadEncryptionCertificate.h): an empty holder when the masthead carries none; a missing or
// refused masthead, or a revoked certificate, raises.
// Ownership: borrows the revocation store, which must outlive it. Threads: any thread.
class ActionSiteReportCertificate : public ReportCertificateSource {
 public:
  explicit ActionSiteReportCertificate(RevocationStore& revocations) noexcept
      : revocations_(revocations) {}
  AutoX509 ReadReportCertificate() override;

 private:
  RevocationStore& revocations_;
};
