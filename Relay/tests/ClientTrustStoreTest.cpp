/*
 * Feeds signer chains from the test PKI to ClientTrustStore::TrustSignerChain and checks both of
 * its outputs, the store and the stack. Each case starts with a new pair, which all chains of that
 * case share, so certificates met twice are covered too.
 */
#include "Relay/ClientTrustStore.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <set>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509_STORE.h"
#include "tests/fakes/PKI/TestPKI.h"

// Of each signer chain the root and the two certificates below it are trusted, those the chain
// has: never an empty entry, never a certificate twice in the store, whatever the chains share.
TEST(ClientTrustStoreTest, ASignerChainTrustsItsRootAndTheTwoLevelsBelow) {
  const TestPKI& pki = TestPKI::Instance();
  X509* const root = pki.Root().certificate.Get();
  X509* const registrar = pki.Registrar().certificate.Get();
  X509* const site = pki.Site().certificate.Get();
  X509* const signer = pki.Signer().certificate.Get();
  // The chains go one after another into the same store and stack; `trusted` lists, without
  // repeats, what both must end up holding.
  struct Case {
    const char* what;
    std::vector<AutoX509Stack> chains;
    std::vector<X509*> trusted;
  };
  std::vector<Case> cases;
  cases.push_back({"three", {}, {root, registrar, site}});
  // Chains run from the lowest certificate up to the root, so what is too deep to be trusted
  // stands at the front.
  cases.back().chains.push_back(TestPKI::Stack({site, registrar, root}));
  cases.push_back({"two", {}, {root, registrar}});
  cases.back().chains.push_back(TestPKI::Stack({registrar, root}));
  cases.push_back({"four: the signer is left out", {}, {root, registrar, site}});
  cases.back().chains.push_back(TestPKI::Stack({signer, site, registrar, root}));
  cases.push_back({"empty", {}, {}});
  cases.back().chains.push_back(TestPKI::Stack({}));
  cases.push_back({"two sharing their root", {}, {root, registrar, site}});
  cases.back().chains.push_back(TestPKI::Stack({registrar, root}));
  cases.back().chains.push_back(TestPKI::Stack({site, registrar, root}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AutoX509_STORE store = NewX509Store();
    AutoX509Stack stack = NewX509Stack();
    for (const AutoX509Stack& chain : c.chains) {
      ClientTrustStore::TrustSignerChain(chain.Get(), store, stack);
    }
    // Compared as a set of pointers: the stack may repeat a certificate that chains share, while
    // the store may not.
    std::set<X509*> distinct;
    for (std::size_t i = 0; i < stack.Count(); ++i) {
      X509* const entry = sk_X509_value(stack.Get(), static_cast<int>(i));
      ASSERT_NE(entry, nullptr);
      distinct.insert(entry);
    }
    EXPECT_EQ(distinct, std::set<X509*>(c.trusted.begin(), c.trusted.end()));
    // The exact count rules out repeats and extras: the two chains of the last case list five
    // certificates, yet the store must hold three. With the lookups below, it proves that the
    // store holds the expected certificates and nothing else.
    EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.Get()))),
              c.trusted.size());
    for (X509* certificate : c.trusted) {
      EXPECT_TRUE(StoreContainsCertificate(store.Get(), certificate));
    }
  }
}
