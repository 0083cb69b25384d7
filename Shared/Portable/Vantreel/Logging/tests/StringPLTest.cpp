/*
 * Checks how the buffer grows under Format and Append, when empty strings share one block, and
 * which capacities Allocate refuses.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Logging/Errors.h"
#include "Shared/Portable/Vantreel/Logging/StringPL.h"

namespace {

TEST(StringPLTest, FormatStartsAtSixtyFourBytesAndDoubles) {
  StringPL text;
  // 63 characters and the NUL just fill the first block; one character more doubles it.
  text.Format("%s", std::string(63, 'a').c_str());
  EXPECT_EQ(text.Capacity(), 64u);
  EXPECT_EQ(text.Length(), 63u);
  text.Format("%s", std::string(64, 'b').c_str());
  EXPECT_EQ(text.Capacity(), 128u);
  EXPECT_EQ(std::string(text.Text()), std::string(64, 'b'));
  text.Format("%04u%02u%02u.log", 2024u, 6u, 5u);
  EXPECT_EQ(std::string(text.Text()), "20240605.log");
  EXPECT_EQ(text.Length(), 12u);
  // A shorter text keeps the larger block.
  EXPECT_EQ(text.Capacity(), 128u);
}

TEST(StringPLTest, AppendGrowsFromTheSharedEmptyStringAndKeepsTheNul) {
  StringPL text;
  StringPL other;
  EXPECT_EQ(text.Text(), other.Text());
  EXPECT_EQ(text.Capacity(), 1u);
  text.Append("", 0);
  EXPECT_EQ(text.Text(), other.Text());
  text.Append("abc", 3);
  EXPECT_EQ(text.Capacity(), 4u);
  // Eight characters need 9 bytes with the NUL: doubling takes 4 to 8, still one short, and then
  // to 16.
  text.Append("defgh", 5);
  EXPECT_EQ(text.Capacity(), 16u);
  EXPECT_EQ(std::string(text.Text()), "abcdefgh");
  EXPECT_EQ(text.Length(), 8u);
  EXPECT_EQ(std::string(other.Text()), "");
  EXPECT_EQ(other.Capacity(), 1u);
}

TEST(StringPLTest, CapacityAboveTheLimitIsRefusedBeforeAllocating) {
  EXPECT_THROW(StringPL::Allocate(StringPL::kMaxCapacity + 1), StringPLOutOfBoundsException);
  EXPECT_THROW(StringPL::Allocate(0xFFFFFFFFull), StringPLOutOfBoundsException);
  char* small = StringPL::Allocate(1);
  // The temporary's pointer stays valid after it is gone, because the shared block is never freed.
  EXPECT_EQ(small, StringPL().Text());
  StringPL::Release(small);
  char* block = StringPL::Allocate(2);
  EXPECT_NE(block, StringPL().Text());
  StringPL::Release(block);
}

}  // namespace
