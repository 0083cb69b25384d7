/*
 * Exercises the whole-file helpers that compress a file into a container and expand one into a
 * file or a receiver. Files live in a scratch directory, a BudgetRoom reports how many bytes a
 * helper took for its output, and a RecordingReceiver keeps the order and size of the calls it
 * gets. Together they check content, accounting and what a receiver sees on failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFiles.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "tests/fakes/BudgetRoom.h"
#include "tests/fakes/FormatsTestSupport.h"
#include "tests/fakes/RecordingReceiver.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using Calls = std::vector<std::string>;

class ContainerFilesTest : public testing::Test {
 protected:
  // A "##SC001" container of the content in the file `name`.
  FileLocation WriteContainer(const std::string& name, const std::string& content) {
    // The checksum field stays zero, and expansion accepts that.
    WriteFile(scratch_.Path(name),
              std::string("##SC001\0\0\0\0\0", 12) +
                  FilterBuffer(content.data(), content.data() + content.size()));
    return scratch_.Location(name);
  }

  ScratchDirectory scratch_;
};

TEST_F(ContainerFilesTest, CompressThenExpandGivesTheSameBytesAndTheChecksum) {
  const std::string content = RandomBytes(1 << 20);
  WriteFile(scratch_.Path("plain"), content);
  BudgetRoom packing(2 << 20);
  CompressFile(scratch_.Location("plain"), scratch_.Location("packed"), packing);
  const std::string container = ReadFile(scratch_.Path("packed"));
  // The room is charged for the whole container, its 12-byte header included.
  EXPECT_EQ(packing.Taken(), container.size());
  ASSERT_GT(container.size(), 12u);
  EXPECT_EQ(container.substr(0, 8), std::string("##SC001\0", 8));
  const std::uint32_t crc = Crc32MostSignificantBitFirst(content);
  // The checksum is stored highest byte first: i = 0 compares bits 24 to 31 and i = 3 the lowest
  // eight.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(container[8 + i]), (crc >> (24 - 8 * i)) & 0xFF) << i;
  }

  // An existing target must be replaced, with none of its old bytes left in the result.
  WriteFile(scratch_.Path("out"), "old content that is longer than nothing");
  BudgetRoom unpacking(content.size());
  ExpandContainerToFile(scratch_.Location("packed"), scratch_.Location("out"), unpacking);
  EXPECT_EQ(ReadFile(scratch_.Path("out")), content);
  EXPECT_EQ(unpacking.Taken(), content.size());
}

TEST_F(ContainerFilesTest, ExpandingDeliversChunksOfAtMost2048BytesInOrder) {
  const std::string content = RandomBytes(5'000);
  RecordingReceiver receiver;
  ExpandCompressedFile(WriteContainer("c", content), receiver);
  // 5,000 bytes split into 2,048 + 2,048 + 904.
  EXPECT_EQ(receiver.calls, (Calls{"Begin", "Write 2048", "Write 2048", "Write 904", "End"}));
  EXPECT_EQ(receiver.bytes, content);

  RecordingReceiver empty;
  ExpandCompressedFile(WriteContainer("e", ""), empty);
  // Empty content gives no Write at all, not one of length zero.
  EXPECT_EQ(empty.calls, (Calls{"Begin", "End"}));
}

// The file is opened before Begin, the header checked after it; no End follows a failure.
TEST_F(ContainerFilesTest, ExpandingRefusesAStoredContainerAndAMissingFile) {
  WriteFile(scratch_.Path("stored"), std::string("##SN001\0\0\0\0\0abc", 15));
  RecordingReceiver stored;
  EXPECT_THROW(ExpandCompressedFile(scratch_.Location("stored"), stored),
               FileStartingBytesNotRecognized);
  EXPECT_EQ(stored.calls, (Calls{"Begin"}));

  RecordingReceiver missing;
  EXPECT_THROW(ExpandCompressedFile(scratch_.Location("missing"), missing), FileNotFoundError);
  // Not even Begin arrives, so a receiver has nothing to undo when the file cannot be opened.
  EXPECT_TRUE(missing.calls.empty());
}

}  // namespace
