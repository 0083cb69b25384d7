/*
 * Signs a test entity with certificates of various issuers, types and serials and checks which
 * signers the file-list policy accepts. SignedBy makes the message; OutcomeUnder gives the policy
 * the masthead's signature state and then returns the outcome as text. That order is required: a
 * policy without its masthead refuses even the site's own certificate. Other tests check that the
 * refusal keeps its typed cause, that a legacy masthead still admits the current hierarchy, and
 * that signed attributes can restrict a signature.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/CaughtException.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/FileListSignaturePolicy.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"
#include "Shared/Portable/Vantreel/OpenSSL/SignedAttributes.h"

namespace {

constexpr int kCN = NID_commonName;

// The masthead state is a replaceable member, so that a test can put one of another hierarchy in
// its place. The legacy root and registrar used below come from the base class.
class FileListSignaturePolicyTest : public WithTrustAnchors {
 protected:
  // A certificate the test site issued, with the "Type:" value (none when empty).
  CertificateAndKey Operator(const std::string& type, std::int64_t serial) {
    std::vector<TestNameEntry> subject = {{kCN, "Relay Test Operator " + std::to_string(serial)}};
    // Without a type the subject has no kNameNID entry at all, which is not the same as an entry
    // with an empty value.
    if (!type.empty()) {
      subject.push_back({kNameNID, "Type:" + type});
    }
    return TestCertificateBuilder().Subject(subject).Serial(serial).IssuedBy(pki_.Site()).Build();
  }

  // The test entity signed by the signer under sha256, with the certificates.
  static std::string SignedBy(const CertificateAndKey& signer, const std::vector<X509*>& extra = {},
                              const std::function<void(PKCS7_SIGNER_INFO*)>& attributes = {}) {
    // The callback receives each signer info, so a test can add signed attributes to it.
    const AutoPKCS7 signature =
        SignDetachedForTest(kTestEntity, {{signer, EVP_sha256()}}, extra,
                            [&](PKCS7_SIGNER_INFO* signerInfo, std::size_t) {
                              // Calling an empty std::function throws std::bad_function_call, and
                              // most callers pass no attributes.
                              if (attributes) {
                                attributes(signerInfo);
                              }
                            });
    // The set names the digest used for signing above, so the message header agrees with the
    // signature.
    return SignedMessageForTest(kTestEntity, signature.Get(), HashAlgorithmSet(kSHA256NID));
  }

  std::string OutcomeUnder(FileListSignaturePolicy& policy, const std::string& message) {
    // Done on each call, so a policy gets whatever masthead_ holds at that moment, also after a
    // test has replaced it.
    policy.SetMastheadSignatures(*masthead_);
    return OutcomeForTest(message, policy);
  }

  const TestPKI& pki_ = TestPKI::Instance();
  RevocationStore revocations_;
  std::unique_ptr<SignatureVerificationState> masthead_ = SiteMastheadStateForTest();
};

// The site gatherer's policy: require-administrator, and on operator site N the serial N.
TEST_F(FileListSignaturePolicyTest, WhoMaySignASitesFileList) {
  const CertificateAndKey untyped = Operator("", 20);
  const CertificateAndKey administrator = Operator("Administrator", 21);
  const CertificateAndKey typed = Operator("Operator", 22);
  // This and the next certificate have the same type and issuer; only the serial (and the name
  // made from it) tells them apart, which is what the operator-site rule looks at.
  const CertificateAndKey serial7 = Operator("Operator", 7);
  const CertificateAndKey serial8 = Operator("Operator", 8);
  // An extra CA below the site. It makes the chain of the certificate it issues one longer than
  // that of a certificate issued by the site directly.
  const CertificateAndKey operatorCA = TestCertificateBuilder()
                                           .Subject({{kCN, "Relay Test Operator CA"}})
                                           .Serial(23)
                                           .CA()
                                           .IssuedBy(pki_.Site())
                                           .Build();
  // Has no type, like the accepted untyped signer, so its refusal comes from the length of its
  // chain and not from its role.
  const CertificateAndKey fifth = TestCertificateBuilder()
                                      .Subject({{kCN, "Relay Test Fifth"}})
                                      .Serial(24)
                                      .IssuedBy(operatorCA)
                                      .Build();
  // A site issued by the same registrar, but not the one that signed the masthead.
  const CertificateAndKey otherSite =
      TestCertificateBuilder()
          .Subject({{kCN, "Relay Test Other Site"}, {kNameNID, "GatherURL:http://127.0.0.1/o"}})
          .Serial(25)
          .CA()
          .IssuedBy(pki_.Registrar())
          .Build();
  // An administrator whose certificate may serve TLS but not sign mail.
  const CertificateAndKey serverOnly = TestCertificateBuilder()
                                           .Subject({{kCN, "Relay Test Server Only"}})
                                           .Serial(26)
                                           .IssuedBy(pki_.Site())
                                           .Extension(NID_ext_key_usage, "serverAuth")
                                           .Build();
  // The three policies differ in the second to fourth arguments: whether an administrator is
  // required, the operator site's number, and whether that number applies. With 7 and true, the
  // operator with serial 7 passes and the one with serial 8 does not.
  FileListSignaturePolicy administrators(revocations_, true, 0, false, false, "");
  FileListSignaturePolicy operatorSite7(revocations_, true, 7, true, false, "");
  FileListSignaturePolicy anyPublisher(revocations_, false, 0, false, false, "");
  // Two refusals are told apart: this one is for a signer of the right site without the needed
  // role, the next for a chain that may not publish for this site at all.
  const std::string denied =
      "class NoAuthorizedSignature (class FileListSignatureAuthorizationDenied)";
  const std::string notPublisher =
      "class NoAuthorizedSignature (class CertificateNotAuthorizedToPublish)";
  struct Case {
    const char* name;
    // A reference, so that several cases share one policy; OutcomeUnder sets its masthead again
    // each time.
    FileListSignaturePolicy& policy;
    std::string message;
    std::string outcome;
  };
  // Some cases work as pairs. The typed operator is denied under administrators but accepted under
  // anyPublisher, so the administrator rule is the cause. AnotherSite is refused even by
  // anyPublisher, so dropping that rule does not open the list to other sites. An expired signer
  // is accepted.
  const Case cases[] = {
      {"SiteCertificate", administrators, SignedBy(pki_.Site()), "accepted"},
      {"Untyped", administrators, SignedBy(untyped), "accepted"},
      {"Administrator", administrators, SignedBy(administrator), "accepted"},
      {"Operator", administrators, SignedBy(typed), denied},
      {"OperatorWithoutTheAdministratorRule", anyPublisher, SignedBy(typed), "accepted"},
      {"OperatorOfTheOperatorSite", operatorSite7, SignedBy(serial7), "accepted"},
      {"OtherOperatorOnTheOperatorSite", operatorSite7, SignedBy(serial8), denied},
      {"ChainOfFive", administrators, SignedBy(fifth, {operatorCA.certificate.Get()}),
       notPublisher},
      {"AnotherSite", anyPublisher, SignedBy(otherSite), notPublisher},
      {"ExpiredSigner", administrators, SignedBy(pki_.ExpiredSigner()), "accepted"},
      {"MayNotSignMail", administrators, SignedBy(serverOnly),
       "class NoAuthorizedSignature (class X509VerifyError<26>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutcomeUnder(c.policy, c.message), c.outcome);
  }
}

TEST_F(FileListSignaturePolicyTest, TheRefusalsCauseKeepsItsType) {
  FileListSignaturePolicy policy(revocations_, true, 0, false, false, "");
  policy.SetMastheadSignatures(*masthead_);
  SignatureVerificationState state;
  // The steps that OutcomeForTest otherwise hides: read the message into the state, let the policy
  // judge the signers, then ask for the verdict.
  ReadSignedMessageForTest(SignedBy(Operator("Operator", 26)), state, revocations_);
  // Does not throw for a refused signer; the state keeps the failure until
  // RequireAcceptedSignature reports it.
  state.AuthorizeSigners(policy);
  try {
    state.RequireAcceptedSignature();
    FAIL() << "accepted";
  } catch (const NoAuthorizedSignature& refusal) {
    // Stops the test here when there is no cause, as the next line dereferences it.
    ASSERT_NE(refusal.Cause(), nullptr);
    // Callers can thus catch the cause by its own type instead of reading the message text.
    EXPECT_THROW(refusal.Cause()->Rethrow(), FileListSignatureAuthorizationDenied);
  }
}

TEST_F(FileListSignaturePolicyTest, APolicyWithoutItsMastheadSaysSo) {
  FileListSignaturePolicy policy(revocations_, true, 0, false, false, "");
  // Calls OutcomeForTest directly because OutcomeUnder would set the masthead. The signer is one
  // that the same policy accepts once it has a masthead.
  EXPECT_EQ(OutcomeForTest(SignedBy(pki_.Site()), policy),
            "class NoAuthorizedSignature (class NoMastheadSignatureAvailable)");
}

// A masthead still signed under the legacy hierarchy must not lock out lists that the site signs
// under the current one.
TEST_F(FileListSignaturePolicyTest, ALegacyMastheadAcceptsListsOfTheCurrentHierarchy) {
  // The same key and common name as the current site, but with an organisation in the subject and
  // the legacy registrar as issuer. The two certificates stand for one site in two hierarchies.
  const CertificateAndKey legacySite =
      TestCertificateBuilder()
          .Subject({{kCN, "Relay Test Site"},
                    {NID_organizationName, "Relay Tests Legacy"},
                    {kNameNID, "GatherURL:http://127.0.0.1/actionsite"}})
          .Serial(3)
          .Key(pki_.Site().key.Get())
          .CA()
          .IssuedBy(legacyRegistrar_)
          .Build();
  // Replaces the fixture's masthead before the first OutcomeUnder, which reads the member.
  masthead_ = MastheadStateForTest(legacySite, {legacyRegistrar_.certificate.Get()},
                                   legacyRoot_.certificate.Get());
  // An administrator whose certificate may serve TLS but not sign mail.
  const CertificateAndKey serverOnly = TestCertificateBuilder()
                                           .Subject({{kCN, "Relay Test Server Only"}})
                                           .Serial(26)
                                           .IssuedBy(pki_.Site())
                                           .Extension(NID_ext_key_usage, "serverAuth")
                                           .Build();
  FileListSignaturePolicy administrators(revocations_, true, 0, false, false, "");
  FileListSignaturePolicy anyPublisher(revocations_, false, 0, false, false, "");
  // The masthead's chain ends at the legacy root and the list's does not, yet the list must pass.
  EXPECT_EQ(OutcomeUnder(administrators, SignedBy(pki_.Site())), "accepted");
  // Trust in the current hierarchy is added to the legacy one and does not replace it.
  EXPECT_EQ(OutcomeUnder(administrators, SignedBy(legacySite)), "accepted");
  // Only the administrators' policy trusts the current hierarchy beside the legacy one.
  EXPECT_NE(OutcomeUnder(anyPublisher, SignedBy(pki_.Site())), "accepted");
}

TEST_F(FileListSignaturePolicyTest, SignerInfoChecks) {
  const auto actionAuthorized = [](bool value) {
    // Captured by copy, since the parameter is gone by the time the returned function runs.
    return [value](PKCS7_SIGNER_INFO* signerInfo) {
      // For V_ASN1_BOOLEAN libcrypto reads the pointer only as a flag: any non-null pointer means
      // true and null means false. The signer info is passed merely because it is not null.
      PKCS7_add_signed_attribute(signerInfo, ActionAuthorizedObject(), V_ASN1_BOOLEAN,
                                 value ? signerInfo : nullptr);
    };
  };
  const auto intendedSite = [](const std::string& site) {
    return [site](PKCS7_SIGNER_INFO* signerInfo) {
      // The attribute takes ownership of the string, so it is detached from its holder and not
      // freed here.
      PKCS7_add_signed_attribute(signerInfo, IntendedSiteObject(), V_ASN1_OCTET_STRING,
                                 OctetStringFromBytes(site).Detach());
    };
  };
  // The fifth argument turns on the check of the action attribute; the sixth, used by the next
  // policy, is the site that a list must be intended for.
  FileListSignaturePolicy actionCheck(revocations_, false, 0, false, true, "");
  FileListSignaturePolicy siteS(revocations_, false, 0, false, false, "S");
  struct Case {
    const char* name;
    FileListSignaturePolicy& policy;
    std::string message;
    std::string outcome;
  };
  // Both attributes can only restrict: a signature without them is accepted, and one is refused
  // only when its attribute says false or names another site.
  const Case cases[] = {
      {"ActionDenied", actionCheck, SignedBy(pki_.Site(), {}, actionAuthorized(false)),
       "class NoAuthorizedSignature (class ActionAuthorizationDenied)"},
      {"ActionAllowed", actionCheck, SignedBy(pki_.Site(), {}, actionAuthorized(true)), "accepted"},
      {"ActionAbsent", actionCheck, SignedBy(pki_.Site()), "accepted"},
      {"AnotherIntendedSite", siteS, SignedBy(pki_.Site(), {}, intendedSite("T")),
       "class NoAuthorizedSignature (class IntendedSiteDoesNotMatch)"},
      {"TheIntendedSite", siteS, SignedBy(pki_.Site(), {}, intendedSite("S")), "accepted"},
      {"NoIntendedSite", siteS, SignedBy(pki_.Site()), "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutcomeUnder(c.policy, c.message), c.outcome);
  }
}

}  // namespace
