#include <gtest/gtest.h>

#include <set>

#include "Shared/Portable/Vantreel/OpenSSL/RandomBytes.h"

namespace {

// Catches a generator that is not called at all (zeros, or the same bytes each time).
TEST(RandomBytesTest, EachCallGivesNewBytes) {
  const ByteVector first = RandomByteVector(16);
  const ByteVector second = RandomByteVector(16);
  EXPECT_EQ(first.size(), 16u);
  EXPECT_NE(first, second);
  EXPECT_NE(first, ByteVector(16, '\0'));
  EXPECT_TRUE(RandomByteVector(0).empty());

  std::set<std::uint32_t> numbers;
  for (int i = 0; i < 8; ++i) {
    numbers.insert(RandomUInt32());
  }
  EXPECT_GT(numbers.size(), 1u);

  char buffer[4] = {'a', 'b', 'c', 'd'};
  RandomBytes(buffer, 0);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
}

}  // namespace
