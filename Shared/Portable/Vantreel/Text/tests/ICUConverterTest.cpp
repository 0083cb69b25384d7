/*
 * Runs ICUConverter against small inputs whose results can be worked out by hand. Converters are
 * opened by charset name with an action for invalid characters, then asked to read or write UTF-8,
 * UTF-16 or labelled text. Errors travel by two paths: a failed open is thrown as an ICUResult,
 * while a failed conversion comes back as a CharacterSetResult that the tests query. Output
 * objects are often prefilled or reused, so that text left over from an earlier step would show up
 * in the comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Text/ICUConverter.h"
#include "Shared/Portable/Vantreel/Text/TranscodedText.h"

namespace {

using namespace std::string_literals;

constexpr auto kStop = InvalidCharacterAction::StopOnInvalidCharacter;
constexpr auto kEscape = InvalidCharacterAction::EscapeInvalidCharacter;
constexpr auto kSubstitute = InvalidCharacterAction::SubstituteInvalidCharacter;

TEST(ICUConverterTest, NamesTheOpenedCharsetByItsIANAName) {
  struct Case {
    const char* name;
    const char* ianaName;
    bool isUTF8;
  };
  // A null and an empty name both open UTF-8. IsUTF8 follows the charset that was opened, not the
  // spelling passed in, so "utf8" and "" both answer true.
  const Case cases[] = {
      {"utf8", "UTF-8", true},           {"UTF8", "UTF-8", true}, {"latin1", "ISO-8859-1", false},
      {"cp1252", "windows-1252", false}, {"", "UTF-8", true},     {nullptr, "UTF-8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    const ICUConverter converter(c.name, kStop);
    EXPECT_EQ(converter.IANAName(), c.ianaName);
    EXPECT_EQ(converter.IsUTF8(), c.isUTF8);
  }
  // The same rules hold for a std::string or UText name; "l1" is one more alias of ISO-8859-1.
  EXPECT_EQ(ICUConverter(std::string(), kStop).IANAName(), "UTF-8");
  EXPECT_EQ(ICUConverter(UText<UTF8>("l1"), kStop).IANAName(), "ISO-8859-1");
}

TEST(ICUConverterTest, OpenFailuresAreThrownAsTheirICUResult) {
  try {
    ICUConverter("x-no-such-charset", kStop);
    // Reached only when the constructor returns. Without it, a missing throw would let the test
    // pass.
    ADD_FAILURE() << "opened";
  } catch (const ICUResult& e) {
    EXPECT_FALSE(e.Succeeded());
    EXPECT_EQ(e.Operation(), "ucnv_open");
  }
  try {
    // The charset is valid here and only the action is out of range, so the failure names the
    // argument instead of ucnv_open.
    ICUConverter("UTF-8", static_cast<InvalidCharacterAction>(3));
    ADD_FAILURE() << "opened";
  } catch (const ICUResult& e) {
    EXPECT_EQ(e.Code(), 1);  // U_ILLEGAL_ARGUMENT_ERROR
    EXPECT_EQ(e.Operation(), "InvalidCharacterAction");
  }
}

// What each action makes of a character the target lacks (é into US-ASCII), and of a byte the
// source does not define (E9 read as US-ASCII): substitution covers unassigned characters only.
TEST(ICUConverterTest, ActionsDecideWhatBecomesOfInvalidCharacters) {
  struct Case {
    InvalidCharacterAction action;
    const char* fromUTF8;  // null: fails
    const char* toUTF8;    // null: fails
  };
  // The two escapes differ by direction. Writing US-ASCII, the converter knows the code point and
  // writes {U+00E9}; reading US-ASCII, it has only an undefined byte and writes its value, %XE9.
  const Case cases[] = {
      {kStop, nullptr, nullptr},
      {kEscape, "caf{U+00E9}!", "caf%XE9!"},
      {kSubstitute, "caf?!", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    ICUConverter ascii("US-ASCII", c.action);
    // Prefilled to show that a failed conversion leaves the caller's text as it was.
    AutoUString<UTF8> output("untouched");
    const CharacterSetResult from = ascii.FromUTF8("caf\xC3\xA9!", output);
    if (c.fromUTF8 != nullptr) {
      EXPECT_TRUE(from.Succeeded()) << from.Describe();
      EXPECT_EQ(output, c.fromUTF8);
    } else {
      EXPECT_FALSE(from.Succeeded());
      EXPECT_EQ(output, "untouched");
    }
    // Set again because a successful FromUTF8 has replaced the text by now.
    output = "untouched";
    const CharacterSetResult to = ascii.ToUTF8("caf\xE9!", output);
    if (c.toUTF8 != nullptr) {
      EXPECT_TRUE(to.Succeeded()) << to.Describe();
      EXPECT_EQ(output, c.toUTF8);
    } else {
      EXPECT_FALSE(to.Succeeded());
      EXPECT_EQ(output, "untouched");
    }
  }
}

TEST(ICUConverterTest, StoppedConversionsReportTheOffendingInput) {
  ICUConverter ascii("US-ASCII", kStop);
  AutoUString<UTF8> output;
  // The UTF-8 is well-formed, so é has already become the UTF-16 unit 00E9 when US-ASCII refuses
  // it. The report therefore shows one unit with four hex digits, not the two input bytes.
  const CharacterSetResult from = ascii.FromUTF8("\xC3\xA9", output);
  EXPECT_EQ(from.Code(), 10);
  EXPECT_STREQ(from.what(),
               "CharacterSetResult: UErrorCode=10 [U_INVALID_CHAR_FOUND] in ucnv_fromUChars "
               "[\"\\x00e9\"]");
  // Here the reading side fails, so the raw byte is reported with two hex digits, without the
  // valid "ab" before it.
  const CharacterSetResult to = ascii.ToUTF8("ab\xE9", output);
  EXPECT_EQ(to.Operation(), "ucnv_toUChars");
  EXPECT_EQ(to.InvalidInput(), "\\xe9");
  // Malformed UTF-8 fails in the converter that reads it.
  const CharacterSetResult malformed = ICUConverter("ISO-8859-1", kStop).FromUTF8("a\xC3", output);
  EXPECT_FALSE(malformed.Succeeded());
  // The lone lead byte is reported as a byte, which shows that the failure came before ISO-8859-1
  // had anything to write.
  EXPECT_EQ(malformed.InvalidInput(), "\\xc3");
}

TEST(ICUConverterTest, EmptyInputGivesEmptyOutput) {
  for (const InvalidCharacterAction action : {kStop, kSubstitute}) {
    // ICU's UTF-16 converter starts its output with a byte order mark, so the empty result also
    // shows that no mark is written for empty text.
    ICUConverter utf16("UTF-16", action);
    AutoUString<UTF8> bytes("stale");
    EXPECT_TRUE(utf16.FromUTF8("", bytes).Succeeded());
    EXPECT_TRUE(bytes.IsEmpty());
    // A success with nothing to write must still clear what the output held.
    bytes = "stale";
    EXPECT_TRUE(utf16.ToUTF8("", bytes).Succeeded());
    EXPECT_TRUE(bytes.IsEmpty());
  }
}

// Output longer than the first buffer (escapes, case of long text) takes the one retry.
TEST(ICUConverterTest, OutputLongerThanTheFirstBufferArrivesWhole) {
  const std::string latin1(1000, '\xE9');
  std::string utf8;
  for (int i = 0; i < 1000; ++i) {
    utf8 += "\xC3\xA9";
  }
  AutoUString<UTF8> output;
  ICUConverter latin("ISO-8859-1", kStop);
  // Each E9 byte becomes C3 A9, so 1000 bytes in give 2000 out.
  ASSERT_TRUE(latin.ToUTF8(latin1, output).Succeeded());
  EXPECT_EQ(output, utf8);
  ASSERT_TRUE(latin.FromUTF8(utf8, output).Succeeded());
  EXPECT_EQ(output, latin1);

  ICUConverter ascii("US-ASCII", kEscape);
  ASSERT_TRUE(ascii.FromUTF8(utf8, output).Succeeded());
  // {U+00E9} is eight characters long, so 1000 of them take 8000 bytes.
  EXPECT_EQ(output.Length(), 8000u);
  EXPECT_EQ(std::string(output.begin(), 16), "{U+00E9}{U+00E9}");
  ASSERT_TRUE(ascii.ToUTF8(latin1, output).Succeeded());
  // %XE9 takes four characters for each undefined byte: 1000 × 4.
  EXPECT_EQ(output.Length(), 4000u);

  AutoUString<UTF16> units;
  ASSERT_TRUE(ascii.ToUTF16(latin1, units).Succeeded());
  // Length counts UTF-16 units, not bytes, so the same escapes again give 4000.
  EXPECT_EQ(units.Length(), 4000u);
}

TEST(ICUConverterTest, TranscodeToCopiesBetweenEqualCharsetsAndConvertsOtherwise) {
  ICUConverter latin1("latin1", kStop);
  ICUConverter iso("ISO-8859-1", kStop);
  TranscodedText output;
  // Both converters are ISO-8859-1 under different names, so the byte is copied and the source's
  // own label "l1" is kept. A real conversion writes the target's IANA name instead, as the next
  // one does.
  ASSERT_TRUE(latin1.TranscodeTo({IANANamedTextEncoding("l1"), "\xE9"}, iso, output).Succeeded());
  EXPECT_EQ(output.Text(), "\xE9");
  EXPECT_EQ(output.Label().Text(), "l1");

  // windows-1252's euro sign is A4 in ISO-8859-15, and missing from ISO-8859-1.
  ICUConverter windows("windows-1252", kStop);
  ICUConverter latin9("ISO-8859-15", kStop);
  const LabelledText euro{IANANamedTextEncoding("windows-1252"), "\x80"};
  ASSERT_TRUE(windows.TranscodeTo(euro, latin9, output).Succeeded());
  EXPECT_EQ(output.Text(), "\xA4");
  EXPECT_EQ(output.Label().Text(), "ISO-8859-15");
  // The output still holds the result of the previous call. A failed TranscodeTo empties it,
  // unlike FromUTF8 and ToUTF8, which leave their output untouched.
  EXPECT_FALSE(windows.TranscodeTo(euro, iso, output).Succeeded());
  EXPECT_TRUE(output.IsEmpty());

  ICUConverter utf8("UTF-8", kStop);
  // With UTF-8 on one side the euro goes from 80 to E2 82 AC, and the next call takes it back to
  // 80.
  ASSERT_TRUE(windows.TranscodeTo(euro, utf8, output).Succeeded());
  EXPECT_EQ(output.Text(), "\xE2\x82\xAC");
  EXPECT_EQ(output.Label().Text(), "UTF-8");
  ASSERT_TRUE(utf8.TranscodeTo({IANANamedTextEncoding("utf-8"), "\xE2\x82\xAC"}, windows, output)
                  .Succeeded());
  EXPECT_EQ(output.Text(), "\x80");
}

// A label that ICU would read as UTF-8 but that is not "UTF-8" vouches for ASCII only.
TEST(ICUConverterTest, TextLabelledWithAnotherNameForUTF8MustBeASCII) {
  ICUConverter utf8("utf8", kStop);
  ICUConverter latin1("ISO-8859-1", kStop);
  TranscodedText output;
  // The label of the text decides, not the name the converter was opened with, and the refusal is
  // thrown instead of returned.
  EXPECT_THROW(utf8.TranscodeTo({IANANamedTextEncoding("utf8"), "\xC3\xA9"}, latin1, output),
               NamedNotIANAUTF8Encoding);
  ASSERT_TRUE(utf8.TranscodeTo({IANANamedTextEncoding("utf8"), "abc"}, latin1, output).Succeeded());
  EXPECT_EQ(output.Text(), "abc");
  // Letter case does not matter in the label; the missing hyphen in "utf8" does.
  for (const char* label : {"UTF-8", "utf-8"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(
        utf8.TranscodeTo({IANANamedTextEncoding(label), "\xC3\xA9"}, latin1, output).Succeeded());
    EXPECT_EQ(output.Text(), "\xE9");
  }
}

}  // namespace
