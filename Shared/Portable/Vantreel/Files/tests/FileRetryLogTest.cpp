/*
 * Drives the retried file operations into lasting failure, late success and immediate success,
 * then compares the recorded pauses and log reports with the expected ones. The fixture's two
 * recorders start empty for each test, so the expected lists are complete.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileRetryLog.h"
#include "Shared/Portable/Vantreel/Files/tests/RetryRecorder.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

class FileRetryLogTest : public testing::Test {
 protected:
  ScratchDirectory scratch_;
  RecordedPauses pauses_;
  RecordingRetryLog log_;
};

TEST_F(FileRetryLogTest, MissingSourceFailsAfterNineAttemptsWithDoublingPauses) {
  const FileLocation source = scratch_.Location("missing");
  const FileLocation target = scratch_.Location("target");
  EXPECT_THROW(MoveFileRetried(source, target, log_), FileNotFoundError);
  // Eight pauses separate nine attempts, from 40'000 doubling to 40'000 * 128 = 5'120'000; none
  // follows the last attempt.
  EXPECT_EQ(pauses_.Pauses(), (std::vector<std::int64_t>{40'000, 80'000, 160'000, 320'000, 640'000,
                                                         1'280'000, 2'560'000, 5'120'000}));
  EXPECT_EQ(log_.reports,
            (std::vector<RetryReport>{
                {"failed", "MoveFile", source.Text().StdString(), target.Text().StdString(), 9}}));
}

TEST_F(FileRetryLogTest, LaterSuccessIsReportedWithItsAttempt) {
  int calls = 0;
  RetryFileOperation(
      [&](const FileLocation&) {
        // Calls 1 and 2 throw and call 3 returns, which gives two pauses and a report naming
        // attempt 3.
        if (++calls < 3) {
          throw std::runtime_error("not yet");  // any exception is retried
        }
      },
      "DeleteFile", FileLocation("/x"), log_);
  EXPECT_EQ(pauses_.Pauses(), (std::vector<std::int64_t>{40'000, 80'000}));
  // An operation on a single location reports "(none)" in the second location's place.
  EXPECT_EQ(log_.reports,
            (std::vector<RetryReport>{{"succeeded", "DeleteFile", "/x", "(none)", 3}}));
}

TEST_F(FileRetryLogTest, ImmediateSuccessAndEmptyLocationNeitherPauseNorReport) {
  int calls = 0;
  RetryFileOperation([&](const FileLocation&) { ++calls; }, "DeleteFile", FileLocation("/x"), log_);
  EXPECT_EQ(calls, 1);
  // An empty location must raise before the retries begin, since a failure inside an attempt would
  // be paused for and reported.
  EXPECT_THROW(ForceMoveFileRetried(FileLocation(), scratch_.Location("t"), log_),
               EmptyFileLocationError);
  EXPECT_THROW(DeleteFileRetried(FileLocation(), log_), EmptyFileLocationError);
  EXPECT_TRUE(pauses_.Pauses().empty());
  EXPECT_TRUE(log_.reports.empty());
}

}  // namespace
