#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/EquivalentNamePairs.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509NameComparison.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

std::string PEM(const CertificateAndKey& certificate) {
  return CertificatePEMText(certificate.certificate.Get()).Text().StdString();
}

const X509_NAME* SubjectOf(const CertificateAndKey& certificate) {
  return X509_get_subject_name(certificate.certificate.Get());
}

TEST(EquivalentNamePairsTest, APEMTextGivesItsCertificatesInPairsOrFails) {
  const TestPKI& pki = TestPKI::Instance();
  const std::string site = PEM(pki.Site());
  const std::string reissue = PEM(pki.SiteReissue());
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string text;
    int pairs;  // -1: CreateX509Failed
  };
  const Case cases[] = {
      {"Empty", "", 0},
      {"OnePair", site + reissue, 1},
      {"CommentsAroundTheBlocks", "pair 1\n" + site + "and\n" + reissue + "end\n", 1},
      {"TwoPairs", site + reissue + reissue + site, 2},
      {"EndsInsideAPair", site + reissue + site, -1},
      {"AKeyBlock", site + key + reissue, -1},
      {"ABlockThatIsNoCertificate", site + broken, -1},
      {"ACertificateCutShort", site + reissue.substr(0, reissue.size() / 2), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pairs < 0) {
      EXPECT_THROW(EquivalentNamePairs::FromPEM(c.text), CreateX509Failed);
      continue;
    }
    const EquivalentNamePairs pairs = EquivalentNamePairs::FromPEM(c.text);
    ASSERT_EQ(pairs.Count(), static_cast<std::size_t>(c.pairs));
    if (c.pairs > 0) {
      EXPECT_EQ(X509_cmp(pairs.First(0), pki.Site().certificate.Get()), 0);
      EXPECT_EQ(X509_cmp(pairs.Second(0), pki.SiteReissue().certificate.Get()), 0);
    }
  }
}

class EquivalentNamePairsSettingTest : public testing::Test {
 protected:
  void NamePairsFile(const std::string& text) {
    WriteFile(scratch_.Path("pairs.pem"), text);
    ASSERT_TRUE(
        ClientSettings().SetStringRaw(kEquivalentNamePairsFileSetting, scratch_.Path("pairs.pem")));
  }

  const TestPKI& pki_ = TestPKI::Instance();
  ScratchDirectory scratch_;
};

TEST_F(EquivalentNamePairsSettingTest, TheTwoSubjectsOfAPairCompareEqualInBothOrders) {
  NamePairsFile(PEM(pki_.Site()) + PEM(pki_.SiteReissue()));
  const X509_NAME* first = SubjectOf(pki_.Site());
  const X509_NAME* second = SubjectOf(pki_.SiteReissue());
  const X509_NAME* third = SubjectOf(pki_.Registrar());
  ASSERT_NE(CompareX509Names(first, second), 0);
  EXPECT_EQ(CompareX509NamesWithEquivalents(first, second), 0);
  EXPECT_EQ(CompareX509NamesWithEquivalents(second, first), 0);
  EXPECT_EQ(CompareX509NamesWithEquivalents(first, first), 0);
  for (const X509_NAME* name : {first, second}) {
    EXPECT_NE(CompareX509NamesWithEquivalents(name, third), 0);
    EXPECT_NE(CompareX509NamesWithEquivalents(third, name), 0);
  }
}

// The ordering kept for stores that take one: by type, then certificates by equivalent subject.
TEST_F(EquivalentNamePairsSettingTest, StoreObjectsOrderByTypeThenEquivalentSubject) {
  NamePairsFile(PEM(pki_.Site()) + PEM(pki_.SiteReissue()));
  auto certificateObject = [](const CertificateAndKey& certificate) {
    X509_OBJECT* object = X509_OBJECT_new();
    X509_OBJECT_set1_X509(object, certificate.certificate.Get());
    return object;
  };
  X509_OBJECT* site = certificateObject(pki_.Site());
  X509_OBJECT* reissue = certificateObject(pki_.SiteReissue());
  X509_OBJECT* registrar = certificateObject(pki_.Registrar());
  X509_OBJECT* crl = X509_OBJECT_new();
  X509_OBJECT_set1_X509_CRL(crl, pki_.SiteCRL());
  EXPECT_EQ(CompareX509ObjectsWithEquivalents(&site, &reissue), 0);
  EXPECT_NE(CompareX509ObjectsWithEquivalents(&site, &registrar), 0);
  EXPECT_LT(CompareX509ObjectsWithEquivalents(&site, &crl), 0);
  EXPECT_GT(CompareX509ObjectsWithEquivalents(&crl, &reissue), 0);
  EXPECT_EQ(CompareX509ObjectsWithEquivalents(&crl, &crl), 0);
  for (X509_OBJECT* object : {site, reissue, registrar, crl}) {
    X509_OBJECT_free(object);
  }
}

TEST_F(EquivalentNamePairsSettingTest, WithoutTheSettingNamesCompareAsTheyStand) {
  const X509_NAME* names[] = {SubjectOf(pki_.Site()), SubjectOf(pki_.SiteReissue()),
                              SubjectOf(pki_.Registrar())};
  for (const X509_NAME* a : names) {
    for (const X509_NAME* b : names) {
      EXPECT_EQ(CompareX509NamesWithEquivalents(a, b), CompareX509Names(a, b));
    }
  }
  EXPECT_EQ(EquivalentNamePairs::Instance()->Count(), 0u);
}

TEST_F(EquivalentNamePairsSettingTest, AFailedReadIsTriedAgainAtTheNextUse) {
  ASSERT_TRUE(
      ClientSettings().SetStringRaw(kEquivalentNamePairsFileSetting, scratch_.Path("pairs.pem")));
  EXPECT_THROW(EquivalentNamePairs::Instance(), CreateX509Failed);  // no file yet
  NamePairsFile(PEM(pki_.Site()) + PEM(pki_.SiteReissue()) + PEM(pki_.Site()));
  EXPECT_THROW(EquivalentNamePairs::Instance(), CreateX509Failed);
  NamePairsFile(PEM(pki_.Site()) + PEM(pki_.SiteReissue()));
  EXPECT_EQ(EquivalentNamePairs::Instance()->Count(), 1u);
}

}  // namespace
