/*
 * Signs small messages with purpose-built certificates and checks whom the custom-site policy
 * accepts. The fixture builds operator and role certificates under the test site. Its Outcome then
 * signs, runs a new policy over the result and returns either "accepted" or the refusal's class
 * with its cause in parentheses. The revocation store and masthead belong to the fixture, so a CRL
 * added between two calls of Outcome counts in the second.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/CustomSiteSignaturePolicy.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"

namespace {

constexpr int kCN = NID_commonName;
const std::string kSite = "CustomSite_Tools";

class CustomSiteSignaturePolicyTest : public testing::Test {
 protected:
  // A certificate of the test site's tree with "Type:Operator": no role by its chain.
  CertificateAndKey Operator(const std::string& name, std::int64_t serial) {
    return TestCertificateBuilder()
        .Subject({{kCN, name}, {kNameNID, "Type:Operator"}})
        .Serial(serial)
        .IssuedBy(pki_.Site())
        .Build();
  }
  // A role certificate for the holder's subject, with the role extension naming the site.
  CertificateAndKey RoleCertificate(const CertificateAndKey& holder, int roleNID,
                                    const std::string& site, const CertificateAndKey& issuer,
                                    std::int64_t serial) {
    // The holder's subject name is all that is taken from the holder, so it is what ties the role
    // to that person. The role is the extension's NID, and the extension's value is the site name
    // as a DER octet string.
    return TestCertificateBuilder()
        .Subject(X509_get_subject_name(holder.certificate.Get()))
        .Serial(serial)
        .ExtensionDER(roleNID, OctetStringDER(site))
        .IssuedBy(issuer)
        .Build();
  }
  std::string Outcome(const CertificateAndKey& signer, const std::vector<X509*>& certificates,
                      std::int32_t roleMode = CustomSiteSignaturePolicy::kOwnerOrUser) {
    // The policy is new on each call, but it is given the fixture's store, so revocations carry
    // over from earlier calls in the same test.
    CustomSiteSignaturePolicy policy(revocations_, *masthead_, kSite, roleMode);
    return OutcomeForTest(SignedByForTest({{signer, EVP_sha256()}}, certificates), policy);
  }

  // Must stay declared before site_, whose initialiser reads it: members are initialised in order
  // of declaration.
  const TestPKI& pki_ = TestPKI::Instance();
  RevocationStore revocations_;
  std::unique_ptr<SignatureVerificationState> masthead_ = SiteMastheadStateForTest();
  X509* site_ = pki_.Site().certificate.Get();
};

// Custom-site content is signed by holders of the site's owner or user role: the site's
// administrators by their chain, others through a role certificate granted by an administrator
// (owner) or by an owner (user).
TEST_F(CustomSiteSignaturePolicyTest, WhoMaySignCustomSiteContent) {
  const int owner = CustomSiteOwnerObject();
  const int user = CustomSiteUserObject();
  const CertificateAndKey alice = Operator("Alice", 40);
  const CertificateAndKey aliceOwner = RoleCertificate(alice, owner, kSite, pki_.Site(), 41);
  const CertificateAndKey bob = Operator("Bob", 42);
  // Bob's user role rests on Alice's own owner role, so its case must also carry Alice's
  // certificate, her role certificate and the site's.
  const CertificateAndKey bobUser = RoleCertificate(bob, user, kSite, alice, 43);
  // Same holder, issuer and site as bobUser, only with the owner role: an owner may grant the user
  // role but not her own.
  const CertificateAndKey bobOwnerByAlice = RoleCertificate(bob, owner, kSite, alice, 44);
  const CertificateAndKey carol = Operator("Carol", 45);
  // Valid but for the site name, which is not the one the policy was made with.
  const CertificateAndKey carolOtherSite =
      RoleCertificate(carol, owner, "CustomSite_Other", pki_.Site(), 46);
  const CertificateAndKey dave = Operator("Dave", 47);
  // Granted by the site itself, so that its refusal under kOwnerOnly comes from the kind of role
  // and not from the issuer.
  const CertificateAndKey daveUser = RoleCertificate(dave, user, kSite, pki_.Site(), 48);
  // An administrator whose certificate may serve TLS but not sign mail.
  const CertificateAndKey serverOnly = TestCertificateBuilder()
                                           .Subject({{kCN, "Erin"}})
                                           .Serial(49)
                                           .IssuedBy(pki_.Site())
                                           .Extension(NID_ext_key_usage, "serverAuth")
                                           .Build();
  const std::string refused =
      "class NoAuthorizedSignature (class CustomSiteCertificateChainIsUnauthorized)";
  struct Case {
    const char* name;
    std::string outcome;
    std::string expected;
  };
  // Signing and checking happen while this array is filled; the loop below only compares strings.
  // UnknownRoleMode uses the signer of the first case, which is accepted in the default mode, so
  // the mode 2 alone causes the refusal. MayNotSignMail fails in libcrypto's chain check (26 is
  // its invalid-purpose error) and therefore has another cause than the role refusals.
  const Case cases[] = {
      {"TheSiteCertificate", Outcome(pki_.Site(), {}), "accepted"},
      {"AnAdministrator", Outcome(pki_.Signer(), {site_}), "accepted"},
      {"AnOperatorWithoutRole", Outcome(alice, {site_}), refused},
      {"OwnerGrantedByTheSite", Outcome(alice, {aliceOwner.certificate.Get(), site_}), "accepted"},
      {"UserGrantedByAnOwner",
       Outcome(bob, {bobUser.certificate.Get(), alice.certificate.Get(),
                     aliceOwner.certificate.Get(), site_}),
       "accepted"},
      {"UserRoleWhereOnlyOwnersMaySign",
       Outcome(dave, {daveUser.certificate.Get(), site_}, CustomSiteSignaturePolicy::kOwnerOnly),
       refused},
      {"OwnerRoleOnlyFromAnAdministrator",
       Outcome(bob, {bobOwnerByAlice.certificate.Get(), alice.certificate.Get(),
                     aliceOwner.certificate.Get(), site_}),
       refused},
      {"RoleOfAnotherSite", Outcome(carol, {carolOtherSite.certificate.Get(), site_}), refused},
      {"UnknownRoleMode", Outcome(pki_.Site(), {}, 2), refused},
      {"MayNotSignMail", Outcome(serverOnly, {site_}),
       "class NoAuthorizedSignature (class X509VerifyError<26>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome, c.expected);
  }
}

// A role certificate that its issuer revoked grants nothing.
TEST_F(CustomSiteSignaturePolicyTest, ARevokedRoleCertificateGrantsNothing) {
  const CertificateAndKey alice = Operator("Alice", 50);
  const CertificateAndKey aliceOwner =
      RoleCertificate(alice, CustomSiteOwnerObject(), kSite, pki_.Site(), 51);
  const std::vector<X509*> certificates = {aliceOwner.certificate.Get(), site_};
  // Shows that the role works before the CRL is added; without this the refusal below could have
  // another reason.
  ASSERT_EQ(Outcome(alice, certificates), "accepted");
  // The list comes from the site because the site issued Alice's role certificate.
  const AutoX509_CRL crl = TestCRLBuilder(pki_.Site()).Revoke(aliceOwner.certificate.Get()).Build();
  revocations_.AddCRL(crl.Get(), TestPKI::Stack({site_}).Get());
  // The same outcome as for an operator who has no role certificate at all.
  EXPECT_EQ(Outcome(alice, certificates),
            "class NoAuthorizedSignature (class CustomSiteCertificateChainIsUnauthorized)");
}

}  // namespace
