#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileAppendingDataSink.h"
#include "Shared/Portable/Vantreel/Files/FileDataReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileReplacingDataSink.h"
#include "Shared/Portable/Vantreel/Files/FileWriter.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/tests/RetryRecorder.h"
#include "tests/fakes/BudgetRoom.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;

// The names in the folder that begin with "tarvok" (the temporary files of the sinks).
std::vector<std::string> TemporaryFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tarvok", 0) == 0) {
      names.push_back(name);
    }
  }
  return names;
}

void Send(DataReceiver& receiver, const std::vector<std::string>& blocks, bool end = true) {
  receiver.Begin();
  for (const std::string& block : blocks) {
    receiver.Write(block.data(), block.data() + block.size());
  }
  if (end) {
    receiver.End();
  }
}

class FileSinksTest : public testing::Test {
 protected:
  ScratchDirectory scratch_;
  const FileLocation target_ = scratch_.Location("GatherState.xml");
  const std::string targetPath_ = scratch_.Path("GatherState.xml");
  RecordedPauses pauses_;
  WriteRoom::Uncounted room_;
};

TEST_F(FileSinksTest, ReplacingSinkReplacesTheTargetWithExactlyTheStream) {
  WriteFile(targetPath_, "an older and longer content");
  FileReplacingDataSink sink(target_, room_);
  Send(sink, {"a", "", "bc"});
  EXPECT_EQ(ReadFile(targetPath_), "abc");
  EXPECT_TRUE(TemporaryFilesIn(scratch_.Path()).empty());

  // The same sink streams again, here into a missing target with its temporary file elsewhere.
  fs::create_directory(scratch_.Path("work"));
  const FileLocation second = scratch_.Location("second");
  sink.SetTarget(second, scratch_.Location("work"));
  Send(sink, {"second"});
  EXPECT_EQ(ReadFile(scratch_.Path("second")), "second");
  EXPECT_TRUE(TemporaryFilesIn(scratch_.Path()).empty());
  EXPECT_TRUE(pauses_.Pauses().empty());
}

// An abandoned stream (no End) must leave the target as it was and no temporary file.
TEST_F(FileSinksTest, AbandonedReplacementKeepsTheTargetAndLeavesNoTemporaryFile) {
  WriteFile(targetPath_, "old");
  {
    FileReplacingDataSink sink(target_, room_);
    Send(sink, {"new content"}, false);
    EXPECT_EQ(TemporaryFilesIn(scratch_.Path()).size(), 1u);
  }
  EXPECT_EQ(ReadFile(targetPath_), "old");
  EXPECT_TRUE(TemporaryFilesIn(scratch_.Path()).empty());

  FileReplacingDataSink sink(target_, room_);
  Send(sink, {"first"}, false);
  sink.SetTarget(scratch_.Location("other"));  // re-targeting abandons the first stream too
  EXPECT_TRUE(TemporaryFilesIn(scratch_.Path()).empty());
  EXPECT_EQ(ReadFile(targetPath_), "old");

  // A block the room refuses is not written, and the stream its writer abandons leaves nothing.
  BudgetRoom room(3);
  {
    FileReplacingDataSink refused(target_, room);
    EXPECT_THROW(Send(refused, {"ab", "cd"}), RoomRefusedForTest);
    EXPECT_EQ(room.Asks(), 2u);
  }
  EXPECT_EQ(ReadFile(targetPath_), "old");
  EXPECT_TRUE(TemporaryFilesIn(scratch_.Path()).empty());
}

// A move that keeps failing must not lose the old target nor leave a temporary file behind.
TEST_F(FileSinksTest, FailedReplacementDeletesItsTemporaryFileAndKeepsTheTarget) {
  fs::create_directory(targetPath_);
  WriteFile(scratch_.Path("GatherState.xml/inside"), "kept");
  FileReplacingDataSink sink(target_, scratch_.Location(), room_);
  sink.Begin();
  sink.Write("abc", "abc" + 3);
  try {
    sink.End();
    ADD_FAILURE() << "nothing thrown";
  } catch (const DirectoryFoundError& e) {
    EXPECT_EQ(e.Location(), target_.Text());
  }
  EXPECT_EQ(pauses_.Pauses(), (std::vector<std::int64_t>{40'000, 80'000, 160'000, 320'000, 640'000,
                                                         1'280'000, 2'560'000, 5'120'000}));
  EXPECT_EQ(ReadFile(scratch_.Path("GatherState.xml/inside")), "kept");
  EXPECT_TRUE(TemporaryFilesIn(scratch_.Path()).empty());
}

