/*
 * Reads the trust anchors from a PEM file in a scratch folder and checks which certificate each
 * accessor returns, and what the failure reports when the file is absent or wrong. The file holds
 * the current root, the legacy root, the current registrar and the legacy registrar, in that
 * order. The failure cases change both the file and the client setting that names it, so each
 * starts from a state restored by the loop.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"

namespace {

class TrustAnchorsTest : public WithTrustAnchors {};

TEST_F(TrustAnchorsTest, TheFourCertificatesOfTheFileInTheirOrder) {
  const TestPKI& pki = TestPKI::Instance();
  // X509_cmp compares the certificates themselves, not the pointers, and gives 0 when they are
  // equal.
  EXPECT_EQ(X509_cmp(CurrentRootCertificate().Get(), pki.Root().certificate.Get()), 0);
  EXPECT_EQ(X509_cmp(LegacyRootCertificate().Get(), legacyRoot_.certificate.Get()), 0);
  EXPECT_EQ(X509_cmp(CurrentRegistrarCertificate().Get(), pki.Registrar().certificate.Get()), 0);
  EXPECT_EQ(X509_cmp(LegacyRegistrarCertificate().Get(), legacyRegistrar_.certificate.Get()), 0);
}

// Nothing is compiled in: without the deployment's file there is no anchor, the failure names the
// file tried (or the setting that names none) and why, and a mended file counts at the next use.
TEST_F(TrustAnchorsTest, AMissingOrWrongFileGivesNoAnchorAndSaysWhy) {
  const TestPKI& pki = TestPKI::Instance();
  const std::string anchors = scratch_.Path("anchors.pem");
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string path;  // the file the failure names, empty for none
    std::string cause;
  } cases[] = {
      {"setting empty",
       [] { ASSERT_TRUE(ClientSettings().SetStringRaw(kTrustAnchorsFileSetting, "")); }, "",
       "_VYDRelay_Cryptography_TrustAnchorsFile is not set"},
      {"no file",
       [&] {
         // A fatal assertion returns from the lambda only, and it needs a function that returns
         // void.
         ASSERT_TRUE(
             ClientSettings().SetStringRaw(kTrustAnchorsFileSetting, scratch_.Path("none.pem")));
       },
       scratch_.Path("none.pem"), "cannot be read (No such file or directory)"},
      {"a folder",
       [&] {
         // The file has to go first, as a folder cannot be created over it.
         std::filesystem::remove(anchors);
         std::filesystem::create_directory(anchors);
       },
       anchors, "is a folder"},
      {"no PEM certificate", [&] { WriteFile(anchors, "not a certificate\n"); }, anchors,
       "holds no PEM certificate"},
      {"a block that is no certificate",
       [&] {
         // "AAAA" is valid Base64 for three zero bytes, so the block decodes but its content is no
         // certificate.
         WriteFile(anchors, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
       },
       anchors, "holds a PEM block that is no certificate"},
      {"three of four",
       [&] {
         // The legacy registrar is left out. The loop asks for the current root, which is present,
         // and still expects a failure: an incomplete file gives no anchor at all.
         WriteAnchors({pki.Root().certificate.Get(), legacyRoot_.certificate.Get(),
                       pki.Registrar().certificate.Get()});
       },
       anchors, "holds 3 certificates, not the 4 of the current and legacy roots and registrars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also clears the folder that one case leaves at this path. WriteAnchors then has
    // to point the setting back at the file too: "no file" leaves it at none.pem, while the next
    // case expects a failure that names anchors.pem.
    std::filesystem::remove_all(anchors);
    WriteAnchors({});
    c.spoil();
    try {
      CurrentRootCertificate();
      ADD_FAILURE() << "an anchor was read";
    } catch (const TrustAnchorsUnreadable& failure) {
      EXPECT_EQ(failure.Path(), c.path);
      EXPECT_EQ(failure.Cause(), c.cause);
      EXPECT_STREQ(failure.what(), ("Cannot read the trust anchors: " +
                                    (c.path.empty() ? c.cause : c.path + " " + c.cause))
                                       .c_str());
    }
    // The failure is still the CreateX509Failed of certificates a deployment supplies.
    EXPECT_THROW(LegacyRootCertificate(), CreateX509Failed);
  }
  std::filesystem::remove_all(anchors);
  WriteAnchors({pki.Root().certificate.Get(), legacyRoot_.certificate.Get(),
                pki.Registrar().certificate.Get(), legacyRegistrar_.certificate.Get()});
  // This is the certificate the last case left out, so reading it shows that the earlier failure
  // was not kept.
  EXPECT_EQ(X509_cmp(LegacyRegistrarCertificate().Get(), legacyRegistrar_.certificate.Get()), 0);
}

}  // namespace
