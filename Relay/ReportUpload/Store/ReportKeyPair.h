#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"

// One report decryption key: a certificate and its private key, whose copy duplicates both
// (DuplicateX509, DuplicatePrivateKey), so that a copy never shares libcrypto objects with the
// pair it came from and a reload of the key store never touches what a request is using. A copy
// raises DuplicateX509_Failed or DuplicatePrivateKey_Failed. Threads: one thread at a time.
struct ReportKeyPair : CertificateAndKey {
  ReportKeyPair() noexcept = default;
  // Duplicates the source's objects.
  explicit ReportKeyPair(const CertificateAndKey& source);
  ReportKeyPair(const ReportKeyPair& other)
      : ReportKeyPair(static_cast<const CertificateAndKey&>(other)) {}
  ReportKeyPair& operator=(const ReportKeyPair& other);
  ReportKeyPair(ReportKeyPair&&) noexcept = default;
  ReportKeyPair& operator=(ReportKeyPair&&) noexcept = default;
};
