/*
 * Checks how a computer ID is read from a certificate's subject, without starting a server. A
 * table pairs lists of name entries with the expected result; for each row a helper builds a
 * certificate, calls the static CertificateComputerID on it and turns the returned number or the
 * exception into a pair that the test compares.
 */
#include "Relay/RelayHTTPServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"

namespace {

// Only the two numeral exceptions map to an outcome; any other exception leaves the helper and
// fails the test.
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
    // Stays 0 in the failing rows, matching the 0 that ComputerIDOf pairs with a caught exception.
    std::uint64_t id = 0;
  };
  // The limit is 2^64 - 1: that value is read, one more is too large. The NUL row gives its
  // length, 11 prefix characters + 2 digits + 1 NUL = 14, because a string built from the bare
  // literal would end before the NUL and test plain "42". A subject without a matching entry gives
  // the same outcome as an empty number.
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
    // EXPECT, not ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(outcome, entry.outcome);
    EXPECT_EQ(id, entry.id);
  }
}
