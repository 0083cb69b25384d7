#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/UncompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "tests/fakes/FormatsTestSupport.h"
#include "tests/fakes/RecordingReceiver.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

class ContainerWriterTest : public testing::Test {
 protected:
  // The content written in two blocks into the writer attached to a new file; the file's bytes.
  std::string WriteToFile(ContainerFileWriter& writer, const std::string& content) {
    {
      WindowsPlatform::FileWritingPath file(
          scratch_.Location("c"), WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
      WriteRoom::Uncounted room;
      writer.AttachFile(file, 0, room);
      writer.Begin();
      writer.Write(content.data(), content.data() + content.size() / 3);
      writer.Write(content.data() + content.size() / 3, content.data() + content.size());
      writer.End();
      file.Close();
    }
    return ReadFile(scratch_.Path("c"));
  }

  ScratchDirectory scratch_;
};

TEST_F(ContainerWriterTest, StoredContainerInAFileIsByteExact) {
  UncompressedFileWriter writer;
  EXPECT_EQ(WriteToFile(writer, "123456789"),
            std::string("##SN001\0", 8) + Bytes({0xFC, 0x89, 0x19, 0x18}) + "123456789");
}

// The complemented CRC of nothing is zero, and the empty zlib stream is fixed.
TEST_F(ContainerWriterTest, EmptyCompressedContainerInAFileIsByteExact) {
  CompressedFileWriter writer;
  EXPECT_EQ(WriteToFile(writer, ""), std::string("##SC001\0\0\0\0\0", 12) +
                                         Bytes({0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST_F(ContainerWriterTest, CompressedContainerInAFileCarriesTheChecksumOfItsContent) {
  const std::string content = CompressibleBytes(200'000);
  CompressedFileWriter writer;
  const std::string container = WriteToFile(writer, content);
  const std::uint32_t crc = Crc32MostSignificantBitFirst(content);
  EXPECT_EQ(container.substr(0, 12),
            std::string("##SC001\0", 8) +
                Bytes({static_cast<int>(crc >> 24), static_cast<int>((crc >> 16) & 0xFF),
                       static_cast<int>((crc >> 8) & 0xFF), static_cast<int>(crc & 0xFF)}));
  EXPECT_EQ(InflateWithZlib(container.substr(12)), content);
}

// However the content comes, the zlib stream is the one a single pass makes, and it reaches the
// target in whole blocks of the output buffer: a file is never written a kilobyte at a time.
TEST(ContainerWriterToReceiverTest, OutputGoesOutInWholeBlocks) {
  const std::string content = RandomBytes(300'000) + CompressibleBytes(200'000);
  for (const std::size_t block : {1000, 65536, 500'000}) {
    SCOPED_TRACE(block);
    RecordingReceiver target;
    CompressedFileWriter writer;
    writer.SetTarget(target);
    writer.Begin();
    for (std::size_t at = 0; at < content.size(); at += block) {
      const std::size_t piece = std::min(block, content.size() - at);
      writer.Write(content.data() + at, content.data() + at + piece);
    }
    writer.End();
    EXPECT_EQ(target.bytes.substr(12),
              FilterBuffer(content.data(), content.data() + content.size()));
    // Begin, the tag, the checksum field, the blocks, End.
    ASSERT_GE(target.calls.size(), 6u);
    const std::string whole = "Write " + std::to_string(CompressedFileWriter::kOutputBytes);
    for (std::size_t i = 3; i + 2 < target.calls.size(); ++i) {
      EXPECT_EQ(target.calls[i], whole) << i;
    }
  }
}

// Written into another receiver, no checksum is patched: bytes 8-11 stay zero.
TEST(ContainerWriterToReceiverTest, ChecksumStaysZeroAndTheStreamIsForwarded) {
  RecordingReceiver target;
  CompressedFileWriter compressed;
  compressed.SetTarget(target);
  compressed.Begin();
  compressed.Write("abc", "abc" + 3);
  compressed.End();
  EXPECT_EQ(target.calls.front(), "Begin");
  EXPECT_EQ(target.calls.back(), "End");
  EXPECT_EQ(target.bytes.substr(0, 12), std::string("##SC001\0\0\0\0\0", 12));
  EXPECT_EQ(InflateWithZlib(target.bytes.substr(12)), "abc");

  RecordingReceiver storedTarget;
  UncompressedFileWriter stored;
  stored.SetTarget(storedTarget);
  stored.Begin();
  stored.Write("abc", "abc" + 3);
  stored.End();
  EXPECT_EQ(storedTarget.bytes, std::string("##SN001\0\0\0\0\0abc", 15));
}

}  // namespace
