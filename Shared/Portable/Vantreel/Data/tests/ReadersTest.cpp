/*
 * Checks the readers that wrap or replace one another: a reader over constant bytes, one that
 * takes bytes back, one limited to a section, and a text reader, along with the byte buffer and
 * the text transfer. The helper functions turn the pointer-based reading calls into strings, so
 * each test can follow the position of a reader by what the next read returns. Where a wrapper and
 * its inner reader are both read, the test shows how far the wrapper has moved the inner one.
 * TrickleReader delivers small portions to force the wrappers to loop or to cut a read short.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Shared/Portable/Vantreel/Data/ByteBuffer.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/PushBackDataReader.h"
#include "Shared/Portable/Vantreel/Data/SectionReader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Data/TransferText.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/Data/UStringReader.h"

namespace {

// A reader over a string that gives at most "chunk" bytes per ReadSome, like a socket.
class TrickleReader : public DataReader {
 public:
  TrickleReader(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  void Rewind() override { position_ = 0; }
  bool AtEnd() override { return position_ == data_.size(); }
  void ReadSome(MutableByteRange& range) override {
    // The range may ask for more than the chunk, so callers that need a full range have to call
    // again.
    const std::size_t n = std::min({chunk_, range.Length(), data_.size() - position_});
    data_.copy(range.position, n, position_);
    range.position += n;
    position_ += n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t position_ = 0;
};

// Throws whatever the reader throws when fewer than n bytes are left; the partly filled string is
// then lost, so what was consumed shows only in a later read.
std::string ReadExactly(DataReader& reader, std::size_t n) {
  std::string bytes(n, '\0');
  reader.ReadExactly(bytes.data(), bytes.data() + n);
  return bytes;
}

std::string ReadSome(DataReader& reader, std::size_t room) {
  std::string bytes(room, '\0');
  MutableByteRange range(bytes.data(), bytes.data() + room);
  reader.ReadSome(range);
  // ReadSome advances range.position past what it wrote; the distance from the start is the number
  // of bytes read, zero at the end.
  bytes.resize(static_cast<std::size_t>(range.position - bytes.data()));
  return bytes;
}

// Reads from the current position to the end without rewinding, so it returns just what earlier
// reads left over.
std::string ReadAll(DataReader& reader) {
  std::string all;
  StringReceiver receiver(all);
  TransferData(reader, receiver);
  return all;
}

TEST(ConstDataReaderTest, ShortReadExactlyConsumesNothing) {
  const std::string data = "abc";
  ConstDataReader reader(data);
  EXPECT_THROW(ReadExactly(reader, 4), NoMoreData);
  // All three bytes are still there after the refused read of four.
  EXPECT_EQ(ReadExactly(reader, 3), "abc");
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(ReadExactly(reader, 0), "");
}

TEST(ConstDataReaderTest, ReadSomeStopsAtTheEndAndRewindStartsOver) {
  const std::string data = "abcde";
  ConstDataReader reader(data);
  EXPECT_EQ(ReadSome(reader, 3), "abc");
  EXPECT_EQ(ReadSome(reader, 10), "de");
  EXPECT_EQ(ReadSome(reader, 10), "");
  reader.Rewind();
  EXPECT_EQ(ReadAll(reader), "abcde");
}

TEST(PushBackDataReaderTest, PushedBytesComeBeforeTheRestOfTheStream) {
  TrickleReader inner("0123456789abcdefghij", 3);
  PushBackDataReader reader(inner);
  const std::string first = ReadExactly(reader, 8);
  reader.PushBack(first.data(), first.data() + first.size());
  // The eight pushed bytes come first, then "89ab" from the inner reader, so a single read crosses
  // from one source to the other.
  EXPECT_EQ(ReadExactly(reader, 12), "0123456789ab");
  EXPECT_EQ(ReadAll(reader), "cdefghij");
}

TEST(PushBackDataReaderTest, PushesAreReadInTheirOrderAndOnlyAsFarAsTheRangeGoes) {
  ConstDataReader inner(UText<UTF8>("xyz"));
  PushBackDataReader reader(inner);
  reader.PushBack("ab", "ab" + 2);
  reader.PushBack("cd", "cd" + 2);
  EXPECT_EQ(ReadSome(reader, 3), "abc");  // the rest stays pushed back
  EXPECT_EQ(ReadSome(reader, 3), "dxy");  // the last pushed byte, then the inner reader
  EXPECT_EQ(ReadAll(reader), "z");
}

TEST(PushBackDataReaderTest, PushedBytesCountAsDataAndRewindDropsThem) {
  ConstDataReader inner(UText<UTF8>("q"));
  PushBackDataReader reader(inner);
  EXPECT_EQ(ReadExactly(reader, 1), "q");
  // The inner reader has ended, but the pushed byte below makes the reader have data again.
  EXPECT_TRUE(reader.AtEnd());
  reader.PushBack("q", "q" + 1);
  EXPECT_TRUE(reader.HasData());
  reader.Rewind();
  // One "q" and not two: Rewind drops the pushed copy and takes the inner reader back to its
  // start.
  EXPECT_EQ(ReadAll(reader), "q");
  EXPECT_THROW(ReadExactly(reader, 1), NoMoreData);
}

TEST(PushBackDataReaderTest, TheBufferHoldsAtMost1024Bytes) {
  ConstDataReader inner;
  PushBackDataReader reader(inner);
  const std::string bytes(1025, 'p');
  EXPECT_THROW(reader.PushBack(bytes.data(), bytes.data() + 1025), PushBackBufferOverflow);
  EXPECT_FALSE(reader.HasData());  // nothing of a refused push is kept

  reader.PushBack(bytes.data(), bytes.data() + 1000);
  // 1000 + 25 is one byte over the limit and is refused whole; the 24 bytes that follow fit
  // exactly and make 1024.
  EXPECT_THROW(reader.PushBack(bytes.data(), bytes.data() + 25), PushBackBufferOverflow);
  reader.PushBack(bytes.data(), bytes.data() + 24);
  EXPECT_EQ(ReadAll(reader), std::string(1024, 'p'));
}

TEST(SectionReaderTest, ReadsExactlyTheSectionAndLeavesTheRestToTheInnerReader) {
  TrickleReader inner("headerBODY", 4);
  SectionReader section(inner, 6);
  // The inner reader offers four bytes at a time, so the second read has to be cut to "er";
  // otherwise the section would swallow "BO".
  EXPECT_EQ(ReadAll(section), "header");
  EXPECT_TRUE(section.AtEnd());
  EXPECT_EQ(section.Remaining(), 0u);
  EXPECT_EQ(ReadAll(inner), "BODY");
  // Rewinding the section rewinds the inner reader too, which had been read to its end, so
  // "header" can be read again.
  section.Rewind();
  EXPECT_EQ(section.Remaining(), 6u);
  EXPECT_EQ(ReadExactly(section, 6), "header");
}

TEST(SectionReaderTest, EmptyAndOverlongSections) {
  ConstDataReader inner(UText<UTF8>("abc"));
  SectionReader empty(inner, 0);
  EXPECT_TRUE(empty.AtEnd());
  EXPECT_EQ(ReadSome(empty, 4), "");
  EXPECT_EQ(ReadExactly(inner, 1), "a");  // the empty section read nothing

  inner.Rewind();
  SectionReader overlong(inner, 10);
  EXPECT_THROW(ReadExactly(overlong, 10), NoMoreData);
  // AtEnd is true although the ten bytes of the section were not all delivered, so a caller can't
  // take it as proof of a complete section.
  EXPECT_TRUE(overlong.AtEnd());  // the inner reader ended
}

TEST(ByteBufferTest, ConsumeMovesTheRestToTheStart) {
  char block[8];
  ByteBuffer buffer(block, block + 8);
  buffer.Append(UText<UTF8>("abcdef"));
  buffer.Consume(2);
  EXPECT_EQ(UText<UTF8>(buffer.Data()), UText<UTF8>("cdef"));
  EXPECT_EQ(buffer.Data().begin, block);
  // Consuming two of six bytes leaves four, moved to the start of the block, so the room is 8 - 4
  // = 4 and the five bytes below don't fit.
  EXPECT_EQ(buffer.Room(), 4u);
  EXPECT_THROW(buffer.Append(UText<UTF8>("12345")), DataOverflow);
  // Asking for more than is held empties the buffer and raises nothing.
  buffer.Consume(100);
  EXPECT_TRUE(buffer.IsEmpty());
}

TEST(UStringReaderTest, ReadsTheTextAndRefusesToReadPastIt) {
  UStringReader<UTF8> reader(UText<UTF8>("abcdef"));
  char bytes[8];
  reader.ReadExactly(bytes, bytes + 2);
  EXPECT_EQ(std::string(bytes, 2), "ab");
  EXPECT_THROW(reader.ReadExactly(bytes, bytes + 5), NoMoreText);  // 4 left: nothing consumed
  MutableByteRange room(bytes, bytes + 3);
  reader.ReadSome(room);
  EXPECT_EQ(std::string(bytes, room.position), "cde");
  EXPECT_TRUE(reader.HasData());
  // ReadSome moved room.position to the end of the range, so a new range is needed before the next
  // read.
  room = MutableByteRange(bytes, bytes + 4);
  reader.ReadSome(room);
  EXPECT_EQ(std::string(bytes, room.position), "f");
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_THROW(reader.ReadExactly(bytes, bytes + 1), NoMoreText);
  EXPECT_TRUE(UStringReader<UTF8>(UText<UTF8>()).AtEnd());
}

TEST(TransferTextTest, PumpsATextLongerThanItsBufferWhole) {
  // Two full buffers and seven more characters need at least three rounds, and the different last
  // character shows whether the tail arrived.
  std::string text(kTransferBufferBytes * 2 + 7, 'x');
  text.back() = 'y';
  UStringReader<UTF8> reader{UText<UTF8>(text)};
  UStringBuilder<UTF8> builder;
  TransferText(reader, builder);
  EXPECT_EQ(builder.Text(), UText<UTF8>(text));
}

}  // namespace
