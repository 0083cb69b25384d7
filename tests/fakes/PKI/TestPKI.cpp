/*
 * Builds a fixed tree of certificates and two CRLs in the constructor and hands them out through
 * one shared object. The constructor runs from the root downwards, because each IssuedBy reads a
 * member that must already hold its certificate and key. The CRLs come last, since they name
 * finished certificates and are signed with a finished key. TrustedStore and Stack use none of
 * that state: they put the caller's certificates into new containers.
 */
#include "tests/fakes/PKI/TestPKI.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "tests/fakes/PKI/TestPKISupport.h"

namespace {

constexpr int kCN = NID_commonName;
constexpr int kO = NID_organizationName;

// Only the organisation varies, so the two subjects built from this differ in that one entry and
// agree in the common name and the three tagged values.
std::vector<TestNameEntry> SiteSubject(const char* organisation) {
  return {{kCN, "Relay Test Site"},
          {kO, organisation},
          {kNameNID, "Sitename:actionsite"},
          {kNameNID, "GatherURL:http://127.0.0.1/actionsite"},
          {kNameNID, "Server:127.0.0.1"}};
}

}  // namespace

const TestPKI& TestPKI::Instance() {
  // Initialising the local static runs the constructor once, with other threads waiting; if it
  // throws, the next call tries again. The object is not deleted, so its certificates and keys are
  // not freed at exit, when OpenSSL may already have cleaned up.
  static const TestPKI* pki = new TestPKI;
  return *pki;
}

TestPKI::TestPKI() {
  StartOpenSSLOnce();
  root_ = TestCertificateBuilder()
              .Subject({{kCN, "Relay Test Root"}, {kO, "Relay Tests"}})
              .Serial(1)
              .CA()
              .Build();
  registrar_ = TestCertificateBuilder()
                   .Subject({{kCN, "Relay Test Registrar"}, {kO, "Relay Tests"}})
                   .Serial(2)
                   .CA()
                   .IssuedBy(root_)
                   .Build();
  site_ = TestCertificateBuilder()
              .Subject(SiteSubject("Relay Tests"))
              .Serial(3)
              .CA()
              .IssuedBy(registrar_)
              .Build();
  // The Registrar issues serial 3 twice, so issuer and serial do not tell this certificate from
  // the Site; the subject does. Key needs site_ to be built, and sharing that key also gives both
  // the same subject key identifier.
  siteReissue_ = TestCertificateBuilder()
                     .Subject(SiteSubject("Relay Tests Renamed"))
                     .Serial(3)
                     .Key(site_.key.Get())
                     .CA()
                     .IssuedBy(registrar_)
                     .Build();
  const std::vector<TestNameEntry> signerSubject = {{kCN, "Relay Test Signer"},
                                                    {kO, "Relay Tests"}};
  signer_ = TestCertificateBuilder().Subject(signerSubject).Serial(4).IssuedBy(site_).Build();
  expiredSigner_ = TestCertificateBuilder()
                       .Subject({{kCN, "Relay Test Expired Signer"}, {kO, "Relay Tests"}})
                       .Serial(5)
                       .Expired()
                       .IssuedBy(site_)
                       .Build();
  // SigningKey replaces only the key that signs. The issuer name and authority key identifier
  // still point to the Site, so a chain is found and the failure shows up at the signature check.
  badlySignedSigner_ = TestCertificateBuilder()
                           .Subject({{kCN, "Relay Test Badly Signed Signer"}, {kO, "Relay Tests"}})
                           .Serial(6)
                           .IssuedBy(site_)
                           .SigningKey(registrar_.key.Get())
                           .Build();
  // An ordinary certificate in itself: it counts as revoked only for code that consults siteCRL_,
  // which lists it below.
  revokedSigner_ = TestCertificateBuilder()
                       .Subject({{kCN, "Relay Test Revoked Signer"}, {kO, "Relay Tests"}})
                       .Serial(7)
                       .IssuedBy(site_)
                       .Build();
  encryption_ = TestCertificateBuilder()
                    .Subject({{kCN, "Relay Test Encryption"}, {kO, "Relay Tests"}})
                    .Serial(8)
                    .NewKey(TestKeyKind::kRSA2048)
                    .IssuedBy(site_)
                    .Build();
  // The issuer name carries "Relay Tests Renamed", yet the signature also verifies with the Site's
  // public key, because both issues share it.
  reissueSigner_ = TestCertificateBuilder()
                       .Subject({{kCN, "Relay Test Reissue Signer"}, {kO, "Relay Tests"}})
                       .Serial(9)
                       .IssuedBy(siteReissue_)
                       .Build();
  clientCA_ = TestCertificateBuilder()
                  .Subject({{kCN, "Relay Test Client CA"}, {kO, "Relay Tests"}})
                  .Serial(10)
                  .CA()
                  .IssuedBy(root_)
                  .Build();
  computer_ = TestCertificateBuilder()
                  .Subject({{kCN, "Relay Test Computer"}, {kNameNID, "ComputerID:1234"}})
                  .Serial(11)
                  .IssuedBy(clientCA_)
                  .Extension(NID_ext_key_usage, "clientAuth")
                  .Build();
  // Serial 15 follows the Stranger's 14, although this certificate is built earlier; new ones need
  // a number not used here, 1 to 15 being taken.
  managedComputer_ = TestComputerCertificate("Relay Test Managed Computer", 5678, 15, clientCA_);
  server_ = TestCertificateBuilder()
                .Subject({{kCN, "localhost"}})
                .Serial(12)
                .IssuedBy(root_)
                .Extension(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1")
                .Extension(NID_ext_key_usage, "serverAuth")
                .Build();
  client_ = TestCertificateBuilder()
                .Subject({{kCN, "Relay Test Client"}})
                .Serial(13)
                .IssuedBy(root_)
                .Extension(NID_ext_key_usage, "clientAuth")
                .Build();
  stranger_ =
      TestCertificateBuilder().Subject({{kCN, "Relay Test Stranger"}}).Serial(14).CA().Build();

  siteCRL_ = TestCRLBuilder(site_).Revoke(revokedSigner_.certificate.Get()).Build();
  // This builder is not built into a CRL of its own. It gathers the entries under the Client CA's
  // name, the Computer's serial 11, and goes into the outer CRL, which the Site signs. Revoke has
  // to come before the handover.
  TestCRLBuilder computersBody(clientCA_);
  computersBody.Revoke(computer_.certificate.Get());
  computersRevokedCRL_ =
      TestCRLBuilder(site_)
          .SupportingCertificates({site_.certificate.Get(), registrar_.certificate.Get()})
          .IndirectRevocationList(computersBody)
          .Build();
}

AutoX509_STORE TestPKI::TrustedStore(std::initializer_list<X509*> certificates) {
  AutoX509_STORE store = NewX509Store();
  // An empty list gives a store that trusts nothing, so no chain can end in it.
  for (X509* certificate : certificates) {
    AddCertificateToStore(store.Get(), certificate);
  }
  return store;
}

AutoX509Stack TestPKI::Stack(std::initializer_list<X509*> certificates) {
  AutoX509Stack stack = NewX509Stack();
  for (X509* certificate : certificates) {
    stack.Push(certificate);
  }
  return stack;
}