// A transient failure of the move is retried instead of losing the new content.
TEST_F(FileSinksTest, MoveThatFailsTwiceThenSucceedsReplacesTheTarget) {
  fs::create_directory(targetPath_);
  pauses_.OnPause([&](std::size_t count) {
    if (count == 2) {
      fs::remove(targetPath_);  // the obstacle goes away before the third attempt
    }
  });
  FileReplacingDataSink sink(target_, scratch_.Location(), room_);
  Send(sink, {"new"});
  EXPECT_EQ(pauses_.Pauses(), (std::vector<std::int64_t>{40'000, 80'000}));
  EXPECT_EQ(ReadFile(targetPath_), "new");
  EXPECT_TRUE(TemporaryFilesIn(scratch_.Path()).empty());
}

// End flushes the file, renames it, then flushes the folder: a failing file flush leaves the old
// target, a failing folder flush comes after the new content is in place, and each is raised with
// no temporary file left.
TEST_F(FileSinksTest, EndFlushesTheFileThenRenamesThenFlushesTheFolder) {
  const struct {
    const char* name;
    unsigned passing;  // flushes that succeed before the one that fails
    const char* content;
    bool folderFailed;  // the failure names the folder, not the temporary file
  } cases[] = {
      {"FileFlushFails", 0, "old", false},
      {"FolderFlushFails", 1, "new", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(targetPath_, "old");
    FileReplacingDataSink sink(target_, room_);
    const FailingFlushes failing(1, EIO, c.passing);
    try {
      Send(sink, {"new"});
      ADD_FAILURE() << "nothing thrown";
    } catch (const FileIOError& e) {
      EXPECT_EQ(e.Code(), static_cast<std::uint32_t>(EIO));
      EXPECT_EQ(e.Location().StdString() == scratch_.Path(), c.folderFailed)
          << e.Location().StdString();
    }
    EXPECT_EQ(ReadFile(targetPath_), c.content);
    EXPECT_TRUE(TemporaryFilesIn(scratch_.Path()).empty());
  }
}

TEST_F(FileSinksTest, ReplacingSinkMakesNoDirectoryForItsTemporaryFile) {
  FileReplacingDataSink sink(scratch_.Location("missing/target"), room_);
  EXPECT_THROW(sink.Begin(), Windows::Error);
  EXPECT_FALSE(fs::exists(scratch_.Path("missing")));
  EXPECT_THROW(sink.Write("x", "x" + 1), RequirementFailure);
}

TEST_F(FileSinksTest, AppendingSinkKeepsEndedStreamsAndUndoesAbandonedOnes) {
  WriteFile(targetPath_, "0123");
  {
    FileAppendingDataSink sink(target_, room_);
    Send(sink, {"abc", "def"}, false);
    EXPECT_EQ(ReadFile(targetPath_), "0123abcdef");
  }
  EXPECT_EQ(ReadFile(targetPath_), "0123");

  FileAppendingDataSink sink(target_, room_);
  Send(sink, {"ab"});
  Send(sink, {"cd"});
  EXPECT_EQ(ReadFile(targetPath_), "0123abcd");
  Send(sink, {"xyz"}, false);
  sink.SetTarget(scratch_.Location("created"));  // re-targeting undoes the unfinished append
  EXPECT_EQ(ReadFile(targetPath_), "0123abcd");
  Send(sink, {"new"});
  EXPECT_EQ(ReadFile(scratch_.Path("created")), "new");

  // A block the room refuses ends the stream, which its writer then abandons: the file is as it
  // was before the stream.
  BudgetRoom room(3);
  {
    FileAppendingDataSink refused(target_, room);
    EXPECT_THROW(Send(refused, {"ab", "cd"}), RoomRefusedForTest);
  }
  EXPECT_EQ(ReadFile(targetPath_), "0123abcd");
}

TEST_F(FileSinksTest, FileDataReceiverForwardsBlocksToItsWriter) {
  WindowsPlatform::FileWritingPath path(target_,
                                        WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
  FileWriter writer(path, 2);
  FileDataReceiver receiver(writer);
  Send(receiver, {"ab", "c"});
  EXPECT_EQ(ReadFile(targetPath_), std::string("\0\0abc", 5));
}

}  // namespace
