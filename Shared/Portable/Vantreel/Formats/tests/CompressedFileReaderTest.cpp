/*
 * Checks that CompressedFileReader turns a "##SC001" container back into its content for different
 * read sizes, and fails with the right error on bad headers and cut streams. Containers are built
 * in memory by Container() or written to a scratch file, opened by the reader, and drained through
 * ReadAll(). Further tests cover how far the reader goes into its source, how its byte limit acts
 * between reads, and how Rewind restarts it.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileReader.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "tests/fakes/FormatsTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// Builds the 12-byte header, an eight-byte tag and four checksum bytes, followed by the zlib
// stream. The checksum argument must hold at least four bytes, since exactly four are taken from
// its data.
std::string Container(const std::string& content,
                      const std::string& checksum = std::string(4, '\0')) {
  return std::string("##SC001\0", 8) + std::string(checksum.data(), 4) +
         FilterBuffer(content.data(), content.data() + content.size());
}

// Everything the reader delivers, in ReadSome calls of at most `room` bytes.
std::string ReadAll(CompressedFileReader& reader, std::size_t room) {
  std::string out;
  std::string buffer(room, '\0');
  while (reader.HasData()) {
    // A new range for each call starts again at the front of the buffer. ReadSome moves
    // range.position past what it delivered, so a short read appends only those bytes.
    MutableByteRange range(buffer.data(), buffer.data() + room);
    reader.ReadSome(range);
    out.append(buffer.data(), range.position);
  }
  return out;
}

TEST(CompressedFileReaderTest, DeliversTheContentWhateverTheReadSize) {
  const std::string content = CompressibleBytes(150'000) + RandomBytes(40'000);
  const std::string container = Container(content);
  for (std::size_t room :
       {std::size_t{1}, std::size_t{100}, std::size_t{1024}, std::size_t{70'000}}) {
    SCOPED_TRACE(room);
    ConstDataReader source(container);
    CompressedFileReader reader;
    reader.Open(source);
    EXPECT_EQ(ReadAll(reader, room), content);
    EXPECT_TRUE(reader.AtEnd());
    // The count includes the header: 190,000 content bytes and 12 header bytes give 190,012.
    EXPECT_EQ(reader.ProducedCount(), content.size() + 12);
  }
}

TEST(CompressedFileReaderTest, HeaderRules) {
  // The checksum is never verified.
  const std::string wrongChecksumBytes = Container("content", "\x12\x34\x56\x78");
  ConstDataReader wrongChecksum(wrongChecksumBytes);
  CompressedFileReader reader;
  reader.Open(wrongChecksum);
  EXPECT_EQ(ReadAll(reader, 64), "content");

  // "##SN001" tags the stored form, which this reader refuses. The explicit length 12 keeps the
  // zero bytes that a plain C string would end at.
  const std::string stored = std::string("##SN001\0\0\0\0\0", 12) + "content";
  ConstDataReader storedSource(stored);
  EXPECT_THROW(CompressedFileReader().Open(storedSource), FileStartingBytesNotRecognized);

  // Changes only offsets 2 and 3, which shows that the tag is compared with regard to case.
  const std::string lowerCase = Container("x").replace(2, 2, "sc");
  ConstDataReader lowerCaseSource(lowerCase);
  EXPECT_THROW(CompressedFileReader().Open(lowerCaseSource), FileStartingBytesNotRecognized);

  // The tag is whole but only two of the four checksum bytes follow, so the failure is missing
  // data and not an unknown tag.
  const std::string noChecksumBytes("##SC001\0\0\0", 10);
  ConstDataReader noChecksum(noChecksumBytes);
  EXPECT_THROW(CompressedFileReader().Open(noChecksum), NoMoreData);
}

TEST(CompressedFileReaderTest, ASevenByteFileRaisesNoMoreData) {
  ScratchDirectory scratch;
  WriteFile(scratch.Path("short"), "##SC001");
  WindowsPlatform::FileReadingPath file(scratch.Location("short"));
  // The constructor that takes a file already reads the header. Braces are needed because
  // CompressedFileReader(file) as a statement would declare a new variable named file.
  EXPECT_THROW(CompressedFileReader{file}, NoMoreData);
}

TEST(CompressedFileReaderTest, AContainerCutInsideTheStreamRaisesZlibError) {
  const std::string container = Container(RandomBytes(100'000));
  // Thirteen bytes leave one byte of zlib data after the header. Dropping just the last byte cuts
  // the Adler-32 trailer, so the stream counts as unfinished even though its compressed data is
  // whole.
  for (std::size_t keep : {std::size_t{13}, container.size() / 2, container.size() - 1}) {
    SCOPED_TRACE(keep);
    const std::string cut = container.substr(0, keep);
    ConstDataReader source(cut);
    EXPECT_THROW(
        {
          CompressedFileReader reader;
          reader.Open(source);
          ReadAll(reader, 4096);
        },
        ZlibError);
  }
}

// The reader stops at the end of the zlib stream: the trailing bytes are neither delivered nor
// read from the source beyond the block that held the end.
TEST(CompressedFileReaderTest, BytesAfterTheStreamAreIgnoredAndNotRead) {
  const std::string content = CompressibleBytes(3'000);
  const std::string trailing = RandomBytes(100'000);
  const std::string bytes = Container(content) + trailing;
  ConstDataReader source(bytes);
  CompressedFileReader reader;
  reader.Open(source);
  EXPECT_EQ(ReadAll(reader, 500), content);
  // More than trailing.size() minus one buffer is left, so less than one buffer of the trailing
  // bytes was taken from the source.
  EXPECT_GT(source.Remaining().Length(), trailing.size() - CompressedFileReader::kReadBufferBytes);
}

// With a limit, the first ReadSome that starts with more than the limit counted fails; the read
// before it may pass the limit by its own size, never more.
TEST(CompressedFileReaderTest, LimitStopsAnUntrustedContainerAfterAtMostOneReadMore) {
  const std::string content = RandomBytes(300'000);
  const std::string container = Container(content);
  ConstDataReader source(container);
  CompressedFileReader reader;
  // Set before Open; the 12 header bytes are part of the count compared below.
  reader.SetByteLimit(100'000);
  reader.Open(source);
  std::string delivered;
  char buffer[4096];
  std::uint64_t countBeforeLastGoodRead = 0;
  try {
    // The loop ends only by an exception. If each read fills its 4,096 bytes, the count is 98,316
    // after 24 reads, still within the limit, and 102,412 after 25, so the 26th read throws with
    // 102,400 bytes delivered.
    for (;;) {
      const std::uint64_t countBefore = reader.ProducedCount();
      MutableByteRange range(buffer, buffer + sizeof buffer);
      reader.ReadSome(range);
      // Stored only after ReadSome returns, so it holds the count at the start of the last read
      // that succeeded.
      countBeforeLastGoodRead = countBefore;
      delivered.append(buffer, range.position);
    }
  } catch (const UntrustedByteLimitExceeded&) {
    EXPECT_GT(reader.ProducedCount(), 100'000u);
  }
  EXPECT_LE(countBeforeLastGoodRead, 100'000u);
  EXPECT_LT(delivered.size(), 100'000u + sizeof buffer);
  EXPECT_EQ(delivered, content.substr(0, delivered.size()));

  // The same container without a limit reads to its end, which ties the failure above to the limit
  // and not to the data.
  ConstDataReader again(container);
  CompressedFileReader unlimited;
  unlimited.Open(again);
  EXPECT_EQ(ReadAll(unlimited, 4096), content);
}

TEST(CompressedFileReaderTest, RewindStartsOverFromTheHeader) {
  ScratchDirectory scratch;
  const std::string content = CompressibleBytes(60'000);
  WriteFile(scratch.Path("c"), Container(content));
  WindowsPlatform::FileReadingPath file(scratch.Location("c"));
  CompressedFileReader reader(file);
  char part[5000];
  // Leaves the reader 5,000 bytes into the content, so the full content after Rewind needs both
  // the file position and the inflate state to start over.
  reader.ReadExactly(part, part + sizeof part);
  reader.Rewind();
  EXPECT_EQ(ReadAll(reader, 4096), content);
}

}  // namespace
