/*
 * Duplicates a certificate and its key into a new pair. Assignment finishes both duplicates before
 * it moves them in, so a failure never leaves a new certificate beside an old key.
 */
#include "Relay/ReportUpload/Store/ReportKeyPair.h"

#include <utility>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLKeys.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"

ReportKeyPair::ReportKeyPair(const CertificateAndKey& source) {
  certificate = DuplicateX509(source.certificate.Get());
  key = DuplicatePrivateKey(source.key.Get());
}

ReportKeyPair& ReportKeyPair::operator=(const ReportKeyPair& other) {
  if (this != &other) {
    *this = ReportKeyPair(other);
  }
  return *this;
}
