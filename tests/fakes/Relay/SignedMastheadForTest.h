#pragma once
#include <string>
#include <vector>

#include "Relay/GatherService/Masthead/MastheadRegistrarNames.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"

// What the masthead tests share: mastheads written as a site writes them and signed with the test
// PKI, and the registrar settings that name the test PKI's registrars.

// The action site of the test PKI's Site certificate.
inline const std::string kTestGatherURL = "http://127.0.0.1/actionsite";

// The usual parts: a description and an operator list.
inline const std::string kTestParts =
    "--inner\r\n"
    "Content-Type: text/plain\r\n\r\n"
    "The test site.\r\n"
    "--inner\r\n"
    "Content-Type: text/plain\r\n"
    "Content-ID: Operator-List\r\n\r\n"
    "version=2\r\n"
    ":seq=1:cn=Admin:type=master:dbname=DB:actions=Enable:dbis=TRUE\r\n"
    "\r\n"
    "--inner--\r\n";

// The signed content of a masthead with the header lines (each ended by CR LF) and the parts
// (delimited by "--inner"), of the masthead type `type`.
inline std::string MastheadEntityForTest(
    const std::string& headers, const std::string& parts = kTestParts,
    const std::string& type = "application/x-Plomet-Site-Masthead") {
  return "Content-Type: multipart/related; type=\"" + type + "\"; boundary=\"inner\"\r\n" +
         headers + "\r\n" + parts;
}

// The headers of the test PKI's action site.
inline std::string ActionSiteHeadersForTest(const std::string& gatherURL = kTestGatherURL) {
  return "x-plomet-site-gather-url: " + gatherURL +
         "\r\n"
         "x-plomet-site-name: actionsite\r\n"
         "organization: Relay Tests\r\n";
}

// The entity signed by the signer, whose chain up to its root `intermediates` complete.
inline std::string SignedMastheadForTest(const std::string& entity, const CertificateAndKey& signer,
                                         const std::vector<X509*>& intermediates) {
  return SignedByForTest({{signer, EVP_sha256()}}, intermediates, entity);
}

// The text with every bare LF made CR LF: signed bytes are lines joined by CR LF, so a text to be
// signed as it stands (a signed message inside another) must have them.
inline std::string WithCRLFForTest(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      result += '\r';
    }
    result += text[i];
  }
  return result;
}

// The test site's masthead: signed by the Site, chain Site, Registrar, Root.
inline std::string SiteMastheadForTest(const std::string& entity) {
  const TestPKI& pki = TestPKI::Instance();
  return SignedMastheadForTest(entity, pki.Site(), {pki.Registrar().certificate.Get()});
}

// Names the test PKI's Registrar in all four registrar settings, and the legacy registrar made by
// WithTrustAnchors as the second action-site prefix.
inline void WriteRegistrarSettingsForTest() {
  SubsectionStore& settings = ClientSettings();
  ASSERT_TRUE(settings.SetStringRaw(kConsumerRegistrationNameSetting, "Relay Test Registrar"));
  ASSERT_TRUE(settings.SetStringRaw(kEnterpriseRegistrarPrefixSetting, "Relay Test Reg"));
  ASSERT_TRUE(settings.SetStringRaw(kActionRegistrarPrefix1Setting, "Relay Test Reg"));
  ASSERT_TRUE(settings.SetStringRaw(kActionRegistrarPrefix2Setting, "Relay Test Legacy"));
}

// Trust anchors and registrar settings of the test PKI.
class WithMastheadAnchors : public WithTrustAnchors {
 protected:
  void SetUp() override {
    WithTrustAnchors::SetUp();
    WriteRegistrarSettingsForTest();
  }
};
