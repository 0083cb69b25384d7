#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Text/CaseMapping.h"

namespace {

TEST(CaseMappingTest, LowersWithTheRootLocale) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const Case cases[] = {
      {"\xC3\x80\xC3\x89"
       "B",
       "\xC3\xA0\xC3\xA9"
       "b"},  // ÀÉB
      {"", ""},
      {"I", "i"},                                // no Turkish dotless i in the root locale
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ
      {"123 -_.", "123 -_."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LowerCaseUTF8(c.text), c.lowered);
    EXPECT_EQ(TextToLowerCase(c.text), c.lowered);
  }
}

// Ⱥ (U+023A, two bytes) lowers to ⱥ (U+2C65, three bytes): the output outgrows the input.
TEST(CaseMappingTest, OutputLongerThanTheInputArrivesWhole) {
  std::string text;
  std::string lowered;
  for (int i = 0; i < 100; ++i) {
    text += "\xC8\xBA";
    lowered += "\xE2\xB1\xA5";
  }
  EXPECT_EQ(LowerCaseUTF8(text), lowered);
}

}  // namespace
