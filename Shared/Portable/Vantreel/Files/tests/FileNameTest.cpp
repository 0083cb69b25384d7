/*
 * Checks which texts are accepted as a file name and how an extension is stripped, on strings
 * alone. An unusable text ends in one of two ways: an empty or overlong one becomes an empty name,
 * while a forbidden byte or a reserved name raises an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"

namespace {

using namespace std::string_literals;

// The four outcomes a text can have; the test picks its check by them.
enum class Result { kKept, kEmpty, kIllegal, kReserved };

TEST(FileNameTest, ValidationTable) {
  struct Case {
    std::string text;
    Result result;
  };
  // Lengths are counted in bytes, with 256 kept and 257 emptied. Dots are reserved only as "." and
  // "..", so "..." is kept, and so is the Windows device name "CON".
  const Case cases[] = {
      {std::string(256, 'n'), Result::kKept},
      {std::string(257, 'n'), Result::kEmpty},
      {"", Result::kEmpty},
      {"...", Result::kKept},
      {"CON", Result::kKept},
      {"caf\xC3\xA9.txt", Result::kKept},
      {".", Result::kReserved},
      {"..", Result::kReserved},
      {"a:b", Result::kIllegal},
      {"a\\b", Result::kIllegal},
      {"a/b", Result::kIllegal},
      {"a*", Result::kIllegal},
      {"a\"b", Result::kIllegal},
      {"a|b", Result::kIllegal},
      {"a\x01"
       "b",
       Result::kIllegal},
      {"a\x1F", Result::kIllegal},
      {"a\0b"s, Result::kIllegal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    switch (c.result) {
      case Result::kKept:
        EXPECT_EQ(MakeFileName(c.text).Text(), c.text);
        break;
      case Result::kEmpty:
        EXPECT_TRUE(FileName(c.text).IsEmpty());
        break;
      case Result::kIllegal:
        EXPECT_THROW(FileName{c.text}, IllegalFileName);
        // The predicate must agree with the constructor about forbidden bytes.
        EXPECT_TRUE(ContainsIllegalFileNameCharacter(c.text));
        break;
      case Result::kReserved:
        EXPECT_THROW(FileName{c.text}, IllegalFileNameReserved);
        break;
    }
  }
}

TEST(FileNameTest, StripExtensionKeepsTheTextBeforeTheLastDot) {
  EXPECT_EQ(StripExtension("a.b.c"), "a.b");
  EXPECT_EQ(StripExtension("abc"), "abc");
  // The only dot comes first, so the whole name counts as extension and nothing remains.
  EXPECT_EQ(StripExtension(".profile"), "");
  // A '.' just before the range must not be found.
  const std::string text = "x.abc";
  EXPECT_EQ(StripExtension(UText<UTF8>(text.data() + 2, text.data() + text.size())), "abc");
}

}  // namespace
