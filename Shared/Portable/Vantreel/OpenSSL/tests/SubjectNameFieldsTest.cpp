/*
 * Checks how certificate subjects are read: text fields stored as "Prefix:value" in name
 * attributes, the comparison of two certificates of one site, and the roles derived from the
 * subject. Certificates come from the shared TestPKI or are built on the spot where a test needs
 * an unusual subject. The lookups and the two-certificate comparison also get a null certificate,
 * which must give an empty field or false.
 */
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"
#include "tests/fakes/PKI/TestPKI.h"

namespace {

TEST(SubjectNameFieldsTest, TheFirstNameAttributeWithThePrefixGivesTheRest) {
  const TestPKI& pki = TestPKI::Instance();
  X509* site = pki.Site().certificate.Get();
  // Only the third entry may win: the first has the prefix but is a common name, the second
  // differs in case, and the fourth comes after a match.
  const CertificateAndKey twoServers = TestCertificateBuilder()
                                           .Subject({{NID_commonName, "Server:in the common name"},
                                                     {kNameNID, "server:lower case"},
                                                     {kNameNID, "Server:first"},
                                                     {kNameNID, "Server:second"}})
                                           .Build();
  struct Case {
    const char* name;
    CopiedUString<UTF8> field;
    const char* expected;
  };
  // The lookups run while this array is built, before the loop sets its trace, so an exception
  // from one of them is reported without a case name.
  const Case cases[] = {
      {"Sitename", SubjectSitename(site), "actionsite"},
      {"GatherURL", SubjectGatherURL(site), "http://127.0.0.1/actionsite"},
      {"Server", SubjectServer(site), "127.0.0.1"},
      {"OnlyNameAttributesAndTheFirstOfThem", SubjectServer(twoServers.certificate.Get()), "first"},
      {"Absent", SubjectSitename(pki.Signer().certificate.Get()), ""},
      {"NoCertificate", SubjectServer(nullptr), ""},
      {"AnyPrefix", FindSubjectNameField(site, "Site"), "name:actionsite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.field.Text().StdString(), c.expected);
  }
}

TEST(SubjectNameFieldsTest, IssuesOfOneSiteShareSerialKeyAndGatherURL) {
  const TestPKI& pki = TestPKI::Instance();
  X509* site = pki.Site().certificate.Get();
  // Keeps the site's key and issuer, so the key can't be what makes this one differ; its subject
  // holds another gather URL.
  const CertificateAndKey otherURL = TestCertificateBuilder()
                                         .Subject({{kNameNID, "GatherURL:http://127.0.0.1/other"}})
                                         .Serial(3)
                                         .Key(pki.Site().key.Get())
                                         .IssuedBy(pki.Registrar())
                                         .Build();
  // The reverse case: the whole subject is copied, so the gather URL agrees, while leaving out
  // Key() gives a certificate that doesn't carry the site's key.
  const CertificateAndKey otherKey = TestCertificateBuilder()
                                         .Subject(X509_get_subject_name(site))
                                         .Serial(3)
                                         .IssuedBy(pki.Registrar())
                                         .Build();
  EXPECT_TRUE(IsSameSiteCertificate(site, site));
  EXPECT_TRUE(IsSameSiteCertificate(site, pki.SiteReissue().certificate.Get()));
  EXPECT_FALSE(IsSameSiteCertificate(site, otherURL.certificate.Get()));
  EXPECT_FALSE(IsSameSiteCertificate(site, otherKey.certificate.Get()));
  EXPECT_FALSE(IsSameSiteCertificate(site, pki.Registrar().certificate.Get()));
  EXPECT_FALSE(IsSameSiteCertificate(site, nullptr));
}

// A signer's role decides what it may sign: only an empty "Type:" or exactly "Administrator"
// counts as an administrator.
TEST(SubjectNameFieldsTest, TheTypeFieldAndTheServerSigningName) {
  struct Case {
    const char* name;
    std::vector<TestNameEntry> subject;
    bool administrator;
    bool serverSigning;
  };
  // The two results are independent: the server signing rows also count as administrator because
  // they have no type. The signing name is matched as a case-sensitive start of the first common
  // name, so "ServerSigningCertificate 2" passes, while the same name in second place does not.
  const Case cases[] = {
      {"Untyped", {{NID_commonName, "Signer"}}, true, false},
      {"Administrator", {{kNameNID, "Type:Administrator"}}, true, false},
      {"AdministratorInOtherCase", {{kNameNID, "Type:administrator"}}, false, false},
      {"Operator", {{kNameNID, "Type:Operator"}}, false, false},
      {"EmptyType", {{kNameNID, "Type:"}}, true, false},
      {"ServerSigning", {{NID_commonName, "ServerSigningCertificate 2"}}, true, true},
      {"ServerSigningOnlyInTheSecondName",
       {{NID_commonName, "Relay"}, {NID_commonName, "ServerSigningCertificate"}}, true, false},
      {"LowerCaseServerSigning", {{NID_commonName, "serversigningcertificate"}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CertificateAndKey made = TestCertificateBuilder().Subject(c.subject).Build();
    EXPECT_EQ(IsAdministratorOrUntyped(made.certificate.Get()), c.administrator);
    EXPECT_EQ(IsServerSigningCertificate(made.certificate.Get()), c.serverSigning);
  }
  // Stands outside the table because each row there builds a real certificate.
  EXPECT_FALSE(IsServerSigningCertificate(nullptr));
}

}  // namespace
