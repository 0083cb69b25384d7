/*
 * Checks the bytes a result archive is made of and what happens when a file cannot be sent whole.
 * The writer's output goes to a string, which is compared with the exact tag, length and content
 * expected. The last test replaces the writer with an archive that shortens the file between
 * sizing and reading.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Relay/ReportUpload/Store/ResultArchiveWriter.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using namespace std::string_literals;

TEST(ResultArchiveWriterTest, SectionsAreTagLengthAndContent) {
  std::string archive;
  StringReceiver output(archive);
  ResultArchiveWriter writer(output);
  writer.Begin();
  DataReceiver& section = writer.BeginSection(3);
  section.Begin();
  section.Write("abc", "abc" + 3);
  section.End();
  AddTextSection(writer, "");
  AddTextSection(writer, "xy");
  writer.End();
  // The s suffix keeps the null bytes of the 8-byte lengths, which would otherwise end each
  // literal. The empty text still produces a full head, with length zero.
  EXPECT_EQ(archive, "PRFILE:\0\0\0\0\0\0\0\3abc"s + "PRFILE:\0\0\0\0\0\0\0\0"s +
                         "PRFILE:\0\0\0\0\0\0\0\2xy"s);
}

TEST(ResultArchiveWriterTest, FileSectionHoldsTheWholeFile) {
  const ScratchDirectory scratch;
  const std::string report(10000, 'r');
  WriteFile(scratch.Path("report"), report);
  std::string archive;
  StringReceiver output(archive);
  ResultArchiveWriter writer(output);
  AddFileSection(writer, scratch.Location("report"));
  // Hexadecimal 2710 is 10,000. The file is larger than the 4,096-byte buffer, so its content has
  // to arrive in several chunks and in order.
  EXPECT_EQ(archive, "PRFILE:\0\0\0\0\0\0\x27\x10"s + report);
}

TEST(ResultArchiveWriterTest, MissingFileWritesNothing) {
  const ScratchDirectory scratch;
  std::string archive;
  StringReceiver output(archive);
  ResultArchiveWriter writer(output);
  EXPECT_THROW(AddFileSection(writer, scratch.Location("absent")), FileItemError);
  EXPECT_EQ(archive, "");
}

// A file cut short after its size was declared fails the archive instead of leaving a section
// whose content runs into the next one.
TEST(ResultArchiveWriterTest, FileCutAfterSizingFails) {
  const ScratchDirectory scratch;
  const std::string path = scratch.Path("report");
  WriteFile(path, std::string(5000, 'r'));
  std::string content;
  StringReceiver contentReceiver(content);
  struct CuttingArchive : ResultArchiveReceiver {
    std::string path;
    DataReceiver* content = nullptr;
    // AddFileSection calls this after it has taken the size, 5,000, and before it reads, so the
    // cut to 100 bytes falls exactly between the two.
    DataReceiver& BeginSection(std::uint64_t) override {
      std::filesystem::resize_file(path, 100);
      return *content;
    }
  } archive;
  archive.path = path;
  archive.content = &contentReceiver;
  EXPECT_THROW(AddFileSection(archive, FileLocation(path)), FileReadingLoopEndOfFileError);
  // What could still be read was already passed on when the error came, so a caller must discard
  // the archive on failure.
  EXPECT_EQ(content, std::string(100, 'r'));
}

}  // namespace
