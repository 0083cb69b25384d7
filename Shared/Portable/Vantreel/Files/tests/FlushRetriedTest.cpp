/*
 * Checks the repeated flush against injected flush errors, on a fake clock that lets the pauses
 * pass at once. The fixture opens one file in a scratch directory, and the retry tests compare
 * pauses and log reports with exact values. The last test calls Flush directly, without the retry
 * loop.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/tests/RetryRecorder.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using WindowsPlatform::FileWritingPath;

class FlushRetriedTest : public testing::Test {
 protected:
  ScratchDirectory scratch_;
  // Built from scratch_, and path_ from it, so the members must stay in this order.
  const FileLocation file_ = scratch_.Location("f");
  FileWritingPath path_{file_, FileWritingPath::CreateOrTruncateTag()};
  RecordedPauses pauses_;
  RecordingRetryLog log_;
};

// The flush has its own schedule: 8 attempts from 16 ms, not the 9 from 40 ms of other operations.
TEST_F(FlushRetriedTest, EightFailuresPauseFromSixteenMillisecondsAndReportOnce) {
  const FailingFlushes failing(8, EIO);
  try {
    FlushRetried(path_, file_, log_);
    ADD_FAILURE() << "nothing thrown";
  } catch (const FileIOError& e) {
    EXPECT_EQ(typeid(e), typeid(FileIOError));
    EXPECT_EQ(e.Code(), static_cast<std::uint32_t>(EIO));
  }
  // Seven pauses lie between eight attempts, each double the one before: 16 ms up to 16 * 2^6 =
  // 1,024 ms, in microseconds.
  EXPECT_EQ(pauses_.Pauses(), (std::vector<std::int64_t>{16'000, 32'000, 64'000, 128'000, 256'000,
                                                         512'000, 1'024'000}));
  EXPECT_EQ(log_.reports, (std::vector<RetryReport>{{"failed", "FlushOnBrokenFilesystems",
                                                     file_.Text().StdString(), "(none)", 8}}));
}

TEST_F(FlushRetriedTest, LaterSuccessIsReportedAndImmediateSuccessIsNot) {
  const FailingFlushes failing(2, ENOSPC);
  FlushRetried(path_, file_, log_);
  // Attempts 1 and 2 fail and are followed by a pause each; attempt 3 succeeds, hence the 3 in the
  // report.
  EXPECT_EQ(pauses_.Pauses(), (std::vector<std::int64_t>{16'000, 32'000}));
  EXPECT_EQ(log_.reports, (std::vector<RetryReport>{{"succeeded", "FlushOnBrokenFilesystems",
                                                     file_.Text().StdString(), "(none)", 3}}));

  // Both injected failures are used up, so the next flush succeeds at once. The recorded pauses
  // are not cleared and must still number two.
  log_.reports.clear();
  FlushRetried(path_, file_, log_);
  EXPECT_TRUE(log_.reports.empty());
  EXPECT_EQ(pauses_.Pauses().size(), 2u);
}

// A flush failure is mapped with the sizing table (ENOSPC is a full disk).
TEST_F(FlushRetriedTest, FlushFailuresUseTheSizingTable) {
  const FailingFlushes failing(1, ENOSPC);
  EXPECT_THROW(path_.Flush(), DiskFullError);
  EXPECT_NO_THROW(path_.Flush());
}

}  // namespace
