/*
 * Checks the byte ranges that act as cursors: a copy moves the beginning of its source and
 * destination past what was copied, so the next copy carries on from there. Copies stop at the
 * smaller length instead of failing. The same ranges gather lists of text pieces and give
 * GrowableBuffer its first storage.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/GrowableBuffer.h"
#include "Shared/Portable/Vantreel/Text/HeapArray.h"
#include "Shared/Portable/Vantreel/Text/TextRangeList.h"

namespace {

TEST(ByteRangeTest, CopiesAdvanceByTheSmallerLength) {
  char out[4] = {};
  ConstByteRange source(UText<UTF8>("abcdef"));
  MutableByteRange destination(out, out + 4);
  CopyIntoRange(source, destination);
  EXPECT_EQ(std::string(out, 4), "abcd");
  EXPECT_EQ(UText<UTF8>(source), "ef");
  EXPECT_TRUE(destination.IsFull());

  char buffer[] = "abcdef";
  MutableByteRange into(buffer + 1, buffer + 6);
  ConstByteRange overlapping(buffer, buffer + 3);
  // The source "abc" and its destination overlap by two bytes. A plain forward copy would read
  // bytes it had just written and leave "aaaa" at the front.
  CopyBytesIntoRange(into, overlapping);  // overlap-safe
  EXPECT_EQ(std::string(buffer, 6), "aabcef");
  EXPECT_EQ(into.position, buffer + 4);
  EXPECT_TRUE(overlapping.IsEmpty());

  char small[3];
  MutableByteRange output(small, small + 3);
  CopyRangeIntoOutput(output, UText<UTF8>("xy"));
  CopyRangeIntoOutput(output, UText<UTF8>("zzz"));  // cut to the room left
  EXPECT_EQ(std::string(small, 3), "xyz");
  EXPECT_TRUE(output.IsFull());
}

TEST(ByteRangeTest, ListsGatherAndJoin) {
  const TextRangeList<3> list = TextRangeList<0>() + "ab" + "" + "cde";
  EXPECT_EQ(TotalRangeLength(list), 5u);
  EXPECT_EQ(JoinRanges(list), "abcde");
  EXPECT_EQ(JoinRanges({"x", "y"}), "xy");
  char out[4];
  // The five bytes of the list meet room for four, so the last one is dropped and the returned
  // rest is empty.
  const MutableByteRange rest = GatherRanges(MutableByteRange(out, out + 4), list);
  EXPECT_EQ(std::string(out, 4), "abcd");
  EXPECT_TRUE(rest.IsFull());
}

TEST(GrowableBufferTest, ReserveMovesPendingDataToTheHeapOnlyWhenNeeded) {
  char initial[8];
  GrowableBuffer buffer(MutableByteRange(initial, initial + 8));
  std::memcpy(buffer.FreeBegin(), "abcdef", 6);
  buffer.SetFreeBegin(buffer.FreeBegin() + 6);
  buffer.SetDataBegin(buffer.DataBegin() + 2);
  // Reserve() takes a total size, not extra room: the four pending bytes and the request for 8
  // still fit the initial storage.
  buffer.Reserve(8);
  EXPECT_EQ(buffer.StorageBegin(), initial);
  EXPECT_EQ(UText<UTF8>(buffer.PendingData()), "cdef");

  buffer.Reserve(16);
  EXPECT_NE(buffer.StorageBegin(), initial);
  EXPECT_EQ(buffer.StorageSize(), 16u);
  EXPECT_EQ(buffer.DataBegin(), buffer.StorageBegin());
  EXPECT_EQ(UText<UTF8>(buffer.PendingData()), "cdef");
  // The two consumed bytes are not carried over, so 16 - 4 pending leaves 12 free.
  EXPECT_EQ(buffer.FreeSpace().Length(), 12u);

  GrowableBuffer large(MutableByteRange(initial, initial + 8), 32);
  EXPECT_EQ(large.StorageSize(), 32u);
  EXPECT_NE(large.StorageBegin(), initial);

  HeapArray block(NewByteRange(5));
  EXPECT_EQ(block.end() - block.begin(), 5);
}

}  // namespace
