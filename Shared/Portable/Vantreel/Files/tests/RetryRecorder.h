#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileRetryLog.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"

// One report that a retried operation gave its FileRetryLog.
struct RetryReport {
  std::string kind, operation, location, second;
  unsigned attempt;
  bool operator==(const RetryReport&) const = default;
};

// A FileRetryLog that keeps every report ("succeeded" or "failed"; second "(none)" when absent).
class RecordingRetryLog : public FileRetryLog {
 public:
  void RetrySucceeded(UText<UTF8> operation, const FileLocation& location,
                      const FileLocation* second, unsigned attempt) override {
    Add("succeeded", operation, location, second, attempt);
  }
  void RetryFailed(UText<UTF8> operation, const FileLocation& location, const FileLocation* second,
                   unsigned attempt) override {
    Add("failed", operation, location, second, attempt);
  }
  std::vector<RetryReport> reports;

 private:
  void Add(const char* kind, UText<UTF8> operation, const FileLocation& location,
           const FileLocation* second, unsigned attempt) {
    reports.push_back({kind, operation.StdString(), location.Text().StdString(),
                       second == nullptr ? "(none)" : second->Text().StdString(), attempt});
  }
};

// While it lives, the process's clock is a fake on which retry pauses pass at once and are recorded
// (microseconds, in order), and the optional action runs at each pause with the number of pauses
// so far, so a test can change the file system between two attempts.
class RecordedPauses {
 public:
  RecordedPauses() { clock_.SetAdvanceOnWait(true); }
  RecordedPauses(const RecordedPauses&) = delete;
  RecordedPauses& operator=(const RecordedPauses&) = delete;

  std::vector<std::int64_t> Pauses() { return clock_.WaitLengths(); }
  void OnPause(std::function<void(std::size_t count)> action) { clock_.OnWait(std::move(action)); }

 private:
  FakeClock clock_;
  const ScopedClock installed_{clock_};
};
