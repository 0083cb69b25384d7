/*
 * Tests the building of certificate chains, the exceptions raised for verification failures, and
 * issuers found through pairs of equivalent names. The certificates come from the shared TestPKI
 * tree, where Root issues Registrar, Registrar issues Site and Site issues Signer; further ones
 * are built where a test needs special names or serials. Each build takes a store of trusted
 * certificates, the certificate to start from, optional untrusted intermediates and a purpose.
 * ExpectChain compares a result, and BuildFailure reduces a build to its error code. The
 * equivalent-name tests first show the failure without the pair, then call NamePairs and build
 * again.
 */
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <optional>
#include <string>
#include <typeinfo>

#include "Shared/Portable/Vantreel/OpenSSL/CertificateChains.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/EquivalentNamePairs.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// The pointer is borrowed: it is valid while the pair passed in lives, and the caller must not
// free it.
X509* Of(const CertificateAndKey& certificate) { return certificate.certificate.Get(); }

// The chain's certificates, compared by content.
void ExpectChain(const AutoX509Stack& chain, std::initializer_list<X509*> expected) {
  // A wrong count leaves this helper at once, so that At is not called past the end of a short
  // chain.
  ASSERT_EQ(chain.Count(), expected.size());
  std::size_t i = 0;
  for (X509* certificate : expected) {
    EXPECT_EQ(X509_cmp(chain.At(i), certificate), 0) << "at " << i;
    ++i;
  }
}

// The verification code that BuildCertificateChain raised, or 0 when it built a chain.
int BuildFailure(X509_STORE* store, X509* certificate, stack_st_X509* untrusted,
                 int purpose = kAnyPurpose) {
  // Catching the generic class by reference also takes the numbered X509VerifyError classes, so
  // one handler serves for every verification code.
  try {
    BuildCertificateChain(store, certificate, untrusted, purpose);
    return 0;
  } catch (const X509VerifyGenericError& failure) {
    return failure.Code();
  }
}

// Holds the one shared PKI by reference. Tests build their own stores and stacks from it, so a
// callback set on one store does not reach another test.
class CertificateChainsTest : public testing::Test {
 protected:
  const TestPKI& pki_ = TestPKI::Instance();
};

TEST_F(CertificateChainsTest, AChainRunsFromTheCertificateToTheTrustedRoot) {
  const AutoX509_STORE store = TestPKI::TrustedStore({Of(pki_.Root())});
  // Only the intermediates go here. The root comes from the trusted store, and the chain must
  // still end with it.
  const AutoX509Stack untrusted = TestPKI::Stack({Of(pki_.Site()), Of(pki_.Registrar())});
  const AutoX509Stack chain =
      BuildCertificateChain(store.Get(), Of(pki_.Signer()), untrusted.Get(), kSMIMESigningPurpose);
  ExpectChain(chain, {Of(pki_.Signer()), Of(pki_.Site()), Of(pki_.Registrar()), Of(pki_.Root())});
  // The three helpers count from the root end. In this chain of four the root is at 3, the one
  // below it at 2 and the next at 1.
  EXPECT_EQ(ChainRootCertificate(chain.Get()), chain.At(3));
  EXPECT_EQ(ChainCertificateBelowRoot(chain.Get()), chain.At(2));
  EXPECT_EQ(ChainCertificateTwoBelowRoot(chain.Get()), chain.At(1));
}

TEST_F(CertificateChainsTest, ASelfSignedCertificateIsAChainOfOne) {
  const AutoX509_STORE store = TestPKI::TrustedStore({Of(pki_.Stranger())});
  const AutoX509Stack chain =
      BuildCertificateChain(store.Get(), Of(pki_.Stranger()), nullptr, kAnyPurpose);
  ExpectChain(chain, {Of(pki_.Stranger())});
  EXPECT_EQ(ChainRootCertificate(chain.Get()), chain.At(0));
  // A chain of one has nothing below its root, so both helpers give null instead of reaching
  // before the first certificate.
  EXPECT_EQ(ChainCertificateBelowRoot(chain.Get()), nullptr);
  EXPECT_EQ(ChainCertificateTwoBelowRoot(chain.Get()), nullptr);
  EXPECT_EQ(ChainRootCertificate(nullptr), nullptr);
}

