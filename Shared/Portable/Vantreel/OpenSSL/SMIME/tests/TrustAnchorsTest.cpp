#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "tests/fakes/PKI/SMIMETestSupport.h"

namespace {

class TrustAnchorsTest : public WithTrustAnchors {};

TEST_F(TrustAnchorsTest, TheFourCertificatesOfTheFileInTheirOrder) {
  const TestPKI& pki = TestPKI::Instance();
  EXPECT_EQ(X509_cmp(CurrentRootCertificate().Get(), pki.Root().certificate.Get()), 0);
  EXPECT_EQ(X509_cmp(LegacyRootCertificate().Get(), legacyRoot_.certificate.Get()), 0);
  EXPECT_EQ(X509_cmp(CurrentRegistrarCertificate().Get(), pki.Registrar().certificate.Get()), 0);
  EXPECT_EQ(X509_cmp(LegacyRegistrarCertificate().Get(), legacyRegistrar_.certificate.Get()), 0);
}

// Nothing is compiled in: without the deployment's file there is no anchor, and a mended file
// counts at the next use.
TEST_F(TrustAnchorsTest, AMissingOrWrongFileGivesNoAnchor) {
  const TestPKI& pki = TestPKI::Instance();
  ASSERT_TRUE(ClientSettings().SetStringRaw(kTrustAnchorsFileSetting, ""));
  EXPECT_THROW(CurrentRootCertificate(), CreateX509Failed);
  ASSERT_TRUE(ClientSettings().SetStringRaw(kTrustAnchorsFileSetting, scratch_.Path("none.pem")));
  EXPECT_THROW(CurrentRootCertificate(), CreateX509Failed);
  WriteAnchors({pki.Root().certificate.Get(), legacyRoot_.certificate.Get(),
                pki.Registrar().certificate.Get()});
  EXPECT_THROW(CurrentRootCertificate(), CreateX509Failed);
  WriteAnchors({pki.Root().certificate.Get(), legacyRoot_.certificate.Get(),
                pki.Registrar().certificate.Get(), legacyRegistrar_.certificate.Get()});
  EXPECT_EQ(X509_cmp(LegacyRegistrarCertificate().Get(), legacyRegistrar_.certificate.Get()), 0);
}

}  // namespace
