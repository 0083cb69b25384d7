/*
 * Checks conversions between UTF-8, UTF-16 and the system code page in two families. The strict
 * transcoders, and the CopiedUString constructors that convert, accept only well-formed text and
 * throw a WindowsCharacterSetResult otherwise. The lenient functions carry on and put U+FFFD where
 * the input is ill-formed. The last tests look at storage: how much is allocated for an output,
 * and the terminator that the C string forms place behind the text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "Shared/Portable/Vantreel/Text/TextConversion.h"
#include "Shared/Portable/Vantreel/Text/WindowsCharacterSetResult.h"

namespace {

using namespace std::string_literals;

TEST(TextConversionTest, StrictTranscodersRoundTripValidText) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // The rows cover the two-, three- and four-byte forms. F4 8F BF BF is U+10FFFF, the highest code
  // point, and becomes the last surrogate pair. The s suffix in the last row keeps the embedded
  // NUL, which must not end the conversion.
  const Case cases[] = {
      {"A\xC3\xA9"s, u"\u0041\u00E9"},
      {"\xE2\x82\xAC"s, u"\u20AC"},
      {"\xF0\x9F\x98\x80"s, u"\xD83D\xDE00"},
      {"\xF4\x8F\xBF\xBF"s, u"\xDBFF\xDFFF"},
      {"a\0b"s, u"a\0b"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(TranscodeU8ToU16(c.utf8), c.utf16);
    EXPECT_EQ(TranscodeU16ToU8(c.utf16), c.utf8);
    EXPECT_EQ(CopiedUString<UTF16>(UText<UTF8>(c.utf8)), c.utf16);
    EXPECT_EQ(CopiedUString<UTF8>(UText<UTF16>(c.utf16)), c.utf8);
  }
}

TEST(TextConversionTest, StrictTranscodersRefuseMalformedInput) {
  // F8 would begin a five-byte sequence, a form that UTF-8 does not allow.
  const std::string badUTF8[] = {
      "\xC3"s,              // truncated
      "a\xE2\x82"s,         // truncated three-byte form
      "\x80"s,              // continuation byte as lead
      "\xC0\xAF"s,          // overlong
      "\xE0\x80\x80"s,      // overlong
      "\xED\xA0\x80"s,      // encoded surrogate
      "\xF4\x90\x80\x80"s,  // above U+10FFFF
      "\xF8\x88\x80\x80\x80"s,
      "\xC3\x41"s,  // bad continuation
  };
  for (const std::string& bad : badUTF8) {
    SCOPED_TRACE(testing::PrintToString(UText<UTF8>(bad)));
    try {
      TranscodeU8ToU16(bad);
      ADD_FAILURE() << "accepted";
    } catch (const WindowsCharacterSetResult& e) {
      EXPECT_EQ(e.Code(), EILSEQ);
      EXPECT_EQ(e.Operation(), "TranscodeU8ToU16");
    }
  }
  // In turn: a high surrogate alone, a low one alone, a high one followed by an ordinary
  // character, and a high one at the end of the text.
  for (const std::u16string& bad : {u"\xD800"s, u"\xDC00"s, u"\xD800\x0041"s, u"a\xDBFF"s}) {
    try {
      TranscodeU16ToU8(bad);
      ADD_FAILURE() << "accepted";
    } catch (const WindowsCharacterSetResult& e) {
      EXPECT_EQ(e.Operation(), "TranscodeU16ToU8");
    }
  }
}

TEST(TextConversionTest, StrictFailureDescribesTheSystemError) {
  try {
    // The converting constructor reports the transcoder's name as operation, so the failure reads
    // the same by either route.
    CopiedUString<UTF16> never{UText<UTF8>("\xC3")};
    FAIL() << "accepted";
  } catch (const WindowsCharacterSetResult& e) {
    // The number 84 and its wording are those of EILSEQ with glibc on Linux; other C libraries may
    // differ in both.
    EXPECT_EQ(e.Describe(),
              "WindowsCharacterSetResult: Error 84 (Invalid or incomplete multibyte or wide "
              "character) in TranscodeU8ToU16");
    EXPECT_STREQ(e.what(), e.Describe().c_str());
    EXPECT_FALSE(e.Succeeded());
  }
}

TEST(TextConversionTest, LenientConversionsReplaceEachMaximalIllFormedPart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // One replacement stands for the longest part that could still begin a valid sequence. E2 82
  // could, so it gives one. After ED only 80 to 9F may follow, and after F4 only 80 to 8F, so ED
  // A0 80 gives three and F4 90 80 80 gives four.
  const Case cases[] = {
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82"
       "A",
       r + "A"},                    // one truncated sequence, one replacement
      {"\xED\xA0\x80", r + r + r},  // surrogate: no valid prefix
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xC3", r},
      {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(UText<UTF8>(c.in)));
    // The system code page is expected to behave as UTF-8: valid text passes unchanged in both
    // directions and bad bytes get the same replacements.
    EXPECT_EQ(UTF8ToSystemCodePage(c.in), c.out);
    EXPECT_EQ(SystemCodePageToUTF8(c.in), c.out);
    EXPECT_EQ(ToStdString(c.in), c.out);
    // Bad bytes are replaced on the way to UTF-16. U+FFFD is itself valid, so the way back adds no
    // further change.
    EXPECT_EQ(ToUTF8Text(UTF8TextToUTF16(c.in)), c.out);
  }
  EXPECT_EQ(UTF8TextToUTF16("a\xC3"), u"a\xFFFD");
  // An unpaired surrogate is one bad unit and gives one U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(ToCodePageText(u"\xD800"
                           u"A"),
            r + "A");
  EXPECT_EQ(CodePageTextToUTF16("\xC3\xA9"), u"\u00E9");
}

TEST(TextConversionTest, EmptyInputGivesEmptyOutputEverywhere) {
  const UText<UTF8> none8;
  const UText<UTF16> none16;
  EXPECT_TRUE(TranscodeU8ToU16(none8).IsEmpty());
  EXPECT_TRUE(TranscodeU16ToU8(none16).IsEmpty());
  EXPECT_TRUE(UTF8TextToUTF16(none8).IsEmpty());
  EXPECT_TRUE(CodePageTextToUTF16(none8).IsEmpty());
  EXPECT_TRUE(ToUTF8Text(none16).IsEmpty());
  EXPECT_TRUE(ToCodePageText(none16).IsEmpty());
  EXPECT_TRUE(UTF8ToSystemCodePage(none8).IsEmpty());
  EXPECT_TRUE(SystemCodePageToUTF8(none8).IsEmpty());
  EXPECT_TRUE(ToStdString(none8).empty());
  EXPECT_TRUE(ToWideCString(none8).IsEmpty());
  EXPECT_TRUE(ToSystemCodePageCString(none8).IsEmpty());
}

TEST(TextConversionTest, OutputGetsExactlyItsLengthAboveTheInlineBuffer) {
  // 64 units still fit the inline buffer; 65 is the first length that does not, and its capacity
  // is exact, with no rounding up.
  EXPECT_EQ(TranscodeU8ToU16(std::string(64, 'a')).Capacity(), 64u);
  EXPECT_EQ(TranscodeU8ToU16(std::string(65, 'a')).Capacity(), 65u);
  // 33 two-byte characters: 66 bytes out.
  std::string e;
  for (int i = 0; i < 33; ++i) {
    e += "\xC3\xA9";
  }
  // The 33 units would fit the inline buffer, but their UTF-8 form does not, so the size has to
  // come from the output's length.
  EXPECT_EQ(ToUTF8Text(UTF8TextToUTF16(e)).Capacity(), 66u);
}

TEST(TextConversionTest, CStringFormsStoreATerminatorAfterTheText) {
  const CopiedUString<UTF16> wide = ToWideCString("A\xC3\xA9");
  EXPECT_EQ(wide, u"A\u00E9");
  EXPECT_EQ(*wide.end(), u'\0');
  // At 64 characters the inline size is used up, so the terminator needs a place of its own, and
  // Length must not count it.
  const CopiedUString<UTF16> fromString{CopiedUString<UTF8>(std::string(64, 'x'))};
  EXPECT_EQ(fromString.Length(), 64u);
  EXPECT_EQ(*fromString.end(), u'\0');
  const AutoUString<UTF8> narrow = ToSystemCodePageCString("a\xFF");
  EXPECT_EQ(narrow, "a\xEF\xBF\xBD");
  EXPECT_EQ(*narrow.end(), '\0');
}

}  // namespace
