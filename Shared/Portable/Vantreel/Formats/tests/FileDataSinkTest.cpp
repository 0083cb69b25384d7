/*
 * Drives a FileDataSink against a scratch file of ten digits, so that the bytes it overwrites and
 * those it leaves alone both show in the file afterwards. Each test sets the target and offset
 * first, then sends bytes as Begin, two Writes and End.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "tests/fakes/BudgetRoom.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

class FileDataSinkTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteFile(scratch_.Path("f"), "0123456789");
    file_.OpenAlways(scratch_.Location("f"));
  }

  // Splits the bytes in two, so that one call also shows that the position carries over between
  // Writes; with an odd length the second block is the longer.
  void Send(FileDataSink& sink, const std::string& bytes) {
    sink.Begin();
    sink.Write(bytes.data(), bytes.data() + bytes.size() / 2);
    sink.Write(bytes.data() + bytes.size() / 2, bytes.data() + bytes.size());
    sink.End();
  }

  ScratchDirectory scratch_;
  WindowsPlatform::FileWritingPath file_;
  WriteRoom::Uncounted room_;
};

TEST_F(FileDataSinkTest, WritesFromTheStartOffsetAndStartsOverAtEachBegin) {
  FileDataSink sink(room_);
  sink.SetTarget(file_, 3);
  Send(sink, "abcd");
  EXPECT_EQ(ReadFile(scratch_.Path("f")), "012abcd789");
  Send(sink, "XY");
  EXPECT_EQ(ReadFile(scratch_.Path("f")), "012XYcd789");
  // Offset 3 plus the two bytes sent since the last Begin.
  EXPECT_EQ(sink.Position(), 5u);
}

// The only visible sign of the flush is its failure.
TEST_F(FileDataSinkTest, EndFlushesUnlessMadeWithTheNoFlushFlag) {
  FileDataSink flushing(room_);
  flushing.SetTarget(file_, 0);
  {
    const FailingFlushes failing(1, EIO);
    EXPECT_THROW(Send(flushing, "ab"), FileIOError);
  }

  FileDataSink notFlushing(room_, true);
  notFlushing.SetTarget(file_, 0);
  {
    const FailingFlushes failing(1, EIO);
    EXPECT_NO_THROW(Send(notFlushing, "cd"));
  }
  EXPECT_EQ(ReadFile(scratch_.Path("f")), "cd23456789");
}

// Each block is asked of the room before it is written: the block refused writes nothing.
TEST_F(FileDataSinkTest, ARefusedBlockWritesNothing) {
  BudgetRoom room(5);
  FileDataSink sink(room);
  sink.SetTarget(file_, 0);
  Send(sink, "abcd");
  // The first half, "WX", would bring the room from 4 to 6 against a budget of 5.
  EXPECT_THROW(Send(sink, "WXYZ"), RoomRefusedForTest);
  EXPECT_EQ(ReadFile(scratch_.Path("f")), "abcd456789");
  EXPECT_EQ(room.Taken(), 4u);
}

}  // namespace
