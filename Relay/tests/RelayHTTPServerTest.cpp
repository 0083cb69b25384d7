#include "Relay/RelayHTTPServer.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509_STORE.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"

namespace {

enum class Outcome { kNumber, kNotANumeral, kTooLarge };

// The computer ID of a certificate issued to the subject, or the failure it raises.
std::pair<Outcome, std::uint64_t> ComputerIDOf(const std::vector<TestNameEntry>& subject) {
  const CertificateAndKey certificate = TestCertificateBuilder().Subject(subject).Build();
  try {
    return {Outcome::kNumber, RelayHTTPServer::CertificateComputerID(certificate.certificate.Get())};
  } catch (const NotANumeral&) {
    return {Outcome::kNotANumeral, 0};
  } catch (const NumeralTooLarge&) {
    return {Outcome::kTooLarge, 0};
  }
}

}  // namespace

TEST(RelayHTTPServerTest, TheComputerIDIsTheFirstNameEntryAfterItsPrefix) {
  constexpr std::int32_t kCommonName = 13;
  struct Case {
    const char* what;
    std::vector<TestNameEntry> subject;
    Outcome outcome;
    std::uint64_t id = 0;
  };
  const std::vector<Case> cases = {
      {"plain", {{kCommonName, "Computer"}, {kNameNID, "ComputerID:42"}}, Outcome::kNumber, 42},
      {"largest", {{kNameNID, "ComputerID:18446744073709551615"}}, Outcome::kNumber,
       18446744073709551615u},
      {"the first of two",
       {{kNameNID, "Sitename:x"}, {kNameNID, "ComputerID:7"}, {kNameNID, "ComputerID:8"}},
       Outcome::kNumber, 7},
      {"too large", {{kNameNID, "ComputerID:18446744073709551616"}}, Outcome::kTooLarge},
      {"letters", {{kNameNID, "ComputerID:abc"}}, Outcome::kNotANumeral},
      {"signed", {{kNameNID, "ComputerID:-1"}}, Outcome::kNotANumeral},
      {"empty", {{kNameNID, "ComputerID:"}}, Outcome::kNotANumeral},
      {"trailing text", {{kNameNID, "ComputerID:42x"}}, Outcome::kNotANumeral},
      {"a NUL after the digits", {{kNameNID, std::string("ComputerID:42\0", 14)}},
       Outcome::kNotANumeral},
      {"another string type", {{kNameNID, "ComputerID:42", 19}}, Outcome::kNumber, 42},
      {"no entry", {{kCommonName, "Computer"}}, Outcome::kNotANumeral},
      {"prefix in another case", {{kNameNID, "computerid:42"}}, Outcome::kNotANumeral},
      {"prefix in the common name", {{kCommonName, "ComputerID:42"}}, Outcome::kNotANumeral},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    const auto [outcome, id] = ComputerIDOf(entry.subject);
    EXPECT_EQ(outcome, entry.outcome);
    EXPECT_EQ(id, entry.id);
  }
}

// Of each signer chain the root and the two certificates below it are trusted, those the chain
// has: never an empty entry, never a certificate twice in the store, whatever the chains share.
TEST(RelayHTTPServerTest, ASignerChainTrustsItsRootAndTheTwoLevelsBelow) {
  const TestPKI& pki = TestPKI::Instance();
  X509* const root = pki.Root().certificate.Get();
  X509* const registrar = pki.Registrar().certificate.Get();
  X509* const site = pki.Site().certificate.Get();
  X509* const signer = pki.Signer().certificate.Get();
  struct Case {
    const char* what;
    std::vector<AutoX509Stack> chains;
    std::vector<X509*> trusted;
  };
  std::vector<Case> cases;
  cases.push_back({"three", {}, {root, registrar, site}});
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
    std::set<X509*> distinct;
    for (std::size_t i = 0; i < stack.Count(); ++i) {
      X509* const entry = sk_X509_value(stack.Get(), static_cast<int>(i));
      ASSERT_NE(entry, nullptr);
      distinct.insert(entry);
    }
    EXPECT_EQ(distinct, std::set<X509*>(c.trusted.begin(), c.trusted.end()));
    EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.Get()))),
              c.trusted.size());
    for (X509* certificate : c.trusted) {
      EXPECT_TRUE(StoreContainsCertificate(store.Get(), certificate));
    }
  }
}
