/*
 * Checks how a peer certificate is judged by its chain and by the computer ID in its subject. Each
 * table row is run against a store that trusts the test root, and both the verdict and the error
 * left in the context are compared. A wrong or malformed ID fails even on a good chain, and a
 * certificate without one is judged by its chain.
 */
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/PeerComputerIDCheck.h"
#include "tests/fakes/PKI/TestPKI.h"

namespace {

struct Verdict {
  bool accepted;
  int error;
};

// The function's verdict on the certificate over a store that trusts the test root.
Verdict Judge(X509* certificate, PeerComputerIDCheck check) {
  // The context borrows the store without owning it, so the store has to live until the context is
  // freed.
  AutoX509_STORE store = TestPKI::TrustedStore({TestPKI::Instance().Root().certificate.Get()});
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  EXPECT_EQ(X509_STORE_CTX_init(context, store.Get(), certificate, nullptr), 1);
  const bool accepted = VerifyPeerComputerID(context, &check);
  const int error = X509_STORE_CTX_get_error(context);
  X509_STORE_CTX_free(context);
  return {accepted, error};
}

// Issued by the trusted root, so the chain is good and the verdict depends on the ID field alone.
CertificateAndKey ChildCertificate(const std::string& computerIDField) {
  return TestCertificateBuilder()
      .Subject({{NID_commonName, "Child Relay"}, {kNameNID, computerIDField}})
      .Serial(70)
      .IssuedBy(TestPKI::Instance().Root())
      .Build();
}

TEST(PeerComputerIDCheckTest, AVerifiedLeafMustNameTheExpectedComputerWhenItNamesOne) {
  const TestPKI& pki = TestPKI::Instance();
  const CertificateAndKey child = ChildCertificate("ComputerID:42");
  // The trailing "x" makes the whole field malformed. It is not read as 42, so expecting computer
  // 42 still fails.
  const CertificateAndKey malformed = ChildCertificate("ComputerID:42x");
  struct Case {
    const char* name;
    X509* certificate;
    // The first value is the expected computer, the second whether an unverified chain may pass.
    // With {43, true} the child naming 42 is still refused, as the flag excuses the chain and not
    // the ID.
    PeerComputerIDCheck check;
    bool accepted;
    // An accepted stranger must leave X509_V_OK, so the chain's earlier error may not remain in
    // the context. A refused one keeps OpenSSL's own code for the chain failure.
    int error;
  };
  const Case cases[] = {
      {"TheExpectedComputer", child.certificate.Get(), {42, false}, true, X509_V_OK},
      {"AnotherComputer",
       child.certificate.Get(),
       {43, false},
       false,
       X509_V_ERR_APPLICATION_VERIFICATION},
      {"AnotherComputerEvenWhenUnverifiedChainsPass",
       child.certificate.Get(),
       {43, true},
       false,
       X509_V_ERR_APPLICATION_VERIFICATION},
      {"AMalformedComputerID",
       malformed.certificate.Get(),
       {42, false},
       false,
       X509_V_ERR_APPLICATION_VERIFICATION},
      {"NoComputerIDIsJudgedByItsChain",
       pki.Server().certificate.Get(),
       {42, false},
       true,
       X509_V_OK},
      {"ASelfSignedStranger",
       pki.Stranger().certificate.Get(),
       {42, false},
       false,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"AStrangerWhenUnverifiedChainsPass",
       pki.Stranger().certificate.Get(),
       {42, true},
       true,
       X509_V_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict verdict = Judge(c.certificate, c.check);
    EXPECT_EQ(verdict.accepted, c.accepted);
    EXPECT_EQ(verdict.error, c.error);
  }
}

}  // namespace
