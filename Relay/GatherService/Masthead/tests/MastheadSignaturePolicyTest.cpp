/*
 * Checks which signed mastheads are accepted for which masthead kinds. A test builds a certificate
 * and a signed message, and Outcome writes the message to a scratch file and reads it with
 * ReadMastheadFile and a bit set of kinds. The answer depends on the kinds asked for, the chain
 * behind the signature, and the agreement between the masthead's headers and the names in the
 * signer's certificate. Two tests also change shared settings: the permitted digest algorithms and
 * the registrar names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Relay/GatherService/Masthead/MastheadSignaturePolicy.h"
#include "Relay/GatherService/Masthead/ReadMastheadFile.h"
#include "Shared/Portable/Vantreel/Exceptions/CaughtException.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "tests/fakes/Relay/SignedMastheadForTest.h"

namespace {

class MastheadSignaturePolicyTest : public WithMastheadAnchors {
 protected:
  // "accepted", or the refusal's message.
  std::string Outcome(const std::string& message, std::uint32_t kinds) {
    // Only NoAuthorizedSignature is turned into text. Any other exception leaves this method and
    // fails the test, so a malformed message cannot pass for a refusal.
    WriteFile(scratch_.Path("masthead.apmm"), message);
    MastheadRecord record;
    try {
      ReadMastheadFile(record, scratch_.Location("masthead.apmm"), kinds, revocations_);
      return "accepted";
    } catch (const NoAuthorizedSignature& refusal) {
      return refusal.what();
    }
  }

  // A site certificate under the issuer with the subject's "name" values, organization and serial.
  static CertificateAndKey SiteCertificate(const CertificateAndKey& issuer,
                                           const std::vector<std::string>& names,
                                           std::int64_t serial = 30,
                                           const std::string& organization = "Relay Tests",
                                           bool expired = false) {
    // The names become several entries of the same kind in the subject, each with its own prefix
    // such as "Server:" or "GatherURL:". An empty organization leaves that entry out altogether.
    std::vector<TestNameEntry> subject = {{13, "Relay Test Other Site"}};
    if (!organization.empty()) {
      subject.push_back({17, organization});
    }
    for (const std::string& name : names) {
      subject.push_back({kNameNID, name});
    }
    TestCertificateBuilder builder;
    builder.Subject(subject).Serial(serial).CA().IssuedBy(issuer);
    if (expired) {
      builder.Expired();
    }
    return builder.Build();
  }

  const TestPKI& pki_ = TestPKI::Instance();
  RevocationStore revocations_;
};

// The text names the refusal and, in parentheses, the exception that caused it.
constexpr const char* kRefused = "class NoAuthorizedSignature (class UnacceptableMastheadType)";

// The action-site check compares the gather URL's host with the signer's "Server:" value, letter
// case ignored, and is reached with kinds 7 after the enterprise check refused.
TEST_F(MastheadSignaturePolicyTest, ActionSiteMastheads) {
  const CertificateAndKey site = SiteCertificate(
      pki_.Registrar(), {"Server:Relay.Example", "Sitename:actionsite",
                         "GatherURL:http://relay.example:52311/cgi-bin/bfgather.exe/actionsite"});
  const X509* registrar = pki_.Registrar().certificate.Get();
  // The organization header equals the default organization of SiteCertificate, so the tests below
  // vary only the gather URL and the kinds.
  const auto signedBy = [&](const std::string& gatherURL, const std::string& siteName) {
    return SignedMastheadForTest(
        MastheadEntityForTest("x-plomet-site-gather-url: " + gatherURL +
                              "\r\nx-plomet-site-name: " + siteName +
                              "\r\norganization: Relay Tests\r\n"),
        site, {const_cast<X509*>(registrar)});
  };
  // The host is in capitals here, "Relay.Example" in the certificate's server name and lower case
  // in its gather URL. The action-site check sees equal hosts, whereas the enterprise check sees
  // two different URLs.
  const std::string url = "http://RELAY.example:52311/cgi-bin/bfgather.exe/actionsite";
  EXPECT_EQ(Outcome(signedBy(url, "actionsite"), kActionSiteMastheadKinds), "accepted");
  // The enterprise check refuses (its gather URL differs from the certificate's byte for byte).
  EXPECT_EQ(Outcome(signedBy(url, "actionsite"), kEnterpriseMasthead), kRefused);
  // With both kinds allowed, the refusal by the enterprise check is not final: the action-site
  // check still accepts.
  EXPECT_EQ(Outcome(signedBy(url, "actionsite"), kSiteMastheadKinds), "accepted");
  // A host that is not the certificate's server fails both checks.
  EXPECT_EQ(Outcome(signedBy("http://other.example/actionsite", "actionsite"),
                    kSiteMastheadKinds),
            kRefused);
  // With no kind allowed, even the masthead accepted above is refused.
  EXPECT_EQ(Outcome(signedBy(url, "actionsite"), 0), kRefused);
}

// The same entity is signed once by the site certificate itself and once by a signer whose chain
// includes the site certificate. The longer chain is good for the consumer kind only, while the
// site's own signature passes as enterprise and as consumer.
TEST_F(MastheadSignaturePolicyTest, ChainShapesOfEachKind) {
  X509* registrar = pki_.Registrar().certificate.Get();
  X509* site = pki_.Site().certificate.Get();
  const std::string entity = MastheadEntityForTest(ActionSiteHeadersForTest());
  const std::string bySite = SiteMastheadForTest(entity);
  const std::string bySigner = SignedMastheadForTest(entity, pki_.Signer(), {site, registrar});
  EXPECT_EQ(Outcome(bySite, kEnterpriseMasthead), "accepted");
  EXPECT_EQ(Outcome(bySigner, kEnterpriseMasthead), kRefused);
  EXPECT_EQ(Outcome(bySigner, kConsumerMasthead), "accepted");
  EXPECT_EQ(Outcome(bySite, kConsumerMasthead), "accepted");
  EXPECT_EQ(Outcome(bySigner, kActionSiteMastheadKinds), kRefused);

  // Kinds 6 on an enterprise masthead: the refusal keeps its type as the cause.
  const std::string enterprise = SiteMastheadForTest(
      MastheadEntityForTest(ActionSiteHeadersForTest("http://sites.example/actionsite")));
  WriteFile(scratch_.Path("enterprise.apmm"), enterprise);
  MastheadRecord record;
  try {
    ReadMastheadFile(record, scratch_.Location("enterprise.apmm"), kActionSiteMastheadKinds,
                     revocations_);
    ADD_FAILURE() << "accepted";
  } catch (const NoAuthorizedSignature& refusal) {
    // The cause is checked for null first because the next line dereferences it. Rethrowing it is
    // how its type can be tested.
    ASSERT_NE(refusal.Cause(), nullptr);
    EXPECT_THROW(refusal.Cause()->Rethrow(), UnacceptableMastheadType);
  }
}

TEST_F(MastheadSignaturePolicyTest, EnterpriseMastheadsNeedTheirSiteFieldsAndASerial) {
  X509* registrar = pki_.Registrar().certificate.Get();
  // The certificate's "Sitename:" is empty as the masthead's is: still refused.
  const CertificateAndKey noName =
      SiteCertificate(pki_.Registrar(), {"GatherURL:http://sites.example/s", "Sitename:"});
  EXPECT_EQ(Outcome(SignedMastheadForTest(
                        MastheadEntityForTest("x-plomet-site-gather-url: http://sites.example/s\r\n"
                                              "organization: Relay Tests\r\n"),
                        noName, {registrar}),
                    kEnterpriseMasthead),
            kRefused);

  // The names are the same as those of the accepted certificate at the end of this test. The
  // serial 0 is what makes both kinds refuse.
  const CertificateAndKey serialZero = SiteCertificate(
      pki_.Registrar(),
      {"Server:127.0.0.1", "Sitename:actionsite", "GatherURL:" + kTestGatherURL}, 0);
  const std::string zero = SignedMastheadForTest(
      MastheadEntityForTest(ActionSiteHeadersForTest()), serialZero, {registrar});
  EXPECT_EQ(Outcome(zero, kEnterpriseMasthead), kRefused);
  EXPECT_EQ(Outcome(zero, kActionSiteMastheadKinds), kRefused);

  // Certificate times do not count.
  const CertificateAndKey expired = SiteCertificate(
      pki_.Registrar(), {"Server:127.0.0.1", "Sitename:actionsite", "GatherURL:" + kTestGatherURL},
      31, "Relay Tests", true);
  EXPECT_EQ(Outcome(SignedMastheadForTest(MastheadEntityForTest(ActionSiteHeadersForTest()),
                                          expired, {registrar}),
                    kActionSiteMastheadKinds),
            "accepted");
}

// The same masthead is read twice, and between the two reads only the permitted signature digests
// change.
TEST_F(MastheadSignaturePolicyTest, TheLegacyRootOnlyWhileSHA1IsAllowed) {
  const CertificateAndKey site = SiteCertificate(
      legacyRegistrar_, {"Server:127.0.0.1", "Sitename:actionsite", "GatherURL:" + kTestGatherURL});
  const std::string masthead = SignedMastheadForTest(
      MastheadEntityForTest(ActionSiteHeadersForTest()), site, {legacyRegistrar_.certificate.Get()});
  EXPECT_EQ(Outcome(masthead, kActionSiteMastheadKinds), "accepted");
  AuthorizedDigestAlgorithms& digests = AuthorizedDigestAlgorithms::Instance();
  // The lists are copied before the change because the object is shared by the whole process and
  // has to be put back afterwards.
  const DigestAlgorithmList download = digests.PreferredAlgorithms();
  const DigestAlgorithmList signature = digests.AllowedAlgorithms();
  digests.Set(download, {CopiedUString<UTF8>("sha256")});
  // The result is kept and the old lists are restored before anything is asserted, so a failed
  // check cannot leave later tests with the narrowed list.
  const std::string outcome = Outcome(masthead, kActionSiteMastheadKinds);
  digests.Set(download, signature);
  // Only the refusal matters here, not its message.
  EXPECT_NE(outcome, "accepted");
}

// All four registrar names are emptied. The two mastheads are of the shapes accepted in
// ChainShapesOfEachKind, so an empty name has to mean that no registrar matches, not that any
// does.
TEST_F(MastheadSignaturePolicyTest, WithoutRegistrarNamesNothingIsAccepted) {
  SubsectionStore& settings = ClientSettings();
  for (const char* name : {kConsumerRegistrationNameSetting, kEnterpriseRegistrarPrefixSetting,
                           kActionRegistrarPrefix1Setting, kActionRegistrarPrefix2Setting}) {
    ASSERT_TRUE(settings.SetStringRaw(name, ""));
  }
  X509* registrar = pki_.Registrar().certificate.Get();
  const std::string entity = MastheadEntityForTest(ActionSiteHeadersForTest());
  // Several kinds are allowed at once, so no check among them may let the masthead through.
  EXPECT_EQ(Outcome(SiteMastheadForTest(entity), kSiteMastheadKinds | kConsumerMasthead), kRefused);
  EXPECT_EQ(Outcome(SignedMastheadForTest(entity, pki_.Signer(),
                                          {pki_.Site().certificate.Get(), registrar}),
                    kConsumerMasthead),
            kRefused);
}

}  // namespace
