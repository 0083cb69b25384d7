/*
 * Pins down how the result types judge an error code and word its description. The text is put
 * together from the code, its symbolic name, the operation and, for CharacterSetResult, the
 * escaped input that caused the failure. Exact strings are compared, so a change of wording or
 * number format breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"
#include "Shared/Portable/Vantreel/Text/ICUResult.h"
#include "Shared/Portable/Vantreel/Text/WindowsCharacterSetResult.h"

namespace {

constexpr std::int32_t kInvalidCharFound = 10;       // U_INVALID_CHAR_FOUND
constexpr std::int32_t kUsingDefaultWarning = -127;  // U_USING_DEFAULT_WARNING

TEST(ICUResultTest, DescribesCodeNameAndOperation) {
  const ICUResult failure(kInvalidCharFound, "ucnv_fromUChars");
  EXPECT_EQ(failure.Describe(), "UErrorCode=10 [U_INVALID_CHAR_FOUND] in ucnv_fromUChars");
  EXPECT_STREQ(failure.what(), "UErrorCode=10 [U_INVALID_CHAR_FOUND] in ucnv_fromUChars");
  EXPECT_EQ(failure.Message(), "UErrorCode=10 [U_INVALID_CHAR_FOUND] in ucnv_fromUChars");
  EXPECT_FALSE(failure.Succeeded());

  ICUResult pending("ucnv_open");
  EXPECT_TRUE(pending.Succeeded());
  EXPECT_STREQ(pending.what(), "UErrorCode=0 [U_ZERO_ERROR] in ucnv_open");
  // what() has already been read once, so text kept from that call would be out of date after
  // SetCode.
  pending.SetCode(kInvalidCharFound);
  EXPECT_STREQ(pending.what(), "UErrorCode=10 [U_INVALID_CHAR_FOUND] in ucnv_open");

  // ICU warnings are negative and count as success. The code is printed as an unsigned 32-bit
  // number, so -127 appears as 4294967296 - 127 = 4294967169, and an empty operation drops the "in
  // ..." part.
  const ICUResult warning(kUsingDefaultWarning, "");
  EXPECT_TRUE(warning.Succeeded());
  EXPECT_EQ(warning.Describe(), "UErrorCode=4294967169 [U_USING_DEFAULT_WARNING]");
}

TEST(ICUResultTest, CharacterSetResultEscapesTheOffendingInput) {
  const ICUResult failure(kInvalidCharFound, "ucnv_toUChars");
  EXPECT_EQ(CharacterSetResult(failure).Describe(),
            "CharacterSetResult: UErrorCode=10 [U_INVALID_CHAR_FOUND] in ucnv_toUChars");
  // The literal is split because "a" would otherwise be read as another hex digit of \xFF.
  // Printable bytes are escaped too: "a" comes out as \x61.
  EXPECT_EQ(CharacterSetResult(failure, UText<UTF8>("\x81\xFF"
                                                    "a"))
                .Describe(),
            "CharacterSetResult: UErrorCode=10 [U_INVALID_CHAR_FOUND] in ucnv_toUChars "
            "[\"\\x81\\xff\\x61\"]");
  EXPECT_EQ(CharacterSetResult(failure, UText<UTF16>(u"\xD800")).InvalidInput(), "\\xd800");
  const std::u16string many(200, u'\xABCD');
  // Only 127 of the 200 units are kept, each written as six characters such as \xabcd, which makes
  // 762.
  EXPECT_EQ(CharacterSetResult(failure, UText<UTF16>(many)).InvalidInput().size(), 127u * 6);
  const CharacterSetResult copy = CharacterSetResult(failure, UText<UTF8>("\x81"));
  EXPECT_STREQ(copy.what(), copy.Describe().c_str());
}

TEST(ICUResultTest, WindowsCharacterSetResultReadsTheSystemCode) {
  const WindowsCharacterSetResult success(0, "TranscodeU8ToU16");
  EXPECT_TRUE(success.Succeeded());
  const WindowsCharacterSetResult failure(2, "");
  EXPECT_FALSE(failure.Succeeded());
  EXPECT_EQ(failure.Code(), 2);
  // Code 2 is ENOENT, and the name is the C library's message for it.
  EXPECT_EQ(failure.CodeName(), "No such file or directory");
  EXPECT_EQ(failure.Describe(), "WindowsCharacterSetResult: Error 2 (No such file or directory)");
}

}  // namespace
