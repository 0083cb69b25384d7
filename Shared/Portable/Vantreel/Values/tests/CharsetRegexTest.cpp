#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <string>

#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"
#include "Shared/Portable/Vantreel/Values/CharsetRegex.h"

namespace {

using namespace std::string_literals;

const ConstData<48> kASCII{UText<UTF8>("US-ASCII")};
const ConstData<48> kLatin1{UText<UTF8>("ISO-8859-1")};

TEST(CharsetRegexTest, MatchesTheWholeConvertedSubject) {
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
    CharsetRegex regex(c.pattern, CharsetRegex::kPerlMatch, kASCII);
    EXPECT_EQ(regex.Matches(c.subject), c.matches);
  }
}

TEST(CharsetRegexTest, PatternsMustConvertAndCompile) {
  EXPECT_THROW(CharsetRegex("(", CharsetRegex::kPerlMatch, kASCII), boost::regex_error);
  // Substituted, "café" would compile as "caf?" and match "ca".
  try {
    CharsetRegex regex("caf\xC3\xA9", CharsetRegex::kPerlMatch, kASCII);
    ADD_FAILURE() << "compiled; matches \"ca\": " << regex.Matches("ca");
  } catch (const CharacterSetResult& e) {
    EXPECT_EQ(e.Code(), 10);
  }
}

// An expression converts its subjects into the character set it was made with, whatever the
// caller's name becomes afterwards.
TEST(CharsetRegexTest, AnExpressionKeepsItsCharacterSet) {
  EXPECT_EQ(ToPmfCharacterSet("caf\xC3\xA9", kASCII), "caf?");
  EXPECT_EQ(ToPmfCharacterSet("caf\xC3\xA9", kLatin1), "caf\xE9");
  ConstData<48> name{UText<UTF8>("ISO-8859-1")};
  CharsetRegex latin1("caf\xC3\xA9", CharsetRegex::kPerlMatch, name);
  name = ConstData<48>(UText<UTF8>("US-ASCII"));
  EXPECT_TRUE(latin1.Matches("caf\xC3\xA9"));
  EXPECT_FALSE(latin1.Matches("cafe"));
  EXPECT_TRUE(CharsetRegex("caf\\?", CharsetRegex::kPerlMatch, kASCII).Matches("caf\xC3\xA9"));
}

}  // namespace
