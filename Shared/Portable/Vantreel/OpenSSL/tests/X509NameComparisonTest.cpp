/*
 * Checks the order that CompareX509Names gives to whole names, and
 * CompareNameStringsSpaceNormalized to single strings. Both tests run tables of cases and look
 * only at the sign of a result, not at its size. Names are compared in both directions, since an
 * order used for sorting or look-up must reverse its sign when the arguments are swapped.
 */
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/X509NameComparison.h"
#include "tests/fakes/PKI/TestPKI.h"

namespace {

constexpr int kUTF8 = V_ASN1_UTF8STRING;
constexpr int kPrintable = V_ASN1_PRINTABLESTRING;
constexpr int kIA5 = V_ASN1_IA5STRING;

// The expected result for a against b. kDifferent asks for inequality without fixing which name is
// smaller.
enum class Order { kEqual, kLess, kGreater, kDifferent };

TEST(X509NameComparisonTest, NamesCompareEntryByEntryFromTheLast) {
  struct Case {
    const char* name;
    std::vector<TestNameEntry> a, b;
    Order order;
  };
  // The string type decides how text is compared: PrintableString ignores case and surplus blanks,
  // UTF8String ignores neither, and IA5String ignores case for the e-mail attribute but not for
  // the domain component. In the case with fewer entries, the last ones (Tests) are equal, and a
  // then has nothing left to set against DE, so it is smaller.
  const Case cases[] = {
      {"PrintableStringIgnoresCase",
       {{NID_organizationName, "Relay Tests", kPrintable}},
       {{NID_organizationName, "RELAY tests", kPrintable}},
       Order::kEqual},
      {"PrintableStringIgnoresOuterAndRepeatedBlanks",
       {{NID_organizationName, "  Relay   Tests ", kPrintable}},
       {{NID_organizationName, "Relay Tests", kPrintable}},
       Order::kEqual},
      {"PrintableStringKeepsABlankThatOnlyOneHas",
       {{NID_organizationName, "Relay Tests", kPrintable}},
       {{NID_organizationName, "RelayTests", kPrintable}},
       Order::kDifferent},
      {"UTF8StringMindsCase",
       {{NID_organizationName, "Relay Tests", kUTF8}},
       {{NID_organizationName, "RELAY tests", kUTF8}},
       Order::kDifferent},
      {"UTF8StringMindsBlanks",
       {{NID_organizationName, "Relay  Tests", kUTF8}},
       {{NID_organizationName, "Relay Tests", kUTF8}},
       Order::kDifferent},
      {"EmailAddressIgnoresCase",
       {{NID_pkcs9_emailAddress, "Admin@Example.COM", kIA5}},
       {{NID_pkcs9_emailAddress, "admin@example.com", kIA5}},
       Order::kEqual},
      {"OtherIA5StringMindsCase",
       {{NID_domainComponent, "Example", kIA5}},
       {{NID_domainComponent, "example", kIA5}},
       Order::kDifferent},
      {"OneTextInTwoStringTypesDiffers",
       {{NID_organizationName, "Relay", kPrintable}},
       {{NID_organizationName, "Relay", kUTF8}},
       Order::kDifferent},
      {"TheSameEntriesInAnotherOrderDiffer",
       {{NID_commonName, "Relay"}, {NID_organizationName, "Tests"}},
       {{NID_organizationName, "Tests"}, {NID_commonName, "Relay"}},
       Order::kDifferent},
      {"FewerEntriesWithEqualLastEntriesIsSmaller",
       {{NID_organizationName, "Tests"}},
       {{NID_countryName, "DE"}, {NID_organizationName, "Tests"}},
       Order::kLess},
      {"MoreEntriesWithEqualLastEntriesIsGreater",
       {{NID_countryName, "DE"}, {NID_organizationName, "Tests"}},
       {{NID_organizationName, "Tests"}},
       Order::kGreater},
      {"AnotherSetNumberDiffers",
       {{NID_commonName, "Relay"}, {NID_organizationName, "Tests", kUTF8, -1}},
       {{NID_commonName, "Relay"}, {NID_organizationName, "Tests"}},
       Order::kDifferent},
      {"AnotherAttributeWithTheSameValueDiffers",
       {{NID_commonName, "Relay"}},
       {{NID_organizationName, "Relay"}},
       Order::kDifferent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AutoX509_NAME a = TestName(c.a);
    const AutoX509_NAME b = TestName(c.b);
    const int forward = CompareX509Names(a.Get(), b.Get());
    const int backward = CompareX509Names(b.Get(), a.Get());
    switch (c.order) {
      case Order::kEqual:
        EXPECT_EQ(forward, 0);
        EXPECT_EQ(backward, 0);
        break;
      case Order::kLess:
        EXPECT_LT(forward, 0);
        EXPECT_GT(backward, 0);
        break;
      case Order::kGreater:
        EXPECT_GT(forward, 0);
        EXPECT_LT(backward, 0);
        break;
      case Order::kDifferent:
        EXPECT_NE(forward, 0);
        // The comma separates two macro arguments, forward < 0 and backward > 0, which must agree.
        // Results of -1 and 1 pass as true and true; 1 and 1 fail as false and true.
        EXPECT_EQ(forward<0, backward> 0) << "the order must be antisymmetric";
        break;
    }
  }
}

TEST(X509NameComparisonTest, SpaceNormalizedStringsOrderByTheirRemainingLength) {
  struct Case {
    const char* x;
    const char* y;
    int sign;
  };
  // Tabs count as blanks and outer blanks are dropped, so an empty string equals one of three
  // blanks. An inner blank still counts: "a b" sorts before "ab" because a blank (0x20) is below b
  // (0x62).
  const Case cases[] = {
      {"a \t b", "A B", 0}, {" ab", "ab  ", 0}, {"abc", "ab", 1}, {"ab", "ab c", -1},
      {"a b", "ab", -1},    {"", "   ", 0},     {"b", "a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.x) + " | " + c.y);
    const int result = CompareNameStringsSpaceNormalized(c.x, c.y);
    // Reduces a result of any size to its sign: 5 gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
}

}  // namespace
