/*
 * Pins the exact bytes ArchiveWriter produces, as a bare stream and inside a compressed container,
 * and the inputs it refuses. The fixture keeps one scratch file open for writing; a test builds a
 * writer over it and reads the file back by path to compare. Entry layouts are checked in the bare
 * form, where the header fields stand uncompressed in the file. The later tests drive AddItem,
 * which takes size and content from a source file, and change or omit that source to see what the
 * archive gets.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/ArchiveWriter.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "tests/fakes/FormatsTestSupport.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// Time counts microseconds, so this is 10^9 seconds after the epoch: 9 September 2001, 01:46:40
// UTC.
constexpr Time kBillionSeconds = 1'000'000'000 * kMicrosecondsPerSecond;

class ArchiveWriterTest : public testing::Test {
 protected:
  ArchiveWriterTest()
      : file_(scratch_.Location("archive"),
              WindowsPlatform::FileWritingPath::CreateOrTruncateTag()) {}

  // Opens the file by path while file_ is still open, so a test sees just what the writer has
  // already handed to the file, even before Finish.
  std::string Archive() const { return ReadFile(scratch_.Path("archive")); }

  // Declared before file_ because members are initialized in declaration order and file_ needs a
  // location from it; destruction runs the other way round.
  ScratchDirectory scratch_;
  WindowsPlatform::FileWritingPath file_;
  WriteRoom::Uncounted room_;
};

TEST_F(ArchiveWriterTest, EmptyArchivesInBothModes) {
  // The first flag selects the bare form. An empty archive is then just the end marker: the form
  // byte '_' (0x5F) and a name length of zero.
  ArchiveWriter(file_, true, false, room_).Finish();
  EXPECT_EQ(Archive(), Bytes({0x5F, 0x00}));

  // Empties the same file, so that the container does not follow the two bytes already there.
  file_.CreateOrTruncate(scratch_.Location("archive"));
  ArchiveWriter(file_, false, false, room_).Finish();
  const std::string container = Archive();
  // Stops the test here if the container is too short, as substr(12) throws once the offset lies
  // past the end.
  ASSERT_GT(container.size(), 12u);
  EXPECT_EQ(container.substr(0, 8), std::string("##SC001\0", 8));
  EXPECT_EQ(InflateWithZlib(container.substr(12)), Bytes({0x5F, 0x00}));
}

TEST_F(ArchiveWriterTest, BareFileEntryIsByteExact) {
  ArchiveWriter writer(file_, true, false, room_);
  DataReceiver& content = writer.BeginFile("x/y.bin", kBillionSeconds, 3);
  content.Begin();
  content.Write("ABC", "ABC" + 3);
  content.End();
  writer.Finish();
  // The length 0x08 counts the seven name characters and the zero byte after them, 0x1F is the 31
  // characters of the date, and the size 3 takes four bytes, lowest first.
  EXPECT_EQ(Archive(), Bytes({0x5F, 0x08}) + "x/y.bin" + Bytes({0x00, 0x1F}) +
                           "Sun, 09 Sep 2001 01:46:40 +0000" + Bytes({0x03, 0, 0, 0}) + "ABC" +
                           Bytes({0x5F, 0x00}));
}

TEST_F(ArchiveWriterTest, NonAsciiDirectoryNameIsFlagged) {
  ArchiveWriter writer(file_, true, false, room_);
  writer.AddDirectory("\xC3\xA9", 0);
  // 0x32 is the '2' that flags a UTF-8 name and comes before the form byte. The length 4 covers
  // two name bytes, the '/' added for a directory, and the zero byte.
  EXPECT_EQ(Archive().substr(0, 7), Bytes({0x32, 0x5F, 0x04, 0xC3, 0xA9, 0x2F, 0x00}));
  EXPECT_EQ(Archive().substr(7),
            Bytes({31}) + "Thu, 01 Jan 1970 00:00:00 +0000" + Bytes({0, 0, 0, 0}));
}

// A refused entry writes nothing at all.
TEST_F(ArchiveWriterTest, NameRules) {
  ArchiveWriter writer(file_, true, false, room_);
  // The longest file name: 254 characters and the zero byte make 255, the most a one-byte length
  // can hold.
  writer.BeginFile(std::string(254, 'n'), 0, 0);
  const std::size_t accepted = Archive().size();
  EXPECT_EQ(static_cast<unsigned char>(Archive()[1]), 255u);

  EXPECT_THROW(writer.BeginFile(std::string(255, 'n'), 0, 0), ArchiveWriterError);
  // A directory also stores a '/', so 254 characters would need 256 bytes and the limit is one
  // character lower than for a file.
  EXPECT_THROW(writer.AddDirectory(std::string(254, 'd'), 0), ArchiveWriterError);
  EXPECT_THROW(writer.BeginFile("", 0, 0), ArchiveWriterError);
  EXPECT_THROW(writer.AddDirectory("", 0), ArchiveWriterError);
  EXPECT_EQ(Archive().size(), accepted);
}

TEST_F(ArchiveWriterTest, SizeForms) {
  {
    ArchiveWriter writer(file_, true, false, room_);
    // With the second flag false, even the largest size that fits four bytes is refused, and
    // before any header byte is written.
    EXPECT_THROW(writer.BeginFile("f", 0, 0xFFFFFFFFu), ArchiveWriterFileTooBigError);
    EXPECT_EQ(Archive(), "");
  }
  const struct {
    std::uint64_t size;
    std::string form;
    std::string sizeField;
  } kCases[] = {
      {0xFFFFFFFFu, "_", Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {0x100000000u, "1", Bytes({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})},
  };
  // With that flag true, 0xFFFFFFFF keeps the '_' form and its four-byte field, while one byte
  // more switches to form '1' with eight. Only the header is written, so no content of that size
  // is needed.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    file_.CreateOrTruncate(scratch_.Location("archive"));
    ArchiveWriter writer(file_, true, true, room_);
    writer.BeginFile("f", 0, c.size);
    EXPECT_EQ(Archive(), c.form + Bytes({0x02}) + "f" + Bytes({0x00, 31}) +
                             "Thu, 01 Jan 1970 00:00:00 +0000" + c.sizeField);
  }
}

// Rewrites one file with new bytes each time AddItem has looked it up, before its bytes are copied.
class RewriteAfterLookup : public ArchiveWriter::FileObserver {
 public:
  RewriteAfterLookup(std::string path, std::string bytes)
      : path_(std::move(path)), bytes_(std::move(bytes)) {}
  void FileLookedUp(const FileLocation& source) override {
    // Other sources pass through untouched, so "next" keeps its content while "grows" is
    // rewritten.
    if (source.Text().StdString() == path_) {
      WriteFile(path_, bytes_);
    }
  }

 private:
  std::string path_;
  std::string bytes_;
};

// The entry holds the size the lookup found: a file that grows meanwhile is cut to it, so the
// next entry still parses; one that shrinks fails instead of swallowing the next header.
TEST_F(ArchiveWriterTest, AddItemStreamsExactlyTheLookedUpSize) {
  const std::string original = RandomBytes(10'000);
  WriteFile(scratch_.Path("grows"), original);
  WriteFile(scratch_.Path("next"), "next file");
  {
    RewriteAfterLookup grow(scratch_.Path("grows"), original + "0123456789");
    ArchiveWriter writer(file_, false, false, room_, &grow);
    writer.AddItem(scratch_.Location("grows"), "grows", kBillionSeconds);
    writer.AddItem(scratch_.Location("next"), "next", kBillionSeconds);
    writer.Finish();
  }
  std::filesystem::create_directory(scratch_.Path("out"));
  ExtractArchive(scratch_.Location("archive"), scratch_.Location("out"), 0, room_);
  EXPECT_EQ(ReadFile(scratch_.Path("out/grows")), original);
  EXPECT_EQ(ReadFile(scratch_.Path("out/next")), "next file");

  // The first part left "grows" with 10,010 bytes, so this lookup finds that size; the file then
  // shrinks to five bytes and the copy runs out.
  file_.CreateOrTruncate(scratch_.Location("archive"));
  RewriteAfterLookup shrink(scratch_.Path("grows"), "short");
  ArchiveWriter shrinking(file_, false, false, room_, &shrink);
  EXPECT_THROW(shrinking.AddItem(scratch_.Location("grows"), "grows", 0),
               FileReadingLoopEndOfFileError);
}

TEST_F(ArchiveWriterTest, AddItemOfAMissingSourceRaisesFileItemError) {
  ArchiveWriter writer(file_, true, false, room_);
  EXPECT_THROW(writer.AddItem(scratch_.Location("missing"), "missing", 0), FileItemError);
  // The lookup comes before the header, so a missing source leaves no partial entry behind.
  EXPECT_EQ(Archive(), "");
}

}  // namespace
