/*
 * Checks the shared test PKI against libcrypto itself, so that a test relying on a role such as
 * "expired" or "badly signed" can count on that being the reason for a failure. The first three
 * tests read the objects of TestPKI::Instance without changing them: chains, the Site's second
 * issue, and the CRLs with their extensions. The last two cover the helpers for PEM files and for
 * names. Checks whose result is used afterwards are ASSERTs, so a missing object ends the test
 * there.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// libcrypto's own verdict on the certificate: trusted Root, the other CAs untrusted.
int VerifyWithLibcrypto(X509* certificate) {
  const TestPKI& pki = TestPKI::Instance();
  const AutoX509_STORE store = TestPKI::TrustedStore({pki.Root().certificate.Get()});
  // The Signer needs the Site and the Registrar to reach the Root, the Computer needs the Client
  // CA. The Site's reissue is not among them, so certificates it issued are not for this helper.
  const AutoX509Stack untrusted =
      TestPKI::Stack({pki.Registrar().certificate.Get(), pki.Site().certificate.Get(),
                      pki.ClientCA().certificate.Get()});
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  // The context borrows the store and the stack, so both must live until it is freed. No CRL
  // checking is switched on, which is why a revoked certificate still verifies.
  X509_STORE_CTX_init(context, store.Get(), certificate, untrusted.Get());
  const int verified = X509_verify_cert(context);
  // X509_verify_cert gives 1 for success and 0 or less for failure; the reason sits in the context
  // and has to be read before that is freed.
  const int error = verified == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
  X509_STORE_CTX_free(context);
  return error;
}

TEST(TestPKITest, EachCertificateChainsToTheRootOrFailsAsItsRoleSays) {
  const TestPKI& pki = TestPKI::Instance();
  struct Case {
    const char* name;
    const CertificateAndKey& subject;
    int error;
  };
  // The failures come from different stages. The Stranger stops at depth zero, being self-signed
  // and not in the store. BadlySignedSigner finds the Site as issuer, then fails on the signature.
  // ExpiredSigner has a good signature and fails on its dates.
  const Case cases[] = {
      {"Signer", pki.Signer(), X509_V_OK},
      {"RevokedSigner", pki.RevokedSigner(), X509_V_OK},
      {"Encryption", pki.Encryption(), X509_V_OK},
      {"Computer", pki.Computer(), X509_V_OK},
      {"ManagedComputer", pki.ManagedComputer(), X509_V_OK},
      {"Server", pki.Server(), X509_V_OK},
      {"Client", pki.Client(), X509_V_OK},
      {"ExpiredSigner", pki.ExpiredSigner(), X509_V_ERR_CERT_HAS_EXPIRED},
      {"BadlySignedSigner", pki.BadlySignedSigner(), X509_V_ERR_CERT_SIGNATURE_FAILURE},
      {"Stranger", pki.Stranger(), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyWithLibcrypto(c.subject.certificate.Get()), c.error);
    // This holds for the failing roles too: BadlySignedSigner was signed with a foreign key, but
    // its own key pair still matches.
    EXPECT_EQ(X509_check_private_key(c.subject.certificate.Get(), c.subject.key.Get()), 1);
  }
  EXPECT_EQ(EVP_PKEY_get_base_id(pki.Encryption().key.Get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_base_id(pki.Signer().key.Get()), EVP_PKEY_EC);
}

TEST(TestPKITest, TheSiteReissueDiffersFromTheSiteOnlyInItsSubject) {
  const TestPKI& pki = TestPKI::Instance();
  X509* site = pki.Site().certificate.Get();
  X509* reissue = pki.SiteReissue().certificate.Get();
  EXPECT_TRUE(SameSerialNumber(site, reissue));
  EXPECT_TRUE(SamePublicKey(site, reissue));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(site), X509_get_issuer_name(reissue)), 0);
  // X509_NAME_cmp gives 0 for equal names; here the organisations differ, "Relay Tests" against
  // "Relay Tests Renamed".
  EXPECT_NE(X509_NAME_cmp(X509_get_subject_name(site), X509_get_subject_name(reissue)), 0);
  // The reissue's signer names the second subject and verifies with the shared key.
  X509* signer = pki.ReissueSigner().certificate.Get();
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(signer), X509_get_subject_name(reissue)), 0);
  EXPECT_TRUE(VerifyCertificateSignature(signer, X509_get0_pubkey(site)));
}

TEST(TestPKITest, CRLsAreSignedByTheirIssuerAndCarryTheirExtensions) {
  const TestPKI& pki = TestPKI::Instance();
  X509_CRL* siteCRL = pki.SiteCRL();
  EXPECT_EQ(X509_CRL_verify(siteCRL, X509_get0_pubkey(pki.Site().certificate.Get())), 1);
  X509_REVOKED* revoked = nullptr;
  // The lookup goes by issuer and serial: 7 is listed and gives 1, 4 is not and gives 0. `revoked`
  // points into the CRL and must not be freed.
  EXPECT_EQ(X509_CRL_get0_by_cert(siteCRL, &revoked, pki.RevokedSigner().certificate.Get()), 1);
  EXPECT_EQ(X509_CRL_get0_by_cert(siteCRL, &revoked, pki.Signer().certificate.Get()), 0);
  // The decoded extension is a new structure owned by the test, hence the free below; null means
  // it is absent, repeated or unreadable.
  AUTHORITY_KEYID* authority = static_cast<AUTHORITY_KEYID*>(
      X509_CRL_get_ext_d2i(siteCRL, NID_authority_key_identifier, nullptr, nullptr));
  ASSERT_NE(authority, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(authority->keyid,
                                  X509_get0_subject_key_id(pki.Site().certificate.Get())),
            0);
  AUTHORITY_KEYID_free(authority);

  X509_CRL* computers = pki.ComputersRevokedCRL();
  EXPECT_EQ(X509_CRL_verify(computers, X509_get0_pubkey(pki.Site().certificate.Get())), 1);
  // Starting at -1 searches from the first extension. A negative result means not found, so it
  // must not be used as a position.
  const int supporting = X509_CRL_get_ext_by_NID(computers, CRLSupportingCertificatesObject(), -1);
  ASSERT_GE(supporting, 0);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_CRL_get_ext(computers, supporting));
  // In DER, 0xA1 is the context-specific, constructed tag 1 (0x80 + 0x20 + 1), so the value starts
  // with the field tagged [1].
  EXPECT_EQ(ASN1_STRING_get0_data(value)[0], 0xA1);
  EXPECT_GE(X509_CRL_get_ext_by_NID(computers, IndirectRevocationListObject(), -1), 0);
}

// A credential file written from the PEM texts reads back as the same certificate and key.
TEST(TestPKITest, PEMTextsMakeACredentialFile) {
  const TestPKI& pki = TestPKI::Instance();
  const ScratchDirectory scratch;
  // Key and certificate stand in one file, the key first; each PEM block carries its own label.
  WriteFile(scratch.Path("server.pem"),
            PrivateKeyPEM(pki.Server().key.Get()) + CertificatePEM(pki.Server().certificate.Get()));
  const CertificateAndKey read = ReadCertificateAndKeyFile(scratch.Location("server.pem"));
  EXPECT_EQ(X509_cmp(read.certificate.Get(), pki.Server().certificate.Get()), 0);
  // EVP_PKEY_eq can also give negative values for keys it cannot compare, so the test asks for
  // exactly 1.
  EXPECT_EQ(EVP_PKEY_eq(read.key.Get(), pki.Server().key.Get()), 1);
}

// Each entry of a name is a relative distinguished name of its own unless it asks to join.
TEST(TestPKITest, NameEntriesStandInTheirOwnSetsUnlessTheyJoin) {
  // The third entry spells out type 12, the default, because `set` comes after it in the
  // initialiser.
  const AutoX509_NAME name = TestName({{NID_commonName, "a"},
                                       {NID_organizationName, "b"},
                                       {NID_organizationalUnitName, "c", 12, -1}});
  ASSERT_EQ(X509_NAME_entry_count(name.Get()), 3);
  // The set number counts relative distinguished names from 0: "a" is 0, "b" is 1, and "c" with -1
  // stays in 1 instead of opening 2.
  EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(name.Get(), 0)), 0);
  EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(name.Get(), 1)), 1);
  EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(name.Get(), 2)), 1);
}

}  // namespace
