/*
 * Drives the reads of an action-site masthead file that concern certificates, revocation and
 * unverified headers. The fixture points StoragePath at a scratch "client" folder, and the tests
 * write a freshly signed masthead there before calling the functions that look for it. One
 * revocation store belongs to each test and is handed to these functions, so what a test adds to
 * it decides whether a certificate is refused. The unverified reads take only a file location and
 * work on a masthead whose signature no longer fits.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/LoadComputersRevokedList.h"
#include "Relay/GatherService/Masthead/MastheadEncryptionCertificate.h"
#include "Relay/GatherService/Masthead/ReadSignedMastheadMessage.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Relay/SignedMastheadForTest.h"

namespace {

class MastheadEncryptionCertificateTest : public WithMastheadAnchors {
 protected:
  // The base SetUp runs first, before the setting is written and the folder is made. The folder
  // must exist because the tests write ActionSite.apmm straight into it.
  void SetUp() override {
    WithMastheadAnchors::SetUp();
    ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                         "StoragePath", "client"));
    std::filesystem::create_directories(scratch_.Path("client"));
  }

  void WriteActionSiteMasthead(const std::string& message) {
    WriteFile(scratch_.Path("client/ActionSite.apmm"), message);
  }

  // The signed bytes are lines joined by CR LF, so the PEM text is written with them.
  static std::string WithCertificatePart(X509* certificate) {
    const std::string pem = WithCRLFForTest(PEMForTest(certificate));
    // Two parts share the type text/plain, so the type cannot single out the certificate: the
    // second part carries the Content-ID that marks it. The text part in front shows that the
    // search goes beyond the first part.
    return "--inner\r\nContent-Type: text/plain\r\n\r\nThe test site.\r\n"
           "--inner\r\nContent-Type: text/plain\r\nContent-ID: Encryption-Certificate\r\n\r\n" +
           pem + "--inner--\r\n";
  }

  const TestPKI& pki_ = TestPKI::Instance();
  // GoogleTest builds a new fixture object for each test, so revocations added in one test do not
  // reach the next.
  RevocationStore revocations_;
};

// The certificate is compared by content with X509_cmp, because the one returned was parsed from
// the PEM text and is another object than the one in the test hierarchy.
TEST_F(MastheadEncryptionCertificateTest, TheCertificatePartOfTheActionSiteMasthead) {
  X509* encryption = pki_.Encryption().certificate.Get();
  WriteActionSiteMasthead(SiteMastheadForTest(
      MastheadEntityForTest(ActionSiteHeadersForTest(), WithCertificatePart(encryption))));
  const AutoX509 certificate = ActionSiteEncryptionCertificate(revocations_);
  ASSERT_NE(certificate.Get(), nullptr);
  EXPECT_EQ(X509_cmp(certificate.Get(), encryption), 0);

  // A masthead without the certificate part is reported in two ways: GetEncryptionCertificate
  // raises, while ActionSiteEncryptionCertificate answers a null certificate. Callers of the
  // second must therefore check for null.
  WriteActionSiteMasthead(SiteMastheadForTest(MastheadEntityForTest(ActionSiteHeadersForTest())));
  EXPECT_THROW(GetEncryptionCertificate(scratch_.Location("client/ActionSite.apmm"), revocations_),
               NoEncryptionCertificateFound);
  EXPECT_EQ(ActionSiteEncryptionCertificate(revocations_).Get(), nullptr);

  // A missing file is not treated like a missing part: it raises instead of giving null.
  std::filesystem::remove(scratch_.Path("client/ActionSite.apmm"));
  EXPECT_THROW(ActionSiteEncryptionCertificate(revocations_), std::exception);
}

// The site revokes its own encryption certificate through an indirect list.
TEST_F(MastheadEncryptionCertificateTest, ARevokedCertificateRaises) {
  X509* encryption = pki_.Encryption().certificate.Get();
  // The inner list names the encryption certificate's issuer but is built with the site's key. It
  // is then wrapped in an outer list that also carries the site and registrar certificates.
  TestCRLBuilder revokedBody(pki_.Site());
  revokedBody.IssuerName(X509_get_issuer_name(encryption)).Revoke(encryption);
  const AutoX509_CRL crl =
      TestCRLBuilder(pki_.Site())
          .SupportingCertificates({pki_.Site().certificate.Get(), pki_.Registrar().certificate.Get()})
          .IndirectRevocationList(revokedBody)
          .Build();
  const AutoX509Stack issuers = TestPKI::Stack({pki_.Site().certificate.Get()});
  // The list has to be in the store before the read, since the lookup checks the certificate
  // against the store it is given.
  revocations_.AddCRL(crl.Get(), issuers.Get());
  WriteActionSiteMasthead(SiteMastheadForTest(
      MastheadEntityForTest(ActionSiteHeadersForTest(), WithCertificatePart(encryption))));
  EXPECT_THROW(ActionSiteEncryptionCertificate(revocations_), CertificateRevoked);
}

// The masthead is signed first and altered afterwards. The replacement has the same ten characters
// in length, so the structure of the message stays intact and only the signed bytes differ.
TEST_F(MastheadEncryptionCertificateTest, UnverifiedReadsIgnoreTheSignature) {
  std::string masthead = SiteMastheadForTest(
      MastheadEntityForTest(ActionSiteHeadersForTest() +
                            "x-vyd-require-fips-cryptography: 1\r\n"
                            "x-vyd-pmf-charset: windows-1252\r\n"
                            "x-vyd-report-charset: UTF-8\r\n"));
  // Break the signature: the signed content no longer matches it.
  masthead.replace(masthead.find("actionsite"), 10, "actionsitx");
  WriteActionSiteMasthead(masthead);
  const FileLocation file = scratch_.Location("client/ActionSite.apmm");
  EXPECT_TRUE(ReadMastheadFlagUnverified(file));
  CopiedUString<UTF8> pmf, report;
  ReadMastheadEncodingUnverified(file, pmf, report);
  EXPECT_EQ(pmf.Text().StdString(), "windows-1252");
  EXPECT_EQ(report.Text().StdString(), "UTF-8");

  // The same two strings are passed again. The first still holds "windows-1252" from the read
  // above, so its being empty shows that an absent header clears the output.
  WriteActionSiteMasthead(SiteMastheadForTest(MastheadEntityForTest(ActionSiteHeadersForTest())));
  EXPECT_FALSE(ReadMastheadFlagUnverified(file));
  ReadMastheadEncodingUnverified(file, pmf, report);
  EXPECT_TRUE(pmf.IsEmpty());
}

// The list file is on disk before both calls, so the only difference between them is whether the
// file list names it.
TEST_F(MastheadEncryptionCertificateTest, TheComputersRevokedListJoinsTheStoreWhenListed) {
  WriteActionSiteMasthead(SiteMastheadForTest(MastheadEntityForTest(ActionSiteHeadersForTest())));
  std::filesystem::create_directories(scratch_.Path("site"));
  WriteFile(scratch_.Path("site/ComputersRevoked.crl"), CRLDER(pki_.ComputersRevokedCRL()));
  X509* computer = pki_.Computer().certificate.Get();
  const AutoX509_STORE trusted = TestPKI::TrustedStore({pki_.Root().certificate.Get()});

  // With no entry in the list the file is left alone and the store stays empty.
  STDFileList unlisted(true);
  LoadComputersRevokedList(unlisted, scratch_.Location("site"), revocations_);
  EXPECT_TRUE(revocations_.IsEmpty());

  STDFileList listed(true);
  FileListEntry entry;
  entry.kind = "FILE";
  entry.SetName("ComputersRevoked.crl");
  listed.AddEntry(std::move(entry));
  LoadComputersRevokedList(listed, scratch_.Location("site"), revocations_);
  EXPECT_FALSE(revocations_.IsEmpty());
  // The list must do more than fill the store: the computer's certificate has to count as revoked
  // when checked against the trusted root.
  EXPECT_TRUE(IsRevokedThroughComputersRevokedList(computer, trusted.Get(), revocations_));
}

}  // namespace
