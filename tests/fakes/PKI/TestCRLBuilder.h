#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"

// Makes one CRL (v2) for tests. Defaults: issuer name the issuer's subject, an authority key
// identifier holding the issuer's subject key identifier, lastUpdate "20240501100000Z", no
// nextUpdate, no revoked serials, signed with the issuer's key under sha256. Starts OpenSSL when it
// has not started. Threads: one thread builds one CRL.
//   AutoX509_CRL crl = TestCRLBuilder(pki.Site()).Revoke(serial).LastUpdate("20240501110000Z")
//       .SupportingCertificates({site, registrar}).Build();
class TestCRLBuilder {
 public:
  // The issuer must outlive Build.
  explicit TestCRLBuilder(const CertificateAndKey& issuer);
  ~TestCRLBuilder();
  TestCRLBuilder(const TestCRLBuilder&) = delete;
  TestCRLBuilder& operator=(const TestCRLBuilder&) = delete;

  TestCRLBuilder& IssuerName(X509_NAME* name);
  TestCRLBuilder& SigningKey(EVP_PKEY* key);
  // The time as ASN.1 text: "YYMMDDHHMMSSZ" (UTCTime) or "YYYYMMDDHHMMSSZ" (GeneralizedTime);
  // any other text is stored as a GeneralizedTime as it stands ("20240501100000.5Z" makes a
  // lastUpdate that the relay cannot read).
  TestCRLBuilder& LastUpdate(const std::string& text);
  TestCRLBuilder& NextUpdate(const std::string& text);
  TestCRLBuilder& WithoutAuthorityKeyIdentifier();
  // A revoked serial; with `criticalEntryExtension` its entry carries a critical extension.
  TestCRLBuilder& Revoke(std::int64_t serial, bool criticalEntryExtension = false);
  TestCRLBuilder& Revoke(X509* certificate, bool criticalEntryExtension = false);
  // A critical extension of the CRL body that nobody understands.
  TestCRLBuilder& CriticalBodyExtension();
  // The "VYD CRL Supporting Certificates" extension with the certificates, in order.
  TestCRLBuilder& SupportingCertificates(const std::vector<X509*>& certificates);
  // One more "VYD Indirect Revocation List" extension whose value is the body (TBSCertList) of the
  // CRL that `body` builds: its issuer name and revoked serials are those of the list.
  TestCRLBuilder& IndirectRevocationList(TestCRLBuilder& body);

  AutoX509_CRL Build();
  std::string BuildDER();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The CRL's DER encoding.
std::string CRLDER(X509_CRL* crl);
