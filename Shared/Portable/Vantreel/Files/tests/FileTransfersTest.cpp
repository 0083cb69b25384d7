/*
 * Sends scratch files to recording receivers as raw bytes, as messages and as lines, and compares
 * the recorded calls, bytes and offsets with the known content. The opposite direction, writing
 * text to a file, is checked by reading the file back. Failures are checked for what the receiver
 * had already been given when they were raised.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/TransferMessage.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "tests/fakes/MessageRecorders.h"
#include "tests/fakes/RecordingReceiver.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using Calls = std::vector<std::string>;

class FileTransfersTest : public testing::Test {
 protected:
  // Must stay declared before the two members below, whose initializers call it.
  ScratchDirectory scratch_;
  const FileLocation file_ = scratch_.Location("f");
  const std::string filePath_ = scratch_.Path("f");
  RecordingReceiver receiver_;
};

// The bytes repeat only every 251 positions, and 4096 is no multiple of 251, so a chunk repeated
// or swapped with its neighbour changes the content.
std::string Pattern(std::size_t length) {
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) {
    bytes.push_back(static_cast<char>(i * 7 % 251));
  }
  return bytes;
}

TEST_F(FileTransfersTest, EmptyFileGivesBeginAndEndOnly) {
  WriteFile(filePath_, "");
  SendFileToReceiver(file_, receiver_);
  EXPECT_EQ(receiver_.calls, (Calls{"Begin", "End"}));
}

TEST_F(FileTransfersTest, WholeFileArrivesInChunksOfAtMostFourKibibytes) {
  const std::string content = Pattern(10'000);
  WriteFile(filePath_, content);
  SendFileToReceiver(file_, receiver_);
  // 10'000 = 4096 + 4096 + 1808, so the last chunk is a short one.
  EXPECT_EQ(receiver_.calls, (Calls{"Begin", "Write 4096", "Write 4096", "Write 1808", "End"}));
  EXPECT_EQ(receiver_.bytes, content);

  RecordingReceiver fromOffset;
  SendFileToReceiver(file_, fromOffset, 9'000);
  EXPECT_EQ(fromOffset.bytes, content.substr(9'000));
}

TEST_F(FileTransfersTest, RangesDeliverExactlyTheirBytes) {
  const std::string content = Pattern(10'000);
  WriteFile(filePath_, content);
  SendFileRangeToReceiver(file_, receiver_, 100, 100);
  EXPECT_EQ(receiver_.calls, (Calls{"Begin", "End"}));

  RecordingReceiver middle;
  // The numbers are a begin and an exclusive end, not a length: 8200 - 4000 = 4200 bytes, more
  // than one chunk holds.
  SendFileRangeToReceiver(file_, middle, 4000, 8200);
  EXPECT_EQ(middle.bytes, content.substr(4000, 4200));
  EXPECT_EQ(middle.calls.back(), "End");

  RecordingReceiver pastTheEnd;
  // The end lies one byte past the file, so the 1000 bytes from 9000 on still arrive before the
  // failure, and End is withheld.
  EXPECT_THROW(SendFileRangeToReceiver(file_, pastTheEnd, 9000, 10'001),
               FileReadingLoopEndOfFileError);
  EXPECT_EQ(pastTheEnd.bytes, content.substr(9000));
  EXPECT_NE(pastTheEnd.calls.back(), "End");
}

// Begin comes before the open, so a receiver that cleans up on abandonment sees Begin and no End.
TEST_F(FileTransfersTest, MissingFileGivesBeginThenTheFailureAndNoEnd) {
  try {
    SendFileToReceiver(scratch_.Location("missing"), receiver_);
    ADD_FAILURE() << "nothing thrown";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.Code(), static_cast<std::uint32_t>(ENOENT));
  }
  EXPECT_EQ(receiver_.calls, (Calls{"Begin"}));
}

TEST_F(FileTransfersTest, WritingAWholeFileLeavesExactlyItsBytes) {
  WriteFile(filePath_, "a much longer old content");
  WriteTextToFile("abc", file_);
  EXPECT_EQ(ReadFile(filePath_), "abc");
  // Empty text must still empty the file, although there is no byte to write.
  WriteTextToFile("", file_);
  EXPECT_EQ(ReadFile(filePath_), "");

  WindowsPlatform::FileWritingPath path(file_, WindowsPlatform::FileWritingPath::OpenAlwaysTag());
  WriteStringToOpenFile("xy", path);
  // The call closes the path it was given, so a caller must reopen it before further use.
  EXPECT_FALSE(path.IsOpen());
  EXPECT_EQ(ReadFile(filePath_), "xy");
}

// A file read as a message gives the same fields, body and offsets as the same bytes pumped from
// memory, also when the head's line break falls across the 4,096-byte chunks of the file.
TEST_F(FileTransfersTest, MessageFromAFileMatchesTheSameBytesFromMemory) {
  const std::string small = "A: 1\r\n\r\nbody";
  // "B: " and 4092 letters fill offsets 0 to 4094, so the CR is the last byte of the first chunk
  // and the LF the first of the second.
  const std::string large = "B: " + std::string(4092, 'v') + "\r\n\r\nbody\r\n" + Pattern(5000);
  for (const std::string& content : {small, large}) {
    WriteFile(filePath_, content);
    MessageRecorder fromFile;
    SendFileMessageToReceiver(file_, fromFile);
    MessageRecorder fromMemory;
    ConstDataReader reader(content);
    TransferMessage(reader, fromMemory);
    EXPECT_EQ(fromFile.log, fromMemory.log);
  }
  WriteFile(filePath_, small);
  MessageRecorder fromFile;
  SendFileMessageToReceiver(file_, fromFile);
  // The head "A: 1" with its two line breaks takes 4 + 2 + 2 = 8 bytes, so the body starts at 8
  // and ends at 12.
  EXPECT_EQ(fromFile.log, "Begin0 a@0=(1)/4 Body8:<8>body|12 End12");

  std::string lines;
  LineRecorder fromOffset(lines);
  // Offset 6 skips "A: 1" and its line break. What remains is an empty line and "body", and the
  // recorded offsets count from that start: 2 after the empty line, 6 at the end.
  SendFileLinesToReceiver(file_, fromOffset, 6);
  EXPECT_EQ(lines, "<0>[0,2]body|6");
}

TEST_F(FileTransfersTest, LinesOfAMissingFileRaiseNotFound) {
  std::string lines;
  LineRecorder recorder(lines);
  EXPECT_THROW(SendFileLinesToReceiver(scratch_.Location("missing"), recorder), FileNotFoundError);
  // The recorder has its starting entry already, because the receiver is begun before the open
  // fails.
  EXPECT_EQ(lines, "<0>");
  MessageRecorder message;
  EXPECT_THROW(SendFileMessageToReceiver(scratch_.Location("missing"), message), FileNotFoundError);
}

}  // namespace
