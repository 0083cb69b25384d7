/*
 * Checks a version held as a table of 128 numbers: its comma-separated text, its binary form, its
 * CRC, its comparisons and its component-wise maximum. Text reaches the table through a receiver
 * that takes it in arbitrary blocks, so results must not depend on where the blocks end. Unused
 * components are zero, and formatting, the CRC and the comparisons treat trailing zeros as absent.
 * Several tests reuse a filled table to show that a read clears what it does not set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"
#include "Shared/Portable/Vantreel/Values/ManyVersionMaker.h"

namespace {

// The text written into a maker in blocks of "block" bytes, as one stream. The table starts full
// of nines, so a component the maker fails to set shows.
ManyVersion ParseInBlocks(const std::string& text, std::size_t block) {
  ManyVersion version;
  std::fill(version.begin(), version.end(), 99u);
  ManyVersionMaker maker;
  // SetOutput picks the table and returns the receiver to feed; the text goes between Begin and
  // End.
  DataReceiver& lexer = maker.SetOutput(version);
  lexer.Begin();
  // An empty text makes no Write at all, so Begin and End alone must clear the nines.
  for (std::size_t at = 0; at < text.size(); at += block) {
    const std::size_t n = std::min(block, text.size() - at);
    lexer.Write(text.data() + at, text.data() + at + n);
  }
  lexer.End();
  return version;
}

std::string Text(const ManyVersion& version) {
  return FormatManyVersion(version).Text().StdString();
}

std::string Repeated(const std::string& item, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += (i == 0 ? "" : ",") + item;
  }
  return text;
}

TEST(ManyVersionTest, ParsesTextWhateverTheWritesAndFormatsItBack) {
  struct Case {
    std::string text;
    std::string formatted;
  };
  // Empty fields are skipped and do not become zeros: "1,,2" is "1,2". A numeral saturates at 64
  // bits and then keeps its low 32, so 4294967297 gives 1 while twenty nines give 4294967295. Any
  // other byte ends the reading but keeps the numeral before it: "7x,8" is "7".
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"1,2,3", "1,2,3"},
      {" 1 , 2 , 3 ", "1,2,3"},
      {"1,2,3,0,0", "1,2,3"},
      {"1,,2", "1,2"},
      {",5", "5"},
      {"0,0,5", "0,0,5"},
      {"1 2", "1,2"},
      {"1\t2\r\n3", "1,2,3"},
      {"4294967296", ""},
      {"4294967297", "1"},
      {"99999999999999999999", "4294967295"},
      {"18446744073709551615", "4294967295"},
      {"7x,8", "7"},
      {"abc,1", ""},
      {"1.2", "1"},
      {"1,\v2", "1"},  // VT is not a blank
      {"0007", "7"},
  };
  for (const Case& c : cases) {
    // Blocks of one byte cut each longer numeral between writes, blocks of two shift the cuts, and
    // 1000 delivers each text whole.
    for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{1000}}) {
      SCOPED_TRACE("\"" + c.text + "\", block " + std::to_string(block));
      const ManyVersion version = ParseInBlocks(c.text, block);
      EXPECT_EQ(Text(version), c.formatted);
      EXPECT_EQ(version, ParseManyVersion(c.formatted));
    }
  }
}

TEST(ManyVersionTest, KeepsTheFirst128NumeralsAndFormatsTheLongestText) {
  // 130 numerals for 128 places: the 8 and 9 must be dropped without disturbing the last
  // component.
  std::string text = Repeated("7", 128) + ",8,9";
  for (std::size_t block : {std::size_t{1}, std::size_t{4096}}) {
    const ManyVersion version = ParseInBlocks(text, block);
    EXPECT_EQ(version[127], 7u);
    EXPECT_EQ(Text(version), Repeated("7", 128));
  }

  const std::string longest = Repeated("4294967295", 128);
  const ManyVersion all = ParseManyVersion(longest);
  // 128 numerals of 10 digits plus 127 commas: 1280 + 127 = 1407, the longest text a version can
  // have.
  EXPECT_EQ(FormatManyVersion(all).Length(), 1407u);
  EXPECT_EQ(Text(all), longest);
}

TEST(ManyVersionTest, ReadsOneTextAfterAnotherIntoTheSameTable) {
  ManyVersion version;
  ManyVersionMaker maker;
  for (const std::string text : {"1,2,3", "4"}) {
    DataReceiver& lexer = maker.SetOutput(version);
    lexer.Begin();
    lexer.Write(text.data(), text.data() + text.size());
    lexer.End();
  }
  // The 2 and 3 left by the first text must be gone, or this would read "4,2,3".
  EXPECT_EQ(Text(version), "4");
}

TEST(ManyVersionTest, WritesAndReadsTheBinaryForm) {
  std::string bytes;
  StringReceiver out(bytes);
  // One count byte, then four bytes per component, lowest byte first: 1 + 2 * 4 = 9. The zero
  // version is just the count byte 0.
  EXPECT_EQ(WriteManyVersion(out, ManyVersion{1, 2}), 9u);
  EXPECT_EQ(bytes, std::string("\x02\x01\x00\x00\x00\x02\x00\x00\x00", 9));

  bytes.clear();
  EXPECT_EQ(WriteManyVersion(out, ManyVersion{}), 1u);
  EXPECT_EQ(bytes, std::string(1, '\0'));

  // Trailing zero components are accepted; the rest of the table is cleared.
  const std::string threeComponents = std::string("\x03\x01\x00\x00\x00", 5) + std::string(8, '\0');
  ConstDataReader reader(threeComponents);
  // Preset to fives so that components beyond the count of 3 show whether they were cleared.
  ManyVersion read{5, 5, 5, 5};
  ReadManyVersion(reader, read);
  EXPECT_EQ(read, ManyVersion{1});
  EXPECT_TRUE(reader.AtEnd());

  std::string longest;
  StringReceiver longestOut(longest);
  ManyVersion all;
  // Four different bytes, so a byte order that differs between writer and reader is noticed.
  std::fill(all.begin(), all.end(), 0x01020304u);
  WriteManyVersion(longestOut, all);
  ConstDataReader longestReader(longest);
  ReadManyVersion(longestReader, read);
  EXPECT_EQ(read, all);
}

TEST(ManyVersionTest, RefusesAnOversizedCountAndAShortStream) {
  ManyVersion read;
  // 0x81 is 129, one more than the table holds. No component bytes follow, so the count must be
  // refused before they are read, or NoMoreData would come instead.
  const std::string tooMany("\x81", 1);
  ConstDataReader tooManyReader(tooMany);
  EXPECT_THROW(ReadManyVersion(tooManyReader, read), RequiredValueWouldOverflow);

  // The count promises two components, 8 bytes, but only 6 follow.
  const std::string cut("\x02\x01\x00\x00\x00\x02\x00", 7);
  ConstDataReader cutReader(cut);
  EXPECT_THROW(ReadManyVersion(cutReader, read), NoMoreData);
  EXPECT_THROW(ReadManyVersion(cutReader, read), NoMoreData);  // an empty stream too
}

TEST(ManyVersionTest, ComputesTheCRCOfTheTrimmedComponents) {
  // Literal checksums pin the byte layout fed to the CRC; changing it would make the results
  // disagree with values computed earlier.
  EXPECT_EQ(ManyVersionCRC(ManyVersion{1, 2}), 1900064949u);
  EXPECT_EQ(ManyVersionCRC(ManyVersion{1, 2, 0, 0}), 1900064949u);
  EXPECT_EQ(ManyVersionCRC(ManyVersion{1, 2, 3}), 648102690u);
  EXPECT_EQ(ManyVersionCRC(ManyVersion{42}), 2548225190u);
  EXPECT_EQ(ManyVersionCRC(ManyVersion{}), 0u);
  // A leading zero is a component: 0,1 is not 1.
  EXPECT_NE(ManyVersionCRC(ManyVersion{0, 1}), ManyVersionCRC(ManyVersion{1}));
}

TEST(ManyVersionTest, ComparesWithMissingComponentsAsZero) {
  const ManyVersion v11{1, 1}, v12{1, 2}, v21{2, 1}, v120{1, 2, 0};
  struct Case {
    const char* name;
    ManyVersion a, b;
    bool equals, covers, isNewer, lessOrEqual;
  };
  // Covers asks that each component be at least its counterpart, and IsNewer adds that the
  // versions differ. LessOrEqual is decided by the first differing component. Hence 1,2 and 2,1 do
  // not cover each other, yet 1,2 still orders first.
  const Case cases[] = {
      {"1,2 against 1,1", v12, v11, false, true, true, false},
      {"1,1 against 1,2", v11, v12, false, false, false, true},
      {"1,2 against itself", v12, v12, true, true, false, true},
      {"1,2 against 2,1", v12, v21, false, false, false, true},
      {"2,1 against 1,2", v21, v12, false, false, false, false},
      {"1,2 against 1,2,0", v12, v120, true, true, false, true},
      {"1,2,1 against 1,2", ManyVersion{1, 2, 1}, v12, false, true, true, false},
      {"max components", ManyVersion{4294967295u}, ManyVersion{0, 1}, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ManyVersionEquals(c.a, c.b), c.equals);
    EXPECT_EQ(ManyVersionCovers(c.a, c.b), c.covers);
    EXPECT_EQ(ManyVersionIsNewer(c.a, c.b), c.isNewer);
    EXPECT_EQ(ManyVersionLessOrEqual(c.a, c.b), c.lessOrEqual);
    // Strict order must be the converse of LessOrEqual with the arguments swapped, which keeps
    // equal versions from ordering before each other.
    EXPECT_EQ(ManyVersionLess()(c.a, c.b), !ManyVersionLessOrEqual(c.b, c.a));
  }
  EXPECT_FALSE(ManyVersionLess()(v12, v12));
  EXPECT_TRUE(ManyVersionLess()(v12, v21));

  // Ranges of different lengths.
  const std::uint32_t three[] = {1, 2, 3};
  EXPECT_TRUE(ManyVersionEquals(ManyVersion{}, {}));
  EXPECT_FALSE(ManyVersionEquals(v11, {}));
  EXPECT_TRUE(ManyVersionIsNewer(three, ManyVersionRange(three).first(2)));
  EXPECT_TRUE(ManyVersionCovers(ManyVersionRange(three).first(2), ManyVersion{1, 2}));
}

TEST(ManyVersionTest, TakesTheMaximumOfEachComponentAndTrims) {
  // Taken per component, the result can differ from both inputs: 1,5 and 3,2,7 give 3,5,7.
  EXPECT_EQ(ManyVersionMax(ManyVersion{1, 5}, ManyVersion{3, 2, 7}), (ManyVersion{3, 5, 7}));
  const std::uint32_t longer[] = {0, 0, 9};
  EXPECT_EQ(ManyVersionMax(ManyVersionRange(longer).first(1), longer), (ManyVersion{0, 0, 9}));

  const std::uint32_t trailing[] = {1, 0, 2, 0, 0};
  // Only trailing zeros go; the zero between 1 and 2 stays.
  EXPECT_EQ(TrimManyVersion(trailing).size(), 3u);
  EXPECT_TRUE(TrimManyVersion(ManyVersion{}).empty());
}

}  // namespace
