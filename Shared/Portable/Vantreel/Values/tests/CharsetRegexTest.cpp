#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <string>

#include "Shared/Portable/Vantreel/Charsets/ContentCharacterSet.h"
#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"
#include "Shared/Portable/Vantreel/Values/CharsetRegex.h"
#include "tests/fakes/ScopedOverride.h"

namespace {

using namespace std::string_literals;

// The names of a process where start-up has not run ("US-ASCII"), copied anew by the first
// conversion of each test; what was there before comes back after it.
class CharsetRegexTest : public testing::Test {
 protected:
  CharsetRegexTest() { ForgetCharsetRegexNameForTest(); }
  ~CharsetRegexTest() override { ForgetCharsetRegexNameForTest(); }

 private:
  const ScopedOverride<CharacterSetNamesForTest> names_{&ExchangeCharacterSetNamesForTest, {}};
};

TEST_F(CharsetRegexTest, MatchesTheWholeConvertedSubject) {
  struct Case {
    const char* pattern;
    std::string subject;
    bool matches;
  };
  const Case cases[] = {
      {"^(.*\\.)*ab\\.cd", "x.ab.cd", true},
      {"^(.*\\.)*ab\\.cd", "ab.cd", true},
      {"^(.*\\.)*ab\\.cd", "ab.cd.ef", false},  // a full match is required
      {"^(.*\\.)*ab\\.cd", "xab.cd", false},
      {"caf.", "caf\xC3\xA9", true},  // é is "?" in US-ASCII
      {"caf\\?", "caf\xC3\xA9", true},
      {"caf\\?", "cafe", false},
      {"ab", "ab\0cd"s, true},  // the subject ends at its NUL
      {"[[:alpha:]]+", "abc", true},
      {"[[:alpha:]]+", "ab\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.subject);
    CharsetRegex regex(c.pattern);
    EXPECT_EQ(regex.Matches(c.subject), c.matches);
  }
}

TEST_F(CharsetRegexTest, PatternsMustConvertAndCompile) {
  EXPECT_THROW(CharsetRegex("("), boost::regex_error);
  // Substituted, "café" would compile as "caf?" and match "ca".
  try {
    CharsetRegex regex("caf\xC3\xA9");
    ADD_FAILURE() << "compiled; matches \"ca\": " << regex.Matches("ca");
  } catch (const CharacterSetResult& e) {
    EXPECT_EQ(e.Code(), 10);
  }
}

TEST_F(CharsetRegexTest, TheCharsetNameIsCopiedOnFirstUse) {
  EXPECT_EQ(ToPmfCharacterSet("caf\xC3\xA9"), "caf?");
  SetCharacterSetNames("ISO-8859-1");
  EXPECT_EQ(ToPmfCharacterSet("caf\xC3\xA9"), "caf?");
  EXPECT_TRUE(CharsetRegex("caf\\?").Matches("caf\xC3\xA9"));
  ForgetCharsetRegexNameForTest();
  EXPECT_EQ(ToPmfCharacterSet("caf\xC3\xA9"), "caf\xE9");
}

}  // namespace
