#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/IndirectRevocationIndex.h"
#include "tests/fakes/PKI/TestPKI.h"

namespace {

// A policy that answers from a list of CRLs it accepts, throws for CRLs it is told to, and
// records the CRLs it was asked about.
class ScriptedPolicy : public IndirectRevocationPolicy {
 public:
  bool Check(X509*, X509_CRL* crl) override {
    asked.push_back(crl);
    for (X509_CRL* failing : failing) {
      if (failing == crl) {
        throw std::runtime_error("signer not accepted");
      }
    }
    for (X509_CRL* accepted : accepted) {
      if (accepted == crl) {
        return true;
      }
    }
    return false;
  }
  std::vector<X509_CRL*> accepted, failing, asked;
};

// A CRL of the Site carrying one list of the issuer for each serial group given.
AutoX509_CRL Carrier(std::initializer_list<std::pair<const CertificateAndKey*, long>> lists) {
  TestCRLBuilder carrier(TestPKI::Instance().Site());
  for (const auto& [issuer, serial] : lists) {
    TestCRLBuilder list(*issuer);
    list.Revoke(serial);
    carrier.IndirectRevocationList(list);
  }
  return carrier.Build();
}

TEST(IndirectRevocationIndexTest, ListsOfTheCertificatesIssuerAreAskedInOrderOfArrival) {
  const TestPKI& pki = TestPKI::Instance();
  X509* computer = pki.Computer().certificate.Get();  // issuer ClientCA, serial 11
  const AutoX509_CRL first = Carrier({{&pki.Registrar(), 11}, {&pki.ClientCA(), 11}});
  const AutoX509_CRL second = Carrier({{&pki.ClientCA(), 99}});
  const AutoX509_CRL third = Carrier({{&pki.ClientCA(), 11}, {&pki.Root(), 11}});
  IndirectRevocationIndex index;
  index.Add(first.Get());
  index.Add(second.Get());
  index.Add(third.Get());
  EXPECT_EQ(index.Count(), 5u);

  ScriptedPolicy refusing;
  EXPECT_FALSE(index.Find(computer, refusing));
  // Only the ClientCA's lists that name serial 11, the earlier CRL first.
  EXPECT_EQ(refusing.asked, (std::vector<X509_CRL*>{first.Get(), third.Get()}));

  ScriptedPolicy failingFirst;
  failingFirst.failing = {first.Get()};
  failingFirst.accepted = {third.Get()};
  EXPECT_TRUE(index.Find(computer, failingFirst));

  index.Remove(first.Get());
  EXPECT_EQ(index.Count(), 3u);
  ScriptedPolicy afterRemoval;
  EXPECT_FALSE(index.Find(computer, afterRemoval));
  EXPECT_EQ(afterRemoval.asked, (std::vector<X509_CRL*>{third.Get()}));
  index.Clear();
  EXPECT_EQ(index.Count(), 0u);
}

}  // namespace