TEST_F(CertificateChainsTest, FailuresRaiseTheClassOfTheirCode) {
  // Both stores trust the same root and differ in the callback alone, so a different outcome for
  // one certificate is due to the callback.
  const AutoX509_STORE strict = TestPKI::TrustedStore({Of(pki_.Root())});
  const AutoX509_STORE tolerant = TestPKI::TrustedStore({Of(pki_.Root())});
  X509_STORE_set_verify_cb(tolerant.Get(), &TolerateTimesCallback);
  const AutoX509Stack untrusted = TestPKI::Stack({Of(pki_.Site()), Of(pki_.Registrar())});
  struct Case {
    const char* name;
    X509_STORE* store;
    X509* certificate;
    int purpose;
    int code;
  };
  // The codes are OpenSSL's verification results: 7 for a bad signature, 10 for an expired
  // certificate, 18 for a self-signed certificate that is not trusted, 26 for an unsuited purpose,
  // and 0 here means that a chain was built. The tolerant store turns 10 into 0 but leaves 7 as it
  // is, so tolerance covers times and not signatures.
  const Case cases[] = {
      {"ExpiredInAStrictStore", strict.Get(), Of(pki_.ExpiredSigner()), kAnyPurpose, 10},
      {"ExpiredToleratedInATolerantStore", tolerant.Get(), Of(pki_.ExpiredSigner()), kAnyPurpose,
       0},
      {"BadSignatureInAStrictStore", strict.Get(), Of(pki_.BadlySignedSigner()), kAnyPurpose, 7},
      {"BadSignatureInATolerantStore", tolerant.Get(), Of(pki_.BadlySignedSigner()), kAnyPurpose,
       7},
      {"OutsideTheTree", strict.Get(), Of(pki_.Stranger()), kAnyPurpose, 18},
      {"AServerCertificateCannotSignMail", strict.Get(), Of(pki_.Server()), kSMIMESigningPurpose,
       26},
      {"AServerCertificateForAnyPurpose", strict.Get(), Of(pki_.Server()), kAnyPurpose, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildFailure(c.store, c.certificate, untrusted.Get(), c.purpose), c.code);
  }
  // The table compares code numbers; this block pins the C++ class, since callers may catch one
  // particular code.
  try {
    BuildCertificateChain(strict.Get(), Of(pki_.ExpiredSigner()), untrusted.Get(), kAnyPurpose);
    ADD_FAILURE() << "no failure";
  } catch (const X509VerifyError<10>&) {
  }
  // Having no store at all is reported by its own class, not as a verification code.
  EXPECT_THROW(BuildCertificateChain(nullptr, Of(pki_.Signer()), nullptr, kAnyPurpose),
               NoTrustedCertificates);
}

TEST(X509VerifyErrorTest, CodesTwoToThirtyTwoAndFiftyHaveAClassEachOthersTheGenericOne) {
  // The values sit on both sides of each boundary: 1 and 2, 32 and 33, then 49, 50 and 51.
  for (const int code : {0, 1, 2, 7, 10, 24, 32, 33, 49, 50, 51, 79}) {
    SCOPED_TRACE(code);
    try {
      ThrowX509VerifyError(code);
    } catch (const X509VerifyGenericError& failure) {
      EXPECT_EQ(failure.Code(), code);
      const bool own = (code >= 2 && code <= 32) || code == 50;
      // typeid on a reference gives the class that was really thrown. Code 32 must therefore
      // differ from the generic class, while 33 must be exactly that class.
      EXPECT_EQ(typeid(failure) == typeid(X509VerifyGenericError), !own);
      EXPECT_EQ(std::string(failure.what()).find("X509VerifyError<") != std::string::npos, own)
          << failure.what();
    }
  }
  EXPECT_THROW(ThrowX509VerifyError(7), X509VerifyError<7>);
  EXPECT_THROW(ThrowX509VerifyError(50), X509VerifyError<50>);
}

// Chains through equivalent names: the pairs come from the PEM file the client setting names.
class EquivalentChainsTest : public CertificateChainsTest {
 protected:
  // Writes the certificates in the order given, as neighbours form a pair: the first with the
  // second. Each call replaces the pairs of the call before.
  void NamePairs(std::initializer_list<const CertificateAndKey*> certificates) {
    std::string text;
    for (const CertificateAndKey* certificate : certificates) {
      text += CertificatePEMText(Of(*certificate)).Text().StdString();
    }
    // The pairs are read once per state root: they go to a root of their own.
    pairsRoot_.emplace();
    // The emplace above has removed the directory of any earlier call, so the setting must be
    // pointed at the new path as well.
    WriteFile(pairsRoot_->Path("pairs.pem"), text);
    ASSERT_TRUE(ClientSettings().SetStringRaw(kEquivalentNamePairsFileSetting,
                                              pairsRoot_->Path("pairs.pem")));
  }

  ScratchDirectory scratch_;
  // Optional so that NamePairs can replace it within one test.
  std::optional<ScratchDirectory> pairsRoot_;
};

