/*
 * Checks one encryption certificate against a store that gains revocations step by step: none,
 * then one sent by the registrar, then one sent by the site. Only the last may make the check
 * throw. The order matters because the store keeps what was added before.
 */
#include <gtest/gtest.h>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptionCertificateRevocation.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"

namespace {

// Only the masthead's own site certificate may withdraw the report-encryption certificate that
// the masthead carries.
TEST(EncryptionCertificateRevocationTest, OnlyTheMastheadsSiteRevokesTheEncryptionCertificate) {
  const TestPKI& pki = TestPKI::Instance();
  X509* encryption = pki.Encryption().certificate.Get();
  const std::unique_ptr<SignatureVerificationState> masthead = SiteMastheadStateForTest();
  RevocationStore store;
  EXPECT_NO_THROW(CheckEncryptionCertificateRevocation(encryption, *masthead, store));

  // The registrar may revoke certificates, but not this one.
  TestCRLBuilder registrarList(pki.Site());
  // The inner list is made for the site in both rounds; only the issuer of the CRL around it
  // changes, so that issuer decides the outcome.
  registrarList.Revoke(encryption);
  const AutoX509_CRL byRegistrar =
      TestCRLBuilder(pki.Registrar())
          .SupportingCertificates({pki.Registrar().certificate.Get()})
          .IndirectRevocationList(registrarList)
          .Build();
  // No certificates are passed beside the CRL, since the builder was given the supporting ones.
  store.AddCRL(byRegistrar.Get(), nullptr);
  EXPECT_NO_THROW(CheckEncryptionCertificateRevocation(encryption, *masthead, store));

  // The registrar's CRL is still in the store and must not hinder the site's.
  TestCRLBuilder siteList(pki.Site());
  siteList.Revoke(encryption);
  const AutoX509_CRL bySite = TestCRLBuilder(pki.Site())
                                  .SupportingCertificates({pki.Site().certificate.Get(),
                                                           pki.Registrar().certificate.Get()})
                                  .IndirectRevocationList(siteList)
                                  .Build();
  store.AddCRL(bySite.Get(), nullptr);
  EXPECT_THROW(CheckEncryptionCertificateRevocation(encryption, *masthead, store),
               CertificateIndirectlyRevoked);
}

}  // namespace
