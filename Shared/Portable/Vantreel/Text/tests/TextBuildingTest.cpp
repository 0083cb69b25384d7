/*
 * Covers joining, concatenating, replacing and splitting text, and editing it in place. Content is
 * compared first; where allocation matters, the capacity or the address of the block is compared
 * too, because a needless reallocation would not change the text. Some cases pass a source range
 * that lies inside the object being edited, where a careless order of moving and copying would
 * read bytes already overwritten or released.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Text/ByteVector.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

namespace {

TEST(TextBuildingTest, JoinAndConcatenateAllocateTheFinalLengthOnce) {
  const CopiedUString<UTF8> joined = JoinText({"a", "b", "c"}, ", ");
  EXPECT_EQ(joined, "a, b, c");
  EXPECT_EQ(joined.Length(), 7u);
  EXPECT_EQ(JoinText({"only"}, ", "), "only");
  EXPECT_EQ(JoinText(std::vector<UText<UTF8>>(), ", "), "");
  // An empty element keeps its separators, hence the two dashes in a row.
  const std::vector<CopiedUString<UTF8>> owned = {"x", "", std::string(70, 'y')};
  const CopiedUString<UTF8> long_ = JoinText(owned, "-");
  EXPECT_EQ(long_, "x--" + std::string(70, 'y'));
  // 1 + 0 + 70 characters plus two separators make 73. Growing the buffer step by step would be
  // likely to end at another capacity.
  EXPECT_EQ(long_.Capacity(), 73u);

  EXPECT_EQ(ConcatenateText("ab", "cd"), "abcd");
  EXPECT_EQ(ConcatenateText(UText<UTF16>(u"a"), UText<UTF16>(u"\u00E9")), u"a\u00E9");
  EXPECT_EQ(ConcatenateText(std::string(40, 'a'), std::string(40, 'b')).Capacity(), 80u);
  // Erasing ten of the 110 characters leaves room for one more, so ConcatenateText can append
  // within the block it was given. The equal address shows that the block was moved, not copied.
  CopiedUString<UTF8> first(std::string(110, 'a'));
  first.Erase(first.begin() + 100, first.end());
  const char* block = first.begin();
  const CopiedUString<UTF8> appended = ConcatenateText(std::move(first), "b");
  EXPECT_EQ(appended.begin(), block);
  EXPECT_EQ(appended, std::string(100, 'a') + "b");
}

TEST(TextBuildingTest, ReplaceAllReplacesNonOverlappingOccurrencesLeftToRight) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* result;
  };
  // In the first row the match at 0 uses up two letters, and the single "a" left cannot match, so
  // the result is "ba". An empty pattern matches nowhere and leaves the text as it is.
  const Case cases[] = {
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},
      {"a.b.c", ".", "..", "a..b..c"},  // the replacement is not searched again
      {"", "a", "b", ""},
      {"abab", "ab", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReplaceAll(c.text, c.pattern, c.replacement), c.result);
  }
  EXPECT_EQ(ReplaceAll(UText<UTF16>(u"C:\\a\\b"), UText<UTF16>(u"\\"), UText<UTF16>(u"/")),
            u"C:/a/b");
  // The result is twice as long as the input, so the output cannot be sized by the input alone.
  EXPECT_EQ(ReplaceAll(std::string(300, 'a'), "a", "bb"), std::string(600, 'b'));
}

TEST(TextBuildingTest, SplitTextAtTreatsEmptyTextAndTrailingSeparator) {
  struct Case {
    const char* text;
    bool trim;
    bool keepEmpty;
    std::vector<UText<UTF8>> pieces;
  };
  // Empty text gives no piece unless empty pieces are kept, whereas SplitText returns one empty
  // piece for it. Trimming comes before the test for emptiness: in " a ; ;b" the middle blank
  // becomes empty and is then dropped or kept by keepEmpty.
  const Case cases[] = {
      {"a;b;", false, false, {"a", "b"}},
      {"a;b;", false, true, {"a", "b", ""}},
      {"", false, false, {}},
      {"", false, true, {""}},
      {" a ; ;b", true, false, {"a", "b"}},
      {" a ; ;b", true, true, {"a", "", "b"}},
      {"ab", false, false, {"ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" trim " + std::to_string(c.trim) + " keep " +
                 std::to_string(c.keepEmpty));
    EXPECT_EQ(SplitTextAt(c.text, ";", c.trim, c.keepEmpty), c.pieces);
  }
  // An empty separator does not split; the whole text is the only piece.
  EXPECT_EQ(SplitTextAt("a;b", "", false, false), std::vector<UText<UTF8>>{"a;b"});
}

TEST(TextBuildingTest, SplitAtFirstGivesNullRangesWithoutAnOccurrence) {
  // Only the first "=" splits, so the second stays in the value.
  const auto [before, after] = SplitAtFirst("key=value=x", "=");
  EXPECT_EQ(before, "key");
  EXPECT_EQ(after, "value=x");
  for (const auto& [text, separator] :
       {std::pair<const char*, const char*>{"abc", "="}, {"", "="}, {"abc", ""}}) {
    // A miss gives null pointers, not just empty ranges, so callers can test begin(). An empty
    // separator counts as a miss.
    const auto split = SplitAtFirst(text, separator);
    EXPECT_EQ(split.first.begin(), nullptr);
    EXPECT_EQ(split.second.begin(), nullptr);
  }
}

TEST(TextBuildingTest, ReplaceRangeEditsInPlaceOrGrows) {
  struct Case {
    std::size_t offset;
    std::size_t count;
    const char* text;
    const char* result;
  };
  // A range that does not fit is ignored as a whole and not cut to size: offset 5 with count 2
  // would end at 7 in a text of 6, so nothing is replaced.
  const Case cases[] = {
      {1, 2, "XYZ", "aXYZdef"}, {1, 3, "", "aef"},     {0, 1, "Q", "Qbcdef"},
      {5, 1, "F", "abcdeF"},    {6, 1, "X", "abcdef"},  // past the end
      {5, 2, "X", "abcdef"},                            // runs past the end
      {2, 0, "X", "abcdef"},                            // count 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    CopiedUString<UTF8> s("abcdef");
    s.ReplaceRange(c.offset, c.count, c.text);
    EXPECT_EQ(s, c.result);
  }
  CopiedUString<UTF8> grown(std::string(60, 'a'));
  grown.ReplaceRange(0, 1, std::string(10, 'b'));
  EXPECT_EQ(grown, std::string(10, 'b') + std::string(59, 'a'));
  // The result needs 60 - 1 + 10 = 69 characters. A capacity of 120 shows that growing in place
  // leaves spare room, unlike the exact sizes of JoinText.
  EXPECT_EQ(grown.Capacity(), 120u);
  CopiedUString<UTF8> self("abcdef");
  // The source "cdef" is also the tail that must move two places right to make room, so its bytes
  // have to survive that move.
  self.ReplaceRange(0, 2, UText<UTF8>(self.begin() + 2, self.end()));
  EXPECT_EQ(self, "cdefcdef");
}

TEST(ByteVectorTest, EditsAcceptRangesOfTheVectorItself) {
  ByteVector bytes;
  EXPECT_EQ(bytes.AsText().begin(), nullptr);
  bytes.Assign("abc");
  // The source lies in the vector's own storage, which appending may have to replace by a larger
  // block.
  bytes.Append(bytes.AsText());
  EXPECT_EQ(bytes.AsText(), "abcabc");
  // Offsets 4 and 5 of "abcabc" are "bc"; they are copied to the front of the storage they are
  // read from.
  bytes.Assign(UText<UTF8>(bytes.data() + 4, bytes.data() + 6));
  EXPECT_EQ(bytes.AsText(), "bc");
}

}  // namespace