TEST_F(EquivalentChainsTest, AnIssuerNamedByTheOtherNameOfAPairIsFound) {
  const AutoX509_STORE trusted =
      TestPKI::TrustedStore({Of(pki_.Root()), Of(pki_.Registrar()), Of(pki_.Site())});
  const AutoX509_STORE rootOnly = TestPKI::TrustedStore({Of(pki_.Root())});
  const AutoX509Stack untrusted = TestPKI::Stack({Of(pki_.Registrar()), Of(pki_.Site())});
  // Without the pair nothing issued a certificate named as the Site's second issue.
  EXPECT_EQ(BuildFailure(trusted.Get(), Of(pki_.ReissueSigner()), nullptr), 20);

  NamePairs({&pki_.Site(), &pki_.SiteReissue()});
  const AutoX509Stack chain =
      BuildCertificateChain(trusted.Get(), Of(pki_.ReissueSigner()), nullptr, kAnyPurpose);
  // The chain holds the stored Site, not its second issue: the pair only lets the name match, and
  // no certificate is taken from the pairs file.
  ExpectChain(chain,
              {Of(pki_.ReissueSigner()), Of(pki_.Site()), Of(pki_.Registrar()), Of(pki_.Root())});
  // The first issue among the untrusted certificates serves too.
  ExpectChain(
      BuildCertificateChain(rootOnly.Get(), Of(pki_.ReissueSigner()), untrusted.Get(), kAnyPurpose),
      {Of(pki_.ReissueSigner()), Of(pki_.Site()), Of(pki_.Registrar()), Of(pki_.Root())});
}

// A certificate whose authority key identifier names its issuer's issuer by the other name of a
// pair (the Site re-issued under a re-issued Registrar, the signer made under that).
TEST_F(EquivalentChainsTest, AnAuthorityIdentifierNamingTheOtherNameOfAPairMatches) {
  // It has the Registrar's key under another name, so signatures made by it also verify with the
  // stored Registrar.
  const CertificateAndKey registrarReissue =
      TestCertificateBuilder()
          .Subject({{NID_commonName, "Relay Test Registrar"}, {NID_organizationName, "Renamed"}})
          .Serial(2)
          .Key(pki_.Registrar().key.Get())
          .CA()
          .IssuedBy(pki_.Root())
          .Build();
  // Name, key and serial agree with the stored Site; the issuer name alone differs, being that of
  // the re-issued Registrar.
  const CertificateAndKey siteUnderReissue = TestCertificateBuilder()
                                                 .Subject(X509_get_subject_name(Of(pki_.Site())))
                                                 .Serial(3)
                                                 .Key(pki_.Site().key.Get())
                                                 .CA()
                                                 .IssuedBy(registrarReissue)
                                                 .Build();
  // The identifier holds the issuer name and serial of siteUnderReissue, that is the renamed
  // Registrar and 3. The stored Site has serial 3 but the other Registrar name, so it matches only
  // once the two names are a pair.
  const CertificateAndKey signer = TestCertificateBuilder()
                                       .Serial(40)
                                       .IssuedBy(siteUnderReissue)
                                       .AuthorityIssuerAndSerial()
                                       .Build();
  // The same with serial 33 in the identifier, where the stored Site has 3.
  const CertificateAndKey otherSerialSite = TestCertificateBuilder()
                                                .Subject(X509_get_subject_name(Of(pki_.Site())))
                                                .Serial(33)
                                                .Key(pki_.Site().key.Get())
                                                .CA()
                                                .IssuedBy(registrarReissue)
                                                .Build();
  const CertificateAndKey wrongSerial = TestCertificateBuilder()
                                            .Serial(41)
                                            .IssuedBy(otherSerialSite)
                                            .AuthorityIssuerAndSerial()
                                            .Build();
  const AutoX509_STORE store =
      TestPKI::TrustedStore({Of(pki_.Root()), Of(pki_.Registrar()), Of(pki_.Site())});
  EXPECT_EQ(BuildFailure(store.Get(), Of(signer), nullptr), 20);

  NamePairs({&pki_.Registrar(), &registrarReissue});
  ExpectChain(BuildCertificateChain(store.Get(), Of(signer), nullptr, kAnyPurpose),
              {Of(signer), Of(pki_.Site()), Of(pki_.Registrar()), Of(pki_.Root())});
  // The pair makes the names equal but not the serials: 33 is asked for and the stored Site has 3,
  // so the issuer is still not found.
  EXPECT_EQ(BuildFailure(store.Get(), Of(wrongSerial), nullptr), 20);
}

TEST_F(EquivalentChainsTest, UnreadablePairsFailTheBuildUntilTheFileIsMended) {
  const AutoX509_STORE store =
      TestPKI::TrustedStore({Of(pki_.Root()), Of(pki_.Registrar()), Of(pki_.Site())});
  // Three certificates make one pair and leave the last without a partner, which spoils the whole
  // file.
  NamePairs({&pki_.Site(), &pki_.SiteReissue(), &pki_.Site()});
  EXPECT_THROW(BuildCertificateChain(store.Get(), Of(pki_.ReissueSigner()), nullptr, kAnyPurpose),
               CreateX509Failed);
  // The Signer needs no equivalent name, yet its build fails too, so a bad pairs file is not
  // passed over quietly.
  EXPECT_THROW(BuildCertificateChain(store.Get(), Of(pki_.Signer()), nullptr, kAnyPurpose),
               CreateX509Failed);
  NamePairs({&pki_.Site(), &pki_.SiteReissue()});
  EXPECT_EQ(
      BuildCertificateChain(store.Get(), Of(pki_.ReissueSigner()), nullptr, kAnyPurpose).Count(),
      4u);
}

}  // namespace
