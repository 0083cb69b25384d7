#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileRetryLog.h"
#include "Shared/Portable/Vantreel/Files/tests/ScratchDirectory.h"

namespace {

std::vector<std::int64_t> pauses;

void RecordPause(std::int64_t microseconds) { pauses.push_back(microseconds); }

struct Report {
  std::string kind, operation, location, second;
  unsigned attempt;
  bool operator==(const Report&) const = default;
};

class RecordingLog : public FileRetryLog {
 public:
  void RetrySucceeded(UText<UTF8> operation, const FileLocation& location,
                      const FileLocation* second, unsigned attempt) override {
    Add("succeeded", operation, location, second, attempt);
  }
  void RetryFailed(UText<UTF8> operation, const FileLocation& location, const FileLocation* second,
                   unsigned attempt) override {
    Add("failed", operation, location, second, attempt);
  }
  std::vector<Report> reports;

 private:
  void Add(const char* kind, UText<UTF8> operation, const FileLocation& location,
           const FileLocation* second, unsigned attempt) {
    reports.push_back({kind, operation.StdString(), location.Text().StdString(),
                       second == nullptr ? "(none)" : second->Text().StdString(), attempt});
  }
};

class FileRetryLogTest : public testing::Test {
 protected:
  void SetUp() override {
    pauses.clear();
    previous_ = SetFileRetrySleeperForTest(RecordPause);
  }
  void TearDown() override { SetFileRetrySleeperForTest(previous_); }

  ScratchDirectory scratch_;
  RecordingLog log_;

 private:
  FileRetrySleeper previous_ = nullptr;
};

TEST_F(FileRetryLogTest, MissingSourceFailsAfterNineAttemptsWithDoublingPauses) {
  const FileLocation source = scratch_.Location("missing");
  const FileLocation target = scratch_.Location("target");
  EXPECT_THROW(MoveFileRetried(source, target, log_), FileNotFoundError);
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{40'000, 80'000, 160'000, 320'000, 640'000, 1'280'000,
                                               2'560'000, 5'120'000}));
  EXPECT_EQ(log_.reports, (std::vector<Report>{{"failed", "MoveFile", source.Text().StdString(),
                                                target.Text().StdString(), 9}}));
}

TEST_F(FileRetryLogTest, LaterSuccessIsReportedWithItsAttempt) {
  int calls = 0;
  RetryFileOperation(
      [&](const FileLocation&) {
        if (++calls < 3) {
          throw std::runtime_error("not yet");  // any exception is retried
        }
      },
      "DeleteFile", FileLocation("/x"), log_);
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{40'000, 80'000}));
  EXPECT_EQ(log_.reports, (std::vector<Report>{{"succeeded", "DeleteFile", "/x", "(none)", 3}}));
}

TEST_F(FileRetryLogTest, ImmediateSuccessAndEmptyLocationNeitherPauseNorReport) {
  int calls = 0;
  RetryFileOperation([&](const FileLocation&) { ++calls; }, "DeleteFile", FileLocation("/x"), log_);
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(ForceMoveFileRetried(FileLocation(), scratch_.Location("t"), log_),
               EmptyFileLocationError);
  EXPECT_THROW(DeleteFileRetried(FileLocation(), log_), EmptyFileLocationError);
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(log_.reports.empty());
}

}  // namespace
