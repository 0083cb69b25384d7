/*
 * Checks the storage rules of the strings: when text sits inside the object, when it moves to a
 * heap block, and who frees that block after a move, a share or a claim. The strings allocate with
 * array new, so the program-wide replacements of array new and delete let a test name one block in
 * watchedBlock and count its frees in watchedBlockFrees. Tests that care about ownership set both
 * before the step they measure. Other tests compare addresses and capacities, since equal text
 * alone would not show a needless copy. The last test covers ConstData, whose capacity is fixed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

// Heap blocks of strings are char arrays: watching array deletes shows which blocks a string frees.
// The replacements pair malloc with free, which the compiler cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<const void*> watchedBlock{nullptr};
std::atomic<int> watchedBlockFrees{0};
}  // namespace

// Replaced together with the deletes below, because a block that they pass to free() must come
// from malloc().
void* operator new[](std::size_t size) {
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept {
  // The null test keeps a delete of a null pointer from counting while watchedBlock is null, that
  // is, while nothing is watched.
  if (p != nullptr && p == watchedBlock.load()) {
    ++watchedBlockFrees;
  }
  std::free(p);
}
// The compiler may pick the sized form for an array delete; forwarding it keeps those frees in the
// count.
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }
#pragma GCC diagnostic pop

namespace {

using String = CopiedUString<UTF8>;

// True when the string's text lies inside the string object itself.
bool IsInsideObject(const AutoUString<UTF8>& s) {
  // The object is viewed as raw bytes: text that begins between its first byte and its last is
  // inline, and a heap block lies outside.
  const char* self = reinterpret_cast<const char*>(&s);
  return s.begin() >= self && s.begin() < self + sizeof(s);
}

std::string Bytes(std::size_t n, char c = 'x') { return std::string(n, c); }

TEST(AutoUStringTest, CapacityFollowsTheLengthAboveTheInlineBuffer) {
  struct Case {
    std::size_t length;
    std::uint32_t capacity;
    bool inlineStorage;
  };
  // 64 is the last length that fits inline and 65 the first that needs the heap. There the
  // capacity is exactly the length, while the empty string already reports 64.
  for (const Case& c :
       {Case{0, 64, true}, Case{64, 64, true}, Case{65, 65, false}, Case{1000, 1000, false}}) {
    SCOPED_TRACE(c.length);
    const String s(Bytes(c.length));
    EXPECT_EQ(s.Length(), c.length);
    EXPECT_EQ(s.Capacity(), c.capacity);
    EXPECT_EQ(s.UsesInlineStorage(), c.inlineStorage);
    EXPECT_EQ(s, Bytes(c.length));
  }
  // Capacity counts code units, not bytes: 65 UTF-16 units give 65, although they take 130 bytes.
  const CopiedUString<UTF16> wide(std::u16string(65, u'x'));
  EXPECT_EQ(wide.Capacity(), 65u);
  EXPECT_FALSE(wide.UsesInlineStorage());
}

TEST(AutoUStringTest, RangeWithEndBelowBeginGivesTheEmptyString) {
  const char* text = "abc";
  // The end lies two bytes before the beginning. Taken as an unsigned length, that difference
  // would be enormous, so the constructor has to treat the range as empty.
  const String inverted(UText<UTF8>(text + 2, text));
  EXPECT_TRUE(inverted.IsEmpty());
  EXPECT_TRUE(inverted.UsesInlineStorage());
  EXPECT_TRUE(String(UText<UTF8>()).IsEmpty());
}

TEST(AutoUStringTest, AppendGrowsToTwiceTheOldLength) {
  String s(Bytes(60));
  // 60 + 10 = 70 does not fit in 64, and twice the old length, 120, is more than the 70 needed, so
  // 120 becomes the capacity.
  s.AppendText(Bytes(10, 'y'));
  EXPECT_EQ(s.Capacity(), 120u);
  EXPECT_EQ(s, Bytes(60) + Bytes(10, 'y'));

  String empty;
  empty.AppendText("z");
  EXPECT_EQ(empty.Capacity(), 64u);
  EXPECT_TRUE(empty.UsesInlineStorage());

  // A large append beyond twice the length gets exactly the new length.
  String small("ab");
  // Twice the old length is only 4, less than the 2 + 100 = 102 needed.
  small.AppendText(Bytes(100));
  EXPECT_EQ(small.Capacity(), 102u);
}

TEST(AutoUStringTest, AppendingPartOfItselfSurvivesGrowth) {
  String s(Bytes(64, 'a'));
  // The 64 bytes fill the inline buffer, so this append must grow while its source still lies in
  // the old storage; the bytes have to be read before that storage is given up.
  s.AppendText(s.Text());
  EXPECT_EQ(s, Bytes(128, 'a'));
  String t("abc");
  // Here 3 + 2 bytes fit inline, so the source "bc" and its destination share one buffer.
  t.AppendText(UText<UTF8>(t.begin() + 1, t.end()));
  EXPECT_EQ(t, "abcbc");
}

TEST(AutoUStringTest, AssigningPartOfItselfCopiesBeforeTheOldStorageGoes) {
  String s(Bytes(100, 'a') + "tail");
  // The four bytes assigned lie at the end of the string's own heap block, so freeing that block
  // before copying them would read released memory.
  s = UText<UTF8>(s.end() - 4, s.end());
  EXPECT_EQ(s, "tail");
}

TEST(AutoUStringTest, SetEndAcceptsTheWholeCapacityAndNoMore) {
  String s("abc");
  // Moving the end does not write the bytes it takes in, so only the length is checked here, not
  // the text.
  s.SetEnd(s.begin() + s.Capacity());
  EXPECT_EQ(s.Length(), 64u);
  s.SetEnd(s.begin() + 2);
  try {
    s.SetEnd(s.begin() + s.Capacity() + 1);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "SetEnd out of range");
  }
  // The refused call must leave the end where the last accepted one put it, after two characters.
  EXPECT_EQ(s, "ab");
  EXPECT_THROW(s.SetEnd(s.begin() - 1), std::out_of_range);
}

TEST(AutoUStringTest, EraseChecksStartThenEndThenOverlapAndLeavesTheStringUnchanged) {
  String s("abcdef");
  char* b = s.begin();
  char* e = s.end();
  struct Case {
    const char* first;
    const char* last;
    const char* message;
  };
  // Each row breaks one check or several, and the message shows which check ran first. {e + 1, b +
  // 1} has a bad start and a reversed order but reports the start. {b + 1, b - 1} is reversed too,
  // yet its end lies before the text, so the end is reported. Only {b + 3, b + 1}, with both
  // pointers inside the text, gets as far as the overlap check.
  const Case cases[] = {
      {b - 1, e + 1, "erase start pointer error"},   {e + 1, b + 1, "erase start pointer error"},
      {b, e + 1, "erase end pointer error"},         {b + 1, b - 1, "erase end pointer error"},
      {b + 3, b + 1, "erase pointer overlap error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      s.Erase(c.first, c.last);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_EQ(s, "abcdef");
  }
}

TEST(AutoUStringTest, EraseRemovesTheRangeAndKeepsTheStorage) {
  String s(Bytes(70, 'a') + "XYZ" + "b");
  const char* block = s.begin();
  // The result is the position where the text after the gap now begins, as with the standard
  // containers.
  EXPECT_EQ(s.Erase(s.begin() + 70, s.begin() + 73), s.begin() + 70);
  EXPECT_EQ(s, Bytes(70, 'a') + "b");
  EXPECT_EQ(s.Erase(s.begin() + 5, s.begin() + 5), s.begin() + 5);
  EXPECT_EQ(s.Length(), 71u);
  s.Erase(s.begin(), s.end());
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.begin(), block);
  // The capacity is still the original 70 + 3 + 1 = 74, so erasing everything neither shrinks the
  // block nor returns to the inline buffer.
  EXPECT_EQ(s.Capacity(), 74u);

  // An empty string checks nothing and answers its end.
  String empty;
  // An invented address that is never read: it serves to show that emptiness is tested before the
  // pointers, which are foreign and also reversed.
  const char* wild = reinterpret_cast<const char*>(std::uintptr_t{0x1000});
  EXPECT_EQ(empty.Erase(wild + 100, wild), empty.end());
}

TEST(AutoUStringTest, MakeNulTerminatedTakesTheStorageWhenThereIsRoom) {
  String shortText(Bytes(10));
  // Ten bytes leave room for the NUL in the inline 64, so the text moves to the result and the
  // source is left empty.
  String result = shortText.MakeNulTerminated();
  EXPECT_EQ(result, Bytes(10));
  EXPECT_EQ(result.Capacity(), 64u);
  EXPECT_EQ(*result.end(), '\0');
  EXPECT_TRUE(shortText.IsEmpty());

  String full(Bytes(64));
  // All 64 inline bytes are in use, so the terminated text needs new storage of 65 and the source
  // keeps its own text.
  String terminated = full.MakeNulTerminated();
  EXPECT_EQ(terminated, Bytes(64));
  EXPECT_EQ(terminated.Capacity(), 65u);
  EXPECT_EQ(*terminated.end(), '\0');
  EXPECT_EQ(full, Bytes(64));
}

TEST(AutoUStringTest, MoveHandsTheHeapBlockOverAndCopiesInlineText) {
  String heap(Bytes(100));
  const char* block = heap.begin();
  String target(std::move(heap));
  EXPECT_EQ(target.begin(), block);
  EXPECT_EQ(target, Bytes(100));
  // The source is read after the move on purpose: it must be empty and back on its inline buffer,
  // or two strings would hold the same block.
  EXPECT_TRUE(heap.IsEmpty());
  EXPECT_TRUE(IsInsideObject(heap));
  EXPECT_EQ(heap.Capacity(), 64u);

  String small("abc");
  String other(Bytes(80));
  // Inline text lives inside the source object and cannot be handed over by pointer, so it is
  // copied, and the target gives up its 80-byte text for its own inline buffer.
  other = std::move(small);
  EXPECT_EQ(other, "abc");
  EXPECT_TRUE(IsInsideObject(other));
  EXPECT_TRUE(small.IsEmpty());
}

TEST(AutoUStringTest, SharedBlockIsFreedOnlyByItsClaimedOwner) {
  String source(Bytes(100));
  String sharer;
  sharer.ShareFrom(source);
  EXPECT_EQ(sharer.begin(), source.begin());
  EXPECT_TRUE(sharer.SharesStorage());
  EXPECT_TRUE(source.SharesStorage());

  watchedBlock = source.begin();
  watchedBlockFrees = 0;
  sharer.Clear();
  // After the claim source is the block's owner again, so its Clear() below frees the block, while
  // the sharer's Clear() before it did not.
  source.ClaimStorage();
  EXPECT_EQ(watchedBlockFrees, 0);
  source.Clear();
  EXPECT_EQ(watchedBlockFrees, 1);

  // Clearing every holder of a shared block frees nothing; the share count's keeper frees it.
  String a(Bytes(100));
  String b;
  b.ShareFrom(a);
  char* block = a.begin();
  watchedBlock = block;
  watchedBlockFrees = 0;
  a.Clear();
  String moved(std::move(b));  // a shared block stays shared in its new holder
  EXPECT_EQ(moved.begin(), block);
  EXPECT_TRUE(moved.SharesStorage());
  moved.Clear();
  EXPECT_EQ(watchedBlockFrees, 0);
  // The watch ends before the test frees the block itself, so a later block at the same address is
  // not mistaken for this one.
  watchedBlock = nullptr;
  // Both holders let go without freeing, so the test stands in for the keeper of the share count
  // and releases the block.
  delete[] block;
}

TEST(AutoUStringTest, ShareFromInlineSourceCopies) {
  String source("abc");
  String target;
  target.ShareFrom(source);
  EXPECT_EQ(target, "abc");
  EXPECT_TRUE(IsInsideObject(target));
  EXPECT_FALSE(target.SharesStorage());
  EXPECT_FALSE(source.SharesStorage());
}

TEST(AutoUStringTest, ChangingASharingStringLeavesTheOthersText) {
  String source(Bytes(100, 'a'));
  const std::string original = Bytes(100, 'a');
  String appended;
  appended.ShareFrom(source);
  // Each change below goes through a different method, and each must copy before it writes, since
  // source reads the same block.
  appended.AppendText("b");
  String erased;
  erased.ShareFrom(source);
  erased.Erase(erased.begin(), erased.begin() + 1);
  String replaced;
  replaced.ShareFrom(source);
  replaced.ReplaceRange(0, 1, "z");
  EXPECT_EQ(source, original);
  EXPECT_EQ(appended, original + "b");
  EXPECT_EQ(erased, Bytes(99, 'a'));
  EXPECT_EQ(replaced, "z" + Bytes(99, 'a'));
  for (String* s : {&source, &appended, &erased, &replaced}) {
    s->ClaimStorage();
  }
  // Only source still shares the original block; the others made copies of their own.
  EXPECT_NE(appended.begin(), source.begin());
  EXPECT_NE(erased.begin(), source.begin());
  EXPECT_NE(replaced.begin(), source.begin());
}

TEST(AutoUStringTest, TakeAndCopyLeaveTheRightOwners) {
  String s(Bytes(70));
  const char* block = s.begin();
  AutoUString<UTF8> taken = s.Take();
  EXPECT_EQ(taken.begin(), block);
  EXPECT_TRUE(s.IsEmpty());
  // Unlike Take(), which passes the block on and empties its source, Copy() leaves the source
  // whole and gives the new string its own storage.
  String copy = taken.Copy();
  EXPECT_EQ(copy, taken.Text());
  EXPECT_NE(copy.begin(), taken.begin());
}

TEST(AutoUStringTest, OrdersAsTextLessAsAMapKey) {
  // The mapped numbers are the expected positions, inserted out of order. "\xC3\xA9" must come
  // last: its first byte, 0xC3, is above every ASCII byte only when bytes compare as unsigned.
  std::map<String, int, TextOrder> map;
  map["abd"] = 3;
  map["\xC3\xA9"] = 4;
  map["ab"] = 1;
  map["abc"] = 2;
  std::string order;
  for (const auto& [key, value] : map) {
    order += std::to_string(value);
  }
  EXPECT_EQ(order, "1234");
  EXPECT_EQ(map.find(UText<UTF8>("abc"))->second, 2);
  EXPECT_LT(String("ab"), UText<UTF8>("abc"));
}

TEST(ConstDataTest, HoldsUpToItsCapacityWithTerminators) {
  const ConstData<48> full{UText<UTF8>(Bytes(48))};
  EXPECT_EQ(full.Text(), Bytes(48));
  // Two zero bytes follow the text even at full capacity, at indexes 48 and 49.
  EXPECT_EQ(full.CString()[48], '\0');
  EXPECT_EQ(full.CString()[49], '\0');
  EXPECT_THROW(ConstData<48>{UText<UTF8>(Bytes(49))}, ConstDataCapacityExceeded);

  const ConstData<8> joined(TextRangeList<0>() + "ab" + "" + "cd");
  EXPECT_EQ(joined.Text(), "abcd");
  EXPECT_EQ(joined.CString()[4], '\0');
  EXPECT_THROW(ConstData<3>(TextRangeList<0>() + "ab" + "cd"), ConstDataCapacityExceeded);

  ConstData<4> written;
  // Text can be written straight into the buffer, but it counts only once SetLength() has accepted
  // its length; a refused length leaves the former text.
  std::memcpy(written.Buffer(), "1234", 4);
  written.SetLength(4);
  EXPECT_EQ(written.Text(), "1234");
  EXPECT_THROW(written.SetLength(5), ConstDataCapacityExceeded);
  EXPECT_EQ(written.Text(), "1234");
}

}  // namespace
