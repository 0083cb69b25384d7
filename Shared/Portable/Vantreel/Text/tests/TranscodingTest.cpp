/*
 * Checks the functions that transcode in one call, given charset names instead of converters.
 * TranscodeText starts from UTF-8 and throws when it fails. TranscodeLabelledText reads text by
 * its label and returns conversion and open failures with an empty output, yet still throws for
 * names it refuses. Text bound for UTF-8 is validated as well, and CheckUTF8 is tested by itself
 * at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Text/Transcoding.h"

namespace {

using namespace std::string_literals;

LabelledText Labelled(const char* label, UText<UTF8> text) {
  return LabelledText{IANANamedTextEncoding(label), text};
}

TEST(TranscodingTest, TranscodeTextLabelsWithTheIANANameAndThrowsFailures) {
  const TranscodedText text =
      TranscodeText("ascii", "caf\xC3\xA9", InvalidCharacterAction::SubstituteInvalidCharacter);
  EXPECT_EQ(text.Text(), "caf?");
  EXPECT_EQ(text.Label().Text(), "US-ASCII");
  // A character that cannot be converted is thrown as a CharacterSetResult, whereas the unknown
  // charset below surfaces as the ICUResult of ucnv_open.
  EXPECT_THROW(
      TranscodeText("ascii", "caf\xC3\xA9", InvalidCharacterAction::StopOnInvalidCharacter),
      CharacterSetResult);
  try {
    TranscodeText("x-not-a-charset", "a", InvalidCharacterAction::StopOnInvalidCharacter);
    ADD_FAILURE() << "converted";
  } catch (const ICUResult& e) {
    EXPECT_EQ(e.Operation(), "ucnv_open");
  }
}

TEST(TranscodingTest, TranscodeLabelledTextReturnsFailuresInsteadOfThrowing) {
  TranscodedText output;
  CharacterSetResult result = TranscodeLabelledText(Labelled("latin1", "\xE9"), "UTF-8", output);
  ASSERT_TRUE(result.Succeeded()) << result.Describe();
  EXPECT_EQ(output.Text(), "\xC3\xA9");
  EXPECT_EQ(output.Label().Text(), "UTF-8");

  // The output still holds é from the call before, so the failed open has to clear it. The
  // operation is kept although the error is now returned.
  result = TranscodeLabelledText(Labelled("latin1", "\xE9"), "x-not-a-charset", output);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(result.Operation(), "ucnv_open");
  EXPECT_TRUE(output.IsEmpty());

  result = TranscodeLabelledText(Labelled("UTF-8", "\xC3\xA9"), "US-ASCII", output);
  EXPECT_EQ(result.Code(), 10);
  // Four digits, because the source was read without error and the target refused the UTF-16 unit.
  EXPECT_EQ(result.InvalidInput(), "\\x00e9");
}

// Equal charsets are copied without ICU; the UTF-8 target is still checked.
TEST(TranscodingTest, UTF8TargetsAreCheckedAfterTheConversion) {
  TranscodedText output;
  // C3 needs a continuation byte and "(" is none. Copying alone would let it through; the check
  // afterwards finds it and the output is emptied.
  CharacterSetResult result = TranscodeLabelledText(Labelled("utf-8", "a\xC3(b"), "UTF-8", output);
  EXPECT_EQ(result.Code(), 10);
  EXPECT_EQ(result.InvalidInput(), "\\xc3");
  EXPECT_TRUE(output.IsEmpty());

  // With UTF-8 as target, the label "utf8" is accepted even for text beyond ASCII, and the output
  // gets the proper name. The calls below show the limits: "utf8" is refused as a target, and as a
  // source label when such text goes to another charset.
  result = TranscodeLabelledText(Labelled("utf8", "\xC3\xA9"), "UTF-8", output);
  ASSERT_TRUE(result.Succeeded()) << result.Describe();
  EXPECT_EQ(output.Label().Text(), "UTF-8");
  EXPECT_THROW(TranscodeLabelledText(Labelled("UTF-8", "\xC3\xA9"), "utf8", output),
               NamedNotIANAUTF8Encoding);
  EXPECT_THROW(TranscodeLabelledText(Labelled("utf8", "\xC3\xA9"), "latin1", output),
               NamedNotIANAUTF8Encoding);
  // Labels have a fixed capacity that 49 characters exceed, so the name is refused by a throw
  // before it could be reported as an unknown charset.
  EXPECT_THROW(TranscodeLabelledText(Labelled("latin1", "a"), std::string(49, 'a'), output),
               ConstDataCapacityExceeded);
}

TEST(TranscodingTest, CheckUTF8FindsTheFirstIllFormedSequence) {
  struct Case {
    std::string text;
    const char* invalid;  // null: well-formed
  };
  // The bytes reported are the longest start of a valid sequence: E2 82 was only cut short and is
  // shown whole, while ED A0 and F4 90 go wrong at the second byte, so the lead byte stands alone.
  const Case cases[] = {
      {"A\xC3("s, "\\xc3"},
      {"ok \xE2\x82\xAC \xF0\x9F\x98\x80"s, nullptr},
      {"\xEF\xBF\xBE"s, nullptr},  // a non-character passes
      {"a\0b"s, nullptr},
      {"\xC0\xAF"s, "\\xc0"},          // overlong
      {"\xED\xA0\x80"s, "\\xed"},      // surrogate
      {"\xF4\x90\x80\x80"s, "\\xf4"},  // above U+10FFFF
      {"x\xE2\x82"s, "\\xe2\\x82"},    // truncated at the end
      {"\x80"s, "\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(UText<UTF8>(c.text)));
    const CharacterSetResult result = CheckUTF8(c.text);
    if (c.invalid == nullptr) {
      EXPECT_TRUE(result.Succeeded());
    } else {
      EXPECT_EQ(result.Code(), 10);
      // The code is ICU's U_INVALID_CHAR_FOUND, but no ICU function is named as the operation.
      EXPECT_EQ(result.Operation(), "");
      EXPECT_EQ(result.InvalidInput(), c.invalid);
    }
  }
}

}  // namespace
