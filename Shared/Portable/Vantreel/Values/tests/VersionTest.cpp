#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Values/Version.h"
#include "Shared/Portable/Vantreel/Values/VersionComparisonMaker.h"

namespace {

TEST(VersionTest, ParsesPartsOrGivesTheZeroVersion) {
  struct Case {
    const char* text;
    bool isValid;
    std::uint32_t count;
    const char* written;
  };
  // Parts go up to 65535, and an empty part reads as 0: "1..2" is 1.0.2. A trailing dot opens
  // another part, so "1.2.3.4." fails as a fifth. A comma separates like a dot but is written back
  // as one.
  const Case cases[] = {
      {"9.7.3.12", true, 4, "9.7.3.12"}, {"65535.0", true, 2, "65535.0"},
      {"1.2", true, 2, "1.2"},           {"1..2", true, 3, "1.0.2"},
      {"1.2.", true, 3, "1.2.0"},        {"7,1", true, 2, "7.1"},
      {"", true, 4, "0.0.0.0"},          {"65536", false, 4, "0.0.0.0"},
      {"1.a", false, 4, "0.0.0.0"},      {"1.2.3.4.5", false, 4, "0.0.0.0"},
      {"1.2.3.4.", false, 4, "0.0.0.0"}, {" 1", false, 4, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedVersion parsed = ParseVersion(c.text);
    EXPECT_EQ(parsed.isValid, c.isValid);
    EXPECT_EQ(parsed.version.Count(), c.count);
    EXPECT_EQ(parsed.version.ToStdString(), c.written);
    EXPECT_EQ(Version(c.text).ToString(), c.written);
  }
  const Version full("9.7.3.12");
  EXPECT_EQ(full.Part(0), 9u);
  EXPECT_EQ(full.Part(3), 12u);
}

TEST(VersionTest, ComparesUpToTheLargerCountWithMissingPartsAsZero) {
  const Version v12("1.2");
  EXPECT_TRUE(v12 == Version("1.2.0.0"));
  EXPECT_FALSE(v12 == Version("1.2.3"));
  EXPECT_TRUE(v12 != Version("1.2.3"));
  EXPECT_FALSE(Version("1.2.3") <= v12);
  EXPECT_TRUE(v12 <= Version("1.2.0"));
  EXPECT_TRUE(v12 < Version("1.2.1"));
  EXPECT_FALSE(v12 < Version("1.2.0"));
  EXPECT_TRUE(Version("2") >= Version("1.9.9.9"));
  EXPECT_TRUE(Version("10") > Version("9.99"));  // numbers, not texts
}

TEST(VersionComparisonMakerTest, DecidesTheSlotFromTheReceivedNumber) {
  struct Case {
    const char* received;
    std::int32_t slotBefore, slotAfter;
  };
  // Slot values: 0 is undecided, 1 means the received number is below the expected 5, 2 equal and
  // 3 above. Text without a valid numeral leaves the slot alone.
  const Case cases[] = {
      {"5", 0, 2}, {"5", 1, 2},               // equal always wins
      {"3", 0, 1}, {"7", 0, 3}, {"7", 1, 1},  // a decided slot keeps its smaller/larger
      {"x", 0, 0}, {"x", 3, 3}, {"", 0, 0},  {" 5 ", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.received) + " on " + std::to_string(c.slotBefore));
    std::int32_t slot = c.slotBefore;
    VersionComparisonMaker maker;
    maker.SetExpected(5, &slot);
    ReceiveWholeData(maker, c.received);
    EXPECT_EQ(slot, c.slotAfter);
  }
}

}  // namespace
