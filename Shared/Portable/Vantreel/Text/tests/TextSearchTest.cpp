/*
 * Covers searching, splitting, trimming and comparing text. Searches report a miss as kNotFound
 * when they return offsets and as end() when they return pointers. kWholeText serves as an
 * unlimited count and, for backward searches, as a start at the end of the text. Comparisons treat
 * bytes as unsigned and put a prefix before the longer text; those that ignore case fold ASCII
 * letters only, which the last test tries at every position of texts up to 24 bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"

namespace {

using namespace std::string_literals;

TEST(TextSearchTest, FindAndReverseFindFollowTheirEdgeRules) {
  struct Case {
    const char* text;
    const char* needle;
    std::uint32_t start;
    std::uint32_t count;
    std::uint32_t find;
    std::uint32_t reverseFind;
  };
  // For a backward search the start is the highest offset at which a match may begin: in "abcabc"
  // from 2, "bc" is found at 1, while the forward search finds it at 4. The count shortens the
  // needle, not the text, so "cx" with count 1 looks for "c". An empty needle ignores the start,
  // even 99.
  const Case cases[] = {
      {"abcabc", "bc", 0, kWholeText, 1, kNotFound},
      {"abcabc", "bc", kWholeText, kWholeText, kNotFound, 4},  // reverse from -1: the last one
      {"abcabc", "bc", 2, kWholeText, 4, 1},
      {"abcabc", "", 99, kWholeText, 0, 6},  // empty needle: 0, resp. the length
      {"", "x", 0, kWholeText, kNotFound, kNotFound},
      {"", "", 0, kWholeText, 0, 0},
      {"abc", "c", 3, kWholeText, kNotFound, 2},  // start at the length
      {"abc", "cx", 0, 1, 2, kNotFound},          // only the first byte of the needle
      {"abc", "abcd", 0, kWholeText, kNotFound, kNotFound},
      {"abc", "b", 2, 0, 2, 2},                   // count 0: the start position
      {"abc", "b", 4, kWholeText, kNotFound, 1},  // start past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle + " from " + std::to_string(c.start));
    EXPECT_EQ(Find(c.text, c.needle, c.start, c.count), c.find);
    EXPECT_EQ(ReverseFind(c.text, c.needle, c.start, c.count), c.reverseFind);
  }
  const CopiedUString<UTF8> s("a.b.c");
  EXPECT_EQ(s.Find("."), 1u);
  EXPECT_EQ(s.ReverseFind("."), 3u);
  // The earliest place in the text wins, not the order of the set: "b" at 2 comes before "c" at 4.
  EXPECT_EQ(s.FindFirstOf("cb"), 2u);
  EXPECT_EQ(s.FindLastOf("ab"), 2u);
}

TEST(TextSearchTest, FindFirstAndLastOfScanFromTheirStart) {
  EXPECT_EQ(FindLastOf("abcab", "ab", kWholeText), 4u);
  // A start at the length is moved back to the last byte, so 5 gives the same answer as
  // kWholeText.
  EXPECT_EQ(FindLastOf("abcab", "ab", 5), 4u);
  EXPECT_EQ(FindLastOf("abcab", "ab", 2), 1u);
  // The count cuts the set to "a", whose last place is 3.
  EXPECT_EQ(FindLastOf("abcab", "ab", kWholeText, 1), 3u);
  EXPECT_EQ(FindLastOf("", "a"), kNotFound);
  // The start itself is searched: "c" stands at 2 and is found from 2, but no longer from 3.
  EXPECT_EQ(FindFirstOf("abcab", "cb", 2), 2u);
  EXPECT_EQ(FindFirstOf("abcab", "c", 3), kNotFound);
  EXPECT_EQ(FindFirstOf("abc", "c", 4), kNotFound);
  EXPECT_EQ(FindFirstOf("abc", "", 0), kNotFound);
  // The s suffix gives the text its full length, so the byte behind the NUL belongs to it.
  EXPECT_TRUE(ContainsByte("a\0b"s, '\0'));
  EXPECT_FALSE(ContainsByte("ab", 'c'));
}

TEST(TextSearchTest, FindTextAndFindLastTextMissAtTheEnd) {
  const UText<UTF8> hay("abcabc");
  EXPECT_EQ(FindText(hay, "ca"), hay.begin() + 2);
  EXPECT_EQ(FindText(hay, "x"), hay.end());
  EXPECT_EQ(FindText(hay, ""), hay.begin());
  const UText<UTF16> wide(u"a/b/c");
  EXPECT_EQ(FindLastText(wide, u"/"), wide.begin() + 3);
  // An empty needle is found at the end, so for FindLastText this result looks the same as a miss.
  // FindText returns begin() for it instead.
  EXPECT_EQ(FindLastText(wide, u""), wide.end());
  EXPECT_EQ(FindLastText(wide, u"x"), wide.end());
}

TEST(TextSearchTest, SplitTextKeepsOrDropsEmptyPieces) {
  struct Case {
    const char* text;
    const char* separator;
    bool trim;
    bool keepEmpty;
    std::vector<UText<UTF8>> pieces;
  };
  // Empty text gives one empty piece even when empty pieces are dropped, but text that only
  // becomes empty by trimming gives none. With "::" a single colon is ordinary text, so "b:" stays
  // whole.
  const Case cases[] = {
      {"a,,b", ",", false, false, {"a", "b"}},
      {"a,,b", ",", false, true, {"a", "", "b"}},
      {"", ",", false, false, {""}},
      {"", ",", true, false, {""}},
      {" , ", ",", true, false, {}},
      {" a , b ", ",", true, false, {"a", "b"}},
      {" a ", ",", true, false, {"a"}},
      {"   ", ",", true, false, {}},
      {"ab", "abc", true, false, {"ab"}},  // separator longer than the text: the whole text
      {"a::b:", "::", false, true, {"a", "b:"}},
      {"a,", ",", false, true, {"a", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" trim " + std::to_string(c.trim) + " keep " +
                 std::to_string(c.keepEmpty));
    EXPECT_EQ(SplitText(c.text, c.separator, c.trim, c.keepEmpty), c.pieces);
  }
  // The search goes on behind each match: after 0 comes 2, and the one letter left at 4 is too
  // short.
  EXPECT_EQ(FindAllOccurrences("aaaaa", "aa"), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_TRUE(FindAllOccurrences("a", "").empty());
}

TEST(TextSearchTest, TrimmingAndSubrangesStayInsideTheText) {
  const UText<UTF8> blanks(" \t\r\n ");
  EXPECT_TRUE(TrimWhitespace(blanks).IsEmpty());
  // Trimming blanks from the front runs to the end, so the empty result points there and is not
  // null.
  EXPECT_EQ(TrimWhitespace(blanks).begin(), blanks.end());
  EXPECT_EQ(TrimWhitespace("\t a b \n"), "a b");
  // C's isspace would count VT as a blank; this trimming does not. The literals are split so that
  // "a" is not read as part of the hex escape.
  EXPECT_EQ(TrimWhitespace("\x0B"
                           "a\xA0"),
            "\x0B"
            "a\xA0");  // VT and 0xA0 are no whitespace
  EXPECT_EQ(TrimLeadingWhitespace(" \ta "), "a ");

  const UText<UTF8> abcd("abcd");
  EXPECT_EQ(TextSubrange(abcd, 2, kWholeText), "cd");
  EXPECT_EQ(TextSubrange(abcd, 1, 2), "bc");
  EXPECT_EQ(TextSubrange(abcd, 1, 99), "bcd");
  // A start equal to the length gives an empty range at the end, and a start beyond it gives a
  // null one. For empty text even start 0 gives null, so begin() may be compared with the text's
  // end only when the text is not empty.
  const UText<UTF8> atEnd = TextSubrange(abcd, 4, kWholeText);
  EXPECT_TRUE(atEnd.IsEmpty());
  EXPECT_EQ(atEnd.begin(), abcd.end());
  EXPECT_EQ(TextSubrange(abcd, 5, kWholeText).begin(), nullptr);
  EXPECT_EQ(TextSubrange("", 0, kWholeText).begin(), nullptr);
}

TEST(TextCompareTest, ComparisonsReadBytesAsUnsigned) {
  EXPECT_TRUE(TextLess("ab", "abc"));
  EXPECT_TRUE(TextLess("abc", "abd"));
  EXPECT_FALSE(TextLess("abc", "ab"));
  EXPECT_TRUE(TextLess("", "a"));
  EXPECT_FALSE(TextLess("", ""));
  // Where char is signed, C3 is negative and would sort before ASCII if it were compared as char.
  for (int b = 0; b < 0x80; ++b) {
    EXPECT_TRUE(TextLess(std::string(1, static_cast<char>(b)), "\xC3")) << b;
  }
  EXPECT_GT(CompareText("\xC3", "z"), 0);
  // At the first difference the result is the difference of the two bytes; when one text is a
  // prefix of the other it is -1 or 1. Callers should rely on the sign alone.
  EXPECT_EQ(CompareText("abc", "abd"), 'c' - 'd');
  EXPECT_EQ(CompareText("ab", "abc"), -1);
  EXPECT_EQ(CompareText("abc", "ab"), 1);
  EXPECT_EQ(CompareText("", ""), 0);

  // The left side has no length and ends at its NUL, so reaching that NUL while the text goes on
  // means less.
  EXPECT_EQ(CompareCStringToText("ab", "abc"), -1);
  EXPECT_GT(CompareCStringToText("abc", "ab"), 0);
  EXPECT_EQ(CompareCStringToText("abc", "abc"), 0);
  EXPECT_LT(CompareCStringToText("abc", "abd"), 0);
  EXPECT_GT(CompareCStringToText("\xC3", "a"), 0);
  EXPECT_EQ(CompareCStringToText("", ""), 0);

  const char* p = "xyz";
  // Empty ranges are equal wherever they point.
  EXPECT_TRUE(TextEquals(UText<UTF8>(p, p), UText<UTF8>()));
  EXPECT_TRUE(RangeEquals("a\0b"s, "a\0b"s));
  // The difference lies behind the NUL, so a comparison that stopped there would wrongly find the
  // texts equal.
  EXPECT_FALSE(TextEquals("a\0b"s, "a\0c"s));
  EXPECT_TRUE(TextEqualsUTF16(u"\u00E9", u"\u00E9"));
}

TEST(TextCompareTest, CaseIsIgnoredForAsciiLettersOnly) {
  EXPECT_TRUE(TextEqualsIgnoringCase("Content-Length", "content-length"));
  EXPECT_TRUE(EqualIgnoringAsciiCase("", ""));
  // É and é end in 89 and A9, which are 0x20 apart like a pair of letters, but bytes above 7F are
  // not folded.
  EXPECT_FALSE(TextEqualsIgnoringCase("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(TextEqualsIgnoringCase("ab", "abc"));
  EXPECT_FALSE(TextEqualsIgnoringCase("@", "`"));  // 0x40 and 0x60 are not letters

  EXPECT_LT(CompareTextIgnoringCase("ABC", "abd"), 0);
  EXPECT_EQ(CompareTextIgnoringCase("abc", "AB"), 1);
  EXPECT_EQ(CompareTextIgnoringCase("ab", "ABC"), -1);
  EXPECT_EQ(CompareTextIgnoringCase("Ab", "aB"), 0);
  // Texts longer than a word: the same bytes are passed over eight at a time, and a word that
  // differs only in case, or first in a later byte, is still read byte by byte.
  EXPECT_EQ(CompareTextIgnoringCase("/var/cache/downloads/SHA1/ABCDEF0123",
                                    "/var/cache/downloads/sha1/abcdef0123"),
            0);
  EXPECT_LT(CompareTextIgnoringCase("aaaaaaaaaaaaaaaaaXa", "aaaaaaaaaaaaaaaaaYa"), 0);
  // The first differing bytes, "a" and "A", are equal once folded; the answer must come from the
  // last byte of the word, where z is above y.
  EXPECT_GT(CompareTextIgnoringCase("abcdEFGz", "ABCDefgy"), 0);
  EXPECT_GT(CompareTextIgnoringCase("ABCDEFGHIJKLMNOPz", "abcdefghijklmnopY"), 0);
  // The shorter text matches all the way to its end, so only the lengths decide.
  EXPECT_EQ(CompareTextIgnoringCase("0123456789abcdefghij", "0123456789ABCDEFGHIJk"), -1);
  EXPECT_GT(CompareTextIgnoringCase("12345678\xC3", "12345678a"), 0);
  // Without folding, "A" (41) sorts below "a" (61).
  EXPECT_LT(CompareText("0123456789abcdefA", "0123456789abcdefa"), 0);

  EXPECT_TRUE(StartsWith("", "", false));
  EXPECT_TRUE(StartsWith("abc", "", true));
  EXPECT_TRUE(TextStartsWith("abc", "ab"));
  EXPECT_FALSE(StartsWithBytes("abc", "aB"));
  EXPECT_TRUE(TextStartsWithIgnoringCase("abc", "aB"));
  EXPECT_FALSE(TextStartsWithIgnoringCase("a", "ab"));
}

// Bytes 0x20 apart are one byte ignoring case only when they are letters, wherever the pair
// stands in texts of every length up to three words: in a word compared as a whole, in the bytes
// of a word that differs elsewhere, and in the tail. The texts around the pair are the same
// letters, in the same case or in the other one. Unequal pairs order as their bytes.
TEST(TextCompareTest, OnlyLettersFoldAtEveryPlaceOfEveryLength) {
  struct Pair {
    char lower;  // the byte 0x20 below the other
    char upper;
    bool letters;
  };
  // The two bytes of a pair differ only in bit 0x20, the bit that separates capitals from small
  // letters. Folding by setting that bit without a range check would wrongly equate '@' with '`'
  // or C9 with E9.
  const Pair pairs[] = {
      {'A', 'a', true},      {'Q', 'q', true},      {'Z', 'z', true},
      {'@', '`', false},     {'[', '{', false},     {'\\', '|', false},
      {']', '}', false},     {'^', '~', false},     {'_', '\x7F', false},
      {'\x10', '0', false}, {'\x19', '9', false}, {'0', 'P', false},
      {'9', 'Y', false},     {'\0', ' ', false},   {'\xC0', '\xE0', false},
      {'\xC9', '\xE9', false},
  };
  const std::string letters = "qwertyuiopasdfghjklzxcvb";
  std::string capitals = letters;
  for (char& letter : capitals) {
    // Works because the source holds only small ASCII letters, each 0x20 above its capital.
    letter = static_cast<char>(letter - 0x20);
  }
  // The 24 letters fill three words of eight bytes, so the lengths include full words as well as
  // tails of one to seven bytes.
  for (std::size_t length = 1; length <= letters.size(); ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const Pair& pair : pairs) {
        for (const bool sameCase : {true, false}) {
          // With the other case, the bytes around the pair differ as well, so the words are not
          // identical and their bytes must be folded.
          std::string a = (sameCase ? letters : capitals).substr(0, length);
          std::string b = letters.substr(0, length);
          a[at] = pair.lower;
          b[at] = pair.upper;
          SCOPED_TRACE("length " + std::to_string(length) + ", at " + std::to_string(at) +
                       ", bytes " + std::to_string(static_cast<unsigned char>(pair.lower)) +
                       (sameCase ? ", same case" : ", other case"));
          EXPECT_EQ(TextEqualsIgnoringCase(a, b), pair.letters);
          // The added "x" makes the text longer than the prefix, so the comparison must stop at
          // the prefix's length.
          EXPECT_EQ(TextStartsWithIgnoringCase(a + "x", b), pair.letters);
          if (pair.letters) {
            EXPECT_EQ(CompareTextIgnoringCase(a, b), 0);
          } else {
            EXPECT_LT(CompareTextIgnoringCase(a, b), 0);
            EXPECT_GT(CompareTextIgnoringCase(b, a), 0);
          }
          if (::testing::Test::HasFailure()) {
            return;  // the first case that fails tells enough
          }
        }
      }
    }
  }
}

}  // namespace
