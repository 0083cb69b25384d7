/*
 * Checks which CRLs a revocation store accepts and keeps, and when they make a certificate count
 * as revoked. The first tests add CRLs and compare the store's serialised content; the later ones
 * ask whether a chain is revoked directly, or a certificate through an indirect list. For indirect
 * lists a policy decides whether the list's signer is acceptable, so the same store can give
 * different answers under different policies. CRLs are built and signed on the spot from the
 * shared test PKI, each differing from its neighbours in the property under test.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/ComputersRevokedPolicy.h"
#include "Shared/Portable/Vantreel/OpenSSL/EncryptionCertificateRevocationPolicy.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509CRLs.h"
#include "tests/fakes/PKI/TestPKI.h"

namespace {

X509* Of(const CertificateAndKey& certificate) { return certificate.certificate.Get(); }

// The DER encodings of the store's CRLs, sorted.
std::vector<std::string> Stored(const RevocationStore& store) {
  const AutoX509_CRLStack crls = ReadCRLStack(store.Serialize());
  std::vector<std::string> ders;
  for (int i = 0; i < sk_X509_CRL_num(crls.Get()); ++i) {
    ders.push_back(CRLDER(sk_X509_CRL_value(crls.Get(), i)));
  }
  std::sort(ders.begin(), ders.end());
  return ders;
}

std::vector<std::string> DERs(std::initializer_list<X509_CRL*> crls) {
  std::vector<std::string> ders;
  for (X509_CRL* crl : crls) {
    ders.push_back(CRLDER(crl));
  }
  std::sort(ders.begin(), ders.end());
  return ders;
}

class RevocationStoreTest : public testing::Test {
 protected:
  // The Signer's chain: Signer, Site, Registrar, Root.
  AutoX509Stack SignerChain() const {
    // The order matters: each certificate is followed by its issuer, which is where the check
    // looks for the signer of a revoking CRL.
    return TestPKI::Stack(
        {Of(pki_.Signer()), Of(pki_.Site()), Of(pki_.Registrar()), Of(pki_.Root())});
  }

  const TestPKI& pki_ = TestPKI::Instance();
  const AutoX509Stack none_ = NewX509Stack();
  RevocationStore store_;
};

TEST_F(RevocationStoreTest, PerIssuerKeyOnlyTheNewestCRLStays) {
  const AutoX509_CRL ten = TestCRLBuilder(pki_.Site()).Revoke(50).Build();
  const AutoX509_CRL eleven =
      TestCRLBuilder(pki_.Site()).Revoke(51).LastUpdate("20240501110000Z").Build();
  // Carries the same update time as the CRL before it but revokes another serial, so the two
  // differ in their bytes.
  const AutoX509_CRL elevenOther =
      TestCRLBuilder(pki_.Site()).Revoke(52).LastUpdate("20240501110000Z").Build();
  const AutoX509_CRL registrars = TestCRLBuilder(pki_.Registrar()).Revoke(53).Build();
  const AutoX509Stack candidates = TestPKI::Stack({Of(pki_.Registrar()), Of(pki_.Site())});
  // Both orders are tried because the newer CRL has to win whether it arrives first or second.
  for (const bool tenFirst : {true, false}) {
    SCOPED_TRACE(tenFirst ? "10:00 first" : "11:00 first");
    RevocationStore store;
    store.AddCRL(tenFirst ? ten.Get() : eleven.Get(), candidates.Get());
    store.AddCRL(tenFirst ? eleven.Get() : ten.Get(), candidates.Get());
    store.AddCRL(eleven.Get(), candidates.Get());       // a second copy
    store.AddCRL(elevenOther.Get(), candidates.Get());  // as new, but later
    store.AddCRL(registrars.Get(), candidates.Get());   // another issuer's key
    // Of four different CRLs two remain. The 10:00 one gives way to the 11:00 one, the other 11:00
    // one does not replace its equal in time, and the Registrar's is kept under its own key.
    EXPECT_EQ(Stored(store), DERs({eleven.Get(), registrars.Get()}));
  }
}

// Keyed and unkeyed CRLs of one issuer must share a place. If they were filed apart, an outdated
// list could stay beside its successor.
TEST_F(RevocationStoreTest, ACRLWithOrWithoutAuthorityIdentifierReplacesAnOlderOfTheSameKey) {
  const AutoX509_CRL keyedTen = TestCRLBuilder(pki_.Site()).Build();
  const AutoX509_CRL unkeyedEleven = TestCRLBuilder(pki_.Site())
                                         .WithoutAuthorityKeyIdentifier()
                                         .LastUpdate("20240501110000Z")
                                         .Build();
  const AutoX509_CRL keyedNoon = TestCRLBuilder(pki_.Site()).LastUpdate("20240501120000Z").Build();
  const AutoX509Stack site = TestPKI::Stack({Of(pki_.Site())});
  store_.AddCRL(keyedTen.Get(), site.Get());
  store_.AddCRL(unkeyedEleven.Get(), site.Get());
  // The unkeyed 11:00 CRL has pushed out the keyed 10:00 one, and the keyed noon CRL below pushes
  // it out in turn.
  EXPECT_EQ(Stored(store_), DERs({unkeyedEleven.Get()}));
  store_.AddCRL(keyedNoon.Get(), site.Get());
  EXPECT_EQ(Stored(store_), DERs({keyedNoon.Get()}));
  // Older CRLs of either form arrive last here and must not displace the noon one.
  store_.AddCRL(keyedTen.Get(), site.Get());
  store_.AddCRL(unkeyedEleven.Get(), site.Get());
  EXPECT_EQ(Stored(store_), DERs({keyedNoon.Get()}));
}

TEST_F(RevocationStoreTest, ACRLWhoseSignerIsNowhereAmongItsCertificatesNeverEnters) {
  const AutoX509_CRL bare = TestCRLBuilder(pki_.Site()).Build();
  const AutoX509_CRL supported =
      TestCRLBuilder(pki_.Site()).SupportingCertificates({Of(pki_.Site())}).Build();
  // The Registrar signs this CRL, but the certificate it carries is the Site's, so its own
  // supporting certificates do not lead to the signer.
  const AutoX509_CRL wronglySupported =
      TestCRLBuilder(pki_.Registrar()).SupportingCertificates({Of(pki_.Site())}).Build();
  const AutoX509Stack others = TestPKI::Stack({Of(pki_.Registrar()), Of(pki_.SiteReissue())});
  const AutoX509Stack unrelated = TestPKI::Stack({Of(pki_.Root())});
  // None of these three calls offers the signer's certificate, and each CRL is left out without an
  // exception.
  store_.AddCRL(bare.Get(), unrelated.Get());
  store_.AddCRL(bare.Get(), nullptr);
  store_.AddCRL(wronglySupported.Get(), unrelated.Get());
  EXPECT_TRUE(store_.IsEmpty());
  // With no candidates given, the signer is found among the certificates inside the CRL.
  store_.AddCRL(supported.Get(), nullptr);
  EXPECT_EQ(Stored(store_), DERs({supported.Get()}));
  // A candidate with the signer's key qualifies whatever its name.
  RevocationStore other;
  other.AddCRL(bare.Get(), others.Get());
  EXPECT_EQ(Stored(other), DERs({bare.Get()}));
}

TEST_F(RevocationStoreTest, AChainIsRevokedOnlyByACRLItsIssuerSigned) {
  const AutoX509Stack chain = SignerChain();
  // The Stranger is included so that the CRL signed with its key can enter the store. Otherwise
  // that case would stop at the check for an empty store.
  const AutoX509Stack all =
      TestPKI::Stack({Of(pki_.Root()), Of(pki_.Registrar()), Of(pki_.Site()), Of(pki_.Stranger())});
  struct Case {
    const char* name;
    AutoX509_CRL crl;
    bool revoked;
  };
  // Serial 4 is the Signer's, 2 the Registrar's and 1 the Root's. A serial counts only in a CRL
  // from that certificate's own issuer, so the Registrar naming 4 revokes nothing here. A critical
  // extension, on the entry or on the CRL body, also keeps the revocation from counting.
  Case cases[] = {
      {"SiteRevokesSigner", TestCRLBuilder(pki_.Site()).Revoke(4).Build(), true},
      {"RootRevokesRegistrar", TestCRLBuilder(pki_.Root()).Revoke(2).Build(), true},
      {"SiteRevokesAnother", TestCRLBuilder(pki_.Site()).Revoke(5).Build(), false},
      {"CriticalEntry", TestCRLBuilder(pki_.Site()).Revoke(4, true).Build(), false},
      {"CriticalBody", TestCRLBuilder(pki_.Site()).Revoke(4).CriticalBodyExtension().Build(),
       false},
      {"SignedByAnotherKey",
       TestCRLBuilder(pki_.Site())
           .Revoke(4)
           .WithoutAuthorityKeyIdentifier()
           .SigningKey(pki_.Stranger().key.Get())
           .Build(),
       false},
      {"RegistrarNamesTheSignersSerial", TestCRLBuilder(pki_.Registrar()).Revoke(4).Build(), false},
      {"TheRootRevokingItself", TestCRLBuilder(pki_.Root()).Revoke(1).Build(), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    RevocationStore store;
    store.AddCRL(c.crl.Get(), all.Get());
    // Confirms that the CRL was stored, so a negative verdict below comes from the lookup and not
    // from a CRL that was turned away.
    ASSERT_FALSE(store.IsEmpty());
    EXPECT_EQ(IsChainRevoked(chain.Get(), store), c.revoked);
    if (c.revoked) {
      EXPECT_THROW(CheckNotRevoked(chain.Get(), store), CertificateRevoked);
    } else {
      EXPECT_NO_THROW(CheckNotRevoked(chain.Get(), store));
    }
  }
  // Nothing is looked up for a chain of the root alone.
  RevocationStore rootRevoked;
  // Index 7 is the row in which the Root revokes itself, so this line depends on the order of the
  // table.
  rootRevoked.AddCRL(cases[7].crl.Get(), all.Get());
  const AutoX509Stack rootOnly = TestPKI::Stack({Of(pki_.Root())});
  EXPECT_FALSE(IsChainRevoked(rootOnly.Get(), rootRevoked));
  // A null chain counts as not revoked rather than causing an error.
  EXPECT_FALSE(IsChainRevoked(nullptr, rootRevoked));
}

// "ComputersRevoked.crl": the Site signs, with the Site and the Registrar as supporting
// certificates, a list of the ClientCA that names the Computer.
TEST_F(RevocationStoreTest, AComputersRevokedListRevokesOnlyThroughAnAcceptedSigner) {
  X509* computer = Of(pki_.Computer());
  TestCRLBuilder computersList(pki_.ClientCA());
  computersList.Revoke(computer);
  // The Site signs this list as well, but the supporting certificates name the Registrar alone.
  const AutoX509_CRL unsupportedSigner = TestCRLBuilder(pki_.Site())
                                             .SupportingCertificates({Of(pki_.Registrar())})
                                             .IndirectRevocationList(computersList)
                                             .Build();
  const AutoX509_CRL siteRevoked = TestCRLBuilder(pki_.Registrar()).Revoke(Of(pki_.Site())).Build();
  // The next two stores differ in their trusted root alone, which shows that the list's signer has
  // to lead to a certificate the caller trusts.
  const AutoX509_STORE root = TestPKI::TrustedStore({Of(pki_.Root())});
  const AutoX509_STORE stranger = TestPKI::TrustedStore({Of(pki_.Stranger())});
  const AutoX509Stack site = TestPKI::Stack({Of(pki_.Site()), Of(pki_.Registrar())});

  store_.AddCRL(pki_.ComputersRevokedCRL(), nullptr);
  EXPECT_TRUE(IsRevokedThroughComputersRevokedList(computer, root.Get(), store_));
  EXPECT_FALSE(IsRevokedThroughComputersRevokedList(Of(pki_.Client()), root.Get(), store_));
  EXPECT_FALSE(IsRevokedThroughComputersRevokedList(computer, stranger.Get(), store_));
  ComputersRevokedPolicy policy(root.Get(), store_);
  EXPECT_THROW(CheckIndirectRevocation(computer, policy, store_), CertificateIndirectlyRevoked);
  // The same call is expected under both types, since a handler for CertificateRevoked has to
  // catch the indirect case too.
  EXPECT_THROW(CheckIndirectRevocation(computer, policy, store_), CertificateRevoked);
  EXPECT_NO_THROW(CheckIndirectRevocation(Of(pki_.Signer()), policy, store_));

  // Its signer revoked in the store: the list no longer counts.
  store_.AddCRL(siteRevoked.Get(), site.Get());
  EXPECT_FALSE(IsRevokedThroughComputersRevokedList(computer, root.Get(), store_));

  // A signer that is not among the CRL's supporting certificates.
  RevocationStore unsupported;
  // The Site is offered as a candidate, so the CRL does enter the store. The query then refuses
  // the list because its signer is not among the certificates it carries.
  unsupported.AddCRL(unsupportedSigner.Get(), site.Get());
  ASSERT_FALSE(unsupported.IsEmpty());
  EXPECT_FALSE(IsRevokedThroughComputersRevokedList(computer, root.Get(), unsupported));
}

TEST_F(RevocationStoreTest, OnlyTheMastheadsSiteMayRevokeTheEncryptionCertificate) {
  X509* encryption = Of(pki_.Encryption());
  // Both CRLs below carry this same list, so the verdicts turn on who signed and which masthead
  // chain is asked about.
  TestCRLBuilder encryptionList(pki_.Site());
  encryptionList.Revoke(encryption);
  const AutoX509_CRL bySite = TestCRLBuilder(pki_.Site())
                                  .SupportingCertificates({Of(pki_.Site()), Of(pki_.Registrar())})
                                  .IndirectRevocationList(encryptionList)
                                  .Build();
  const AutoX509_CRL byRegistrar = TestCRLBuilder(pki_.Registrar())
                                       .SupportingCertificates({Of(pki_.Registrar())})
                                       .IndirectRevocationList(encryptionList)
                                       .Build();
  const AutoX509Stack signerChain = SignerChain();

  RevocationStore registrarOnly;
  registrarOnly.AddCRL(byRegistrar.Get(), nullptr);
  EncryptionCertificateRevocationPolicy registrarPolicy({signerChain.Get()}, registrarOnly);
  // The Registrar belongs to the masthead's chain, but as the issuer of the site certificate and
  // not as the site certificate itself, so its list is ignored.
  EXPECT_FALSE(registrarOnly.IsIndirectlyRevoked(encryption, registrarPolicy));

  store_.AddCRL(bySite.Get(), nullptr);
  EncryptionCertificateRevocationPolicy sitePolicy({signerChain.Get()}, store_);
  EXPECT_TRUE(store_.IsIndirectlyRevoked(encryption, sitePolicy));
  // A masthead of another site: the Site is not its site certificate.
  const AutoX509Stack strangerChain = TestPKI::Stack({Of(pki_.Stranger())});
  // The store is unchanged from the positive check above. Another masthead chain alone is enough
  // to turn the answer round.
  EncryptionCertificateRevocationPolicy otherPolicy({strangerChain.Get()}, store_);
  EXPECT_FALSE(store_.IsIndirectlyRevoked(encryption, otherPolicy));
}

}  // namespace
