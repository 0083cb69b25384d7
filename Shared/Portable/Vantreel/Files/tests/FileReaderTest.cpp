#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingLoop.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "tests/fakes/FileSizeLimit.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using WindowsPlatform::FileReadingPath;
using WindowsPlatform::FileWritingPath;

class FileReaderTest : public testing::Test {
 protected:
  ScratchDirectory scratch_;
  const FileLocation file_ = scratch_.Location("f");
  const std::string filePath_ = scratch_.Path("f");
};

// A short exact read keeps the bytes it got and leaves the position after them.
TEST_F(FileReaderTest, ExactReadPastTheEndRaisesWithThePositionAtTheEnd) {
  WriteFile(filePath_, "0123456789");
  FileReadingPath path(file_);
  FileReader reader(path, 8);
  char buffer[4] = {'-', '-', '-', '-'};
  EXPECT_THROW(reader.ReadExactly(buffer, buffer + 4), NoMoreData);
  EXPECT_EQ(reader.Position(), 10u);
  EXPECT_EQ(std::string(buffer, 4), "89--");
  EXPECT_TRUE(reader.AtEnd());

  MutableByteRange range(buffer, buffer + 4);
  reader.ReadSome(range);
  EXPECT_EQ(range.position, buffer);  // nothing at the end, and no error

  reader.Rewind();  // the start of the file, not the position given
  reader.ReadExactly(buffer, buffer + 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_FALSE(reader.AtEnd());
}

// Readers and writers keep their own positions on one path; no shared file offset moves them.
TEST_F(FileReaderTest, ReadersAndWritersOnOnePathKeepTheirOwnPositions) {
  FileWritingPath path(file_, FileWritingPath::CreateOrTruncateTag());
  FileWriter first(path, 0);
  FileWriter second(path, 6);
  first.Write(UText<UTF8>("abc"));
  second.Write(UText<UTF8>("xyz"));
  first.Write(UText<UTF8>("de"));
  second.Write(nullptr, nullptr);
  EXPECT_EQ(first.Position(), 5u);
  EXPECT_EQ(second.Position(), 9u);

  FileReader reader(path, 4);
  char buffer[5];
  reader.ReadExactly(buffer, buffer + 5);
  EXPECT_EQ(std::string(buffer, 5), std::string("e\0xyz", 5));  // the hole reads as a zero byte
  EXPECT_EQ(ReadFile(filePath_), std::string("abcde\0xyz", 9));
}

// A write the file system refuses is mapped with the write table (EFBIG is a full disk).
TEST_F(FileReaderTest, RefusedWriteRaisesDiskFullKeepingTheBytesBefore) {
  FileWritingPath path(file_, FileWritingPath::CreateOrTruncateTag());
  const std::string block(1500, 'x');
  FileWriter writer(path, 0);
  {
    const FileSizeLimit limit(1000);
    try {
      writer.Write(block.data(), block.data() + block.size());
      ADD_FAILURE() << "nothing thrown";
    } catch (const DiskFullError& e) {
      EXPECT_EQ(e.Code(), static_cast<std::uint32_t>(EFBIG));
      EXPECT_EQ(e.Location(), file_.Text());
    }
  }
  EXPECT_EQ(writer.Position(), 1000u);
  EXPECT_EQ(path.Size(), 1000u);
}

// Chunks come at most a buffer at a time, and a range past the end fails only after the file's
// bytes were delivered.
TEST_F(FileReaderTest, ReadingLoopDeliversTheRangeAndFailsPastTheEnd) {
  WriteFile(filePath_, "abcdefghij");
  FileReadingPath path(file_);
  char buffer[4];
  std::string delivered;
  for (FileReadingLoop loop(buffer, buffer + 4, path, 1, 8); loop.HasMore(); loop.Advance()) {
    EXPECT_LE(loop.Chunk().Length(), 4u);
    delivered += loop.Chunk().StdString();
  }
  EXPECT_EQ(delivered, "bcdefgh");

  delivered.clear();
  try {
    for (FileReadingLoop loop(buffer, buffer + 4, path, 3, 20); loop.HasMore(); loop.Advance()) {
      delivered += loop.Chunk().StdString();
    }
    ADD_FAILURE() << "nothing thrown";
  } catch (const FileReadingLoopEndOfFileError&) {
  }
  EXPECT_EQ(delivered, "defghij");

  delivered.clear();
  for (FileReadingLoop loop(buffer, buffer + 4, path, 6); loop.HasMore(); loop.Advance()) {
    delivered += loop.Chunk().StdString();
  }
  EXPECT_EQ(delivered, "ghij");
  EXPECT_FALSE(FileReadingLoop(buffer, buffer + 4, path, 5, 2).HasMore());
}

// A file shortened after the loop began ends the loop with the same failure, not with a hang.
TEST_F(FileReaderTest, ReadingLoopOverAShortenedFileFails) {
  WriteFile(filePath_, std::string(100, 'x'));
  FileWritingPath path(file_, FileWritingPath::OpenAlwaysTag());
  char buffer[16];
  FileReadingLoop loop(buffer, buffer + sizeof buffer, path, 0);
  path.SetSize(20);
  loop.Advance();
  EXPECT_THROW(loop.Advance(), FileReadingLoopEndOfFileError);
}

}  // namespace
