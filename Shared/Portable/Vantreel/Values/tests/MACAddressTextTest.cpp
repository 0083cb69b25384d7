/*
 * Checks MAC addresses read from six hyphen-separated hex octets into the low 48 bits of an
 * integer, first octet highest, and written back in lower case with two digits per octet.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/MACAddressText.h"

namespace {

TEST(MACAddressTextTest, ReadsBothCasesAndShortOctetsAndWritesLowerCase) {
  struct Case {
    const char* text;
    std::uint64_t value;
    const char* formatted;
  } const cases[] = {
      {"00-1A-2b-3c-4d-5e", 0x001A2B3C4D5Eu, "00-1a-2b-3c-4d-5e"},
      {"0-1a-2b-3c-4d-5e", 0x001A2B3C4D5Eu, "00-1a-2b-3c-4d-5e"},
      {"ff-ff-ff-ff-ff-ff", 0xFFFFFFFFFFFFu, "ff-ff-ff-ff-ff-ff"},
      {"0-0-0-0-0-1", 1, "00-00-00-00-00-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseMACAddress(c.text), c.value);
    EXPECT_EQ(FormatMACAddress(c.value).Text(), UText<UTF8>(c.formatted));
  }
}

// The exception type depends on more than the octet count: seven two-digit octets raise
// NotAMACAddress, but seven one-digit ones raise NotANumeral. Callers that treat both as bad input
// must catch both.
TEST(MACAddressTextTest, RefusesOtherTexts) {
  for (const char* text :
       {"00:1a:2b:3c:4d:5e", "00-1a-2b-3c-4d", "00-1a-2b-3c-4d-5e-6f", "100-1a-2b-3c-4d-5",
        "a-B0cff0cff-ff"}) {  // an octet beyond 32 bits (found by fuzzing)
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseMACAddress(text), NotAMACAddress);
  }
  for (const char* text :
       {"00-1a-2b-3c-4d-", "00--2b-3c-4d-5e", "0g-1a-2b-3c-4d-5e", "0-1-2-3-4-5-6"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseMACAddress(text), NotANumeral);
  }
}

}  // namespace
